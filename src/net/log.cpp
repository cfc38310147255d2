/*
 * Formats each message with a local-time stamp and writes it to standard error under one
 * process-wide lock; fatal logs and then exits.
 */
#include "net/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace qaro::log {
namespace {
std::mutex& writeLock() {
  static std::mutex m;
  return m;
}
}  // namespace

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  // The stamp ends in a space and needs 21 bytes with its terminator, well within the buffer.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string out = stamp;
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');

  // One write per line so lines from different tasks never interleave.
  std::lock_guard lock(writeLock());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  line(message);
  std::exit(1);
}

}  // namespace qaro::log
