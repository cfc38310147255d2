#pragma once
// The console service record: fixed before the first request is served, then read
// without locking by every handler.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qaro::console {

struct Server {
  std::string token;
  std::int64_t port = 0;  // the bound port once listening
  // The whole exchange with an engine during a chat: connect, reply and stream.
  std::chrono::milliseconds chatTimeout{600'000};
};

}  // namespace qaro::console
