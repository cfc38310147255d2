/*
 * Decodes one HTTP reply that arrives from the socket in pieces of any size, for benchmark timing.
 * feed runs a state machine: Head buffers bytes until the blank line, then parseHead picks the
 * body framing, and the bytes that followed the head are fed on through the body states. Chunked
 * bodies cycle through SizeLine, Data and DataEnd until a zero size, then Trailer until an empty
 * line. Sized bodies use Data alone, and bodies with neither framing run until closed() is called.
 * Every body byte passes through deliver, which counts it, stamps the time of the first one and
 * hands it to onBody.
 */
#pragma once
// Incremental HTTP/1.1 reply decoder for the benchmark tools: the head, then a chunked,
// sized or until-close body, fed in pieces as they come off the socket.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace bench {

// Uses the monotonic clock, so timings are unaffected by changes to the wall clock.
inline double nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Reply {
 public:
  // Optional; it gets every non-empty body piece in arrival order, and the pointer is only valid
  // during the call.
  std::function<void(const char*, std::size_t)> onBody;

  // Returns false on a framing error.
  bool feed(const char* p, std::size_t n) {
    while (n > 0 && !done_) {
      switch (state_) {
        case State::Head: {
          head_.append(p, n);
          const auto end = head_.find("\r\n\r\n");
          if (end == std::string::npos) {
            // A head still without its blank line after 64 KiB is treated as a framing error
            // rather than buffered further.
            if (head_.size() > 65536) return false;
            return true;
          }
          std::string rest = head_.substr(end + 4);
          // Keeps the CRLF that ends the last header line, so parseHead finds a "\r\n" after every
          // line, including the last.
          head_.resize(end + 2);
          if (!parseHead()) return false;
          // Feed what followed the head through the body states.
          headRest_ = std::move(rest);
          p = headRest_.data();
          n = headRest_.size();
          continue;
        }
        case State::SizeLine: {
          const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
          // Takes up to and including the newline, or the whole piece when there is none; line_
          // carries a partial size line across calls.
          const std::size_t take = nl ? static_cast<std::size_t>(nl - p) + 1 : n;
          line_.append(p, take);
          p += take;
          n -= take;
          if (!nl) {
            if (line_.size() > 1024) return false;
            break;
          }
          char* end = nullptr;
          // Hex parsing stops at the CR or at a ';' extension, so "1a\r\n" gives 26; a line with
          // no hex digit at all is an error.
          const unsigned long long size = std::strtoull(line_.c_str(), &end, 16);
          if (end == line_.c_str()) return false;
          line_.clear();
          if (size == 0) {
            state_ = State::Trailer;
          } else {
            left_ = size;
            state_ = State::Data;
          }
          break;
        }
        case State::Data: {
          // Never takes more than the chunk or body still owes; the rest of the piece goes on to
          // the next state.
          const std::size_t take = static_cast<std::size_t>(std::min<unsigned long long>(left_, n));
          deliver(p, take);
          p += take;
          n -= take;
          left_ -= take;
          if (left_ == 0) {
            if (chunked_) {
              state_ = State::DataEnd;
              // The two bytes that end each chunk's data are skipped, and the count survives a
              // split across pieces.
              crlf_ = 2;
            } else {
              done_ = true;
            }
          }
          break;
        }
        case State::DataEnd: {
          const std::size_t take = std::min<std::size_t>(crlf_, n);
          p += take;
          n -= take;
          crlf_ -= take;
          if (crlf_ == 0) state_ = State::SizeLine;
          break;
        }
        case State::Trailer: {
          const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
          const std::size_t take = nl ? static_cast<std::size_t>(nl - p) + 1 : n;
          line_.append(p, take);
          p += take;
          n -= take;
          if (nl) {
            // Only an empty line ends the trailer; any trailer header lines are read and dropped.
            if (line_ == "\r\n" || line_ == "\n") done_ = true;
            line_.clear();
          }
          break;
        }
        case State::UntilClose:
          deliver(p, n);
          n = 0;
          break;
      }
    }
    return true;
  }
  // The connection ended: a body that runs until close is complete now.
  void closed() {
    if (state_ == State::UntilClose) done_ = true;
  }

  bool done() const { return done_; }
  int status() const { return status_; }
  unsigned long long bodyBytes() const { return bodyBytes_; }
  double firstBodyAt() const { return firstBodyAt_; }

 private:
  enum class State { Head, SizeLine, Data, DataEnd, Trailer, UntilClose };

  void deliver(const char* p, std::size_t n) {
    // The guard keeps an empty piece from setting firstBodyAt_ before any byte has arrived.
    if (n == 0) return;
    if (bodyBytes_ == 0) firstBodyAt_ = nowSeconds();
    bodyBytes_ += n;
    if (onBody) onBody(p, n);
  }

  bool parseHead() {
    // Twelve bytes is the length of "HTTP/1.1 200"; the status is read from offset 9, just past
    // "HTTP/x.y ", and atoi stops at the space.
    if (head_.size() < 12 || head_.compare(0, 5, "HTTP/") != 0) return false;
    status_ = std::atoi(head_.c_str() + 9);
    long long length = -1;
    // Starts after the status line; each header line is lowercased so names match
    // case-insensitively.
    for (std::size_t pos = head_.find("\r\n") + 2; pos < head_.size();) {
      const std::size_t eol = head_.find("\r\n", pos);
      std::string line = head_.substr(pos, eol - pos);
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos) chunked_ = true;
      // Offset 15 is the length of "content-length:"; atoll skips the spaces before the digits.
      if (line.rfind("content-length:", 0) == 0) length = std::atoll(line.c_str() + 15);
      pos = eol + 2;
    }
    // When both headers are present, chunked framing wins over Content-Length.
    if (chunked_) {
      state_ = State::SizeLine;
    } else if (length >= 0) {
      left_ = static_cast<unsigned long long>(length);
      state_ = State::Data;
      // A zero length completes the reply at once, because Data is never entered with bytes to
      // consume.
      if (length == 0) done_ = true;
    } else {
      state_ = State::UntilClose;
    }
    return true;
  }

  State state_ = State::Head;
  // head_ holds the head, headRest_ the bytes that followed it, and line_ a chunk size or trailer
  // line being assembled.
  std::string head_, headRest_, line_;
  bool chunked_ = false, done_ = false;
  // left_ is what the current chunk or sized body still owes; bodyBytes_ is the running total
  // delivered.
  unsigned long long left_ = 0, bodyBytes_ = 0;
  std::size_t crlf_ = 0;
  int status_ = 0;
  double firstBodyAt_ = 0;
};

}  // namespace bench
