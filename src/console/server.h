#pragma once
// The console service record: fixed before the first request is served, then read
// without locking by every handler.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qaro::relay {
class RelayConn;
}

namespace qaro::console {

struct Server {
  std::string token;
  std::int64_t port = 0;  // the bound port once listening
  std::shared_ptr<relay::RelayConn> relay;  // none when relay-url is empty
  // The whole exchange with an engine during a chat: connect, reply and stream.
  std::chrono::milliseconds chatTimeout{600'000};
};

}  // namespace qaro::console
