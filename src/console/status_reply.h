#pragma once
#include <cstdint>
#include <string>

#include "console/replies.h"
#include "engines/scan_result.h"

namespace qaro::console {

struct LinkState {
  std::int64_t port = 0;
  std::string pairCode;   // empty without a relay link
  std::string relayUrl;   // empty without a relay link
  bool relayConnected = false;
};

// 200 with engines, mode, pair_code, port, portal, relay_connected, relay_url, version, warnings.
Reply statusReply(const engines::ScanResult& scan, const LinkState& link);

}  // namespace qaro::console
