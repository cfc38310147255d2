#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/replies.h"
#include "engines/target.h"
#include "net/error.h"

namespace qaro::console {

// The "id" of a launch body's first JSON value; an error when it does not decode.
Result<std::string> decodeLaunchId(std::string_view body);

// Picks the first record with the id and boots it with `start` when it can be booted.
Reply launchReply(const std::vector<engines::Engine>& engines, const std::string& id,
                  const std::function<Status(const engines::Engine&)>& start);

}  // namespace qaro::console
