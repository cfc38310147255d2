#pragma once
// The console's reply shapes: plain-text refusals, JSON replies, health and page.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/header.h"

namespace qaro::json {
class Writer;
}

namespace qaro::console {

struct Reply {
  int status = 200;
  std::vector<net::Header> headers;
  std::string body;
};

// text/plain; charset=utf-8, nosniff, the message and a newline.
Reply textError(int status, std::string_view message);

// A compact JSON document written by `fill`, then one newline; application/json, no-store.
Reply jsonReply(int status, const std::function<void(json::Writer&)>& fill);

// {"error":text,"ok":false}
Reply jsonError(int status, std::string_view text);

// {"ok":true,"version":...} with no newline and no Cache-Control.
Reply healthReply();

// The page with {{TOKEN}}, then {{PORT}}, then {{VERSION}} replaced.
Reply pageReply(std::string_view token, std::int64_t port);

// 301 to `location`.
Reply redirectReply(std::string_view location);

}  // namespace qaro::console
