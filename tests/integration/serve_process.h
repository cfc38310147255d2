#pragma once
// The real program in serve mode, for the relay and hand-off tests: a RunningProgram
// with the conveniences those tests share.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "running_program.h"

namespace qaro::test {

class ServeProcess : public RunningProgram {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: removed

  ServeProcess(const std::vector<std::string>& args, const Env& env);

  // Every complete line of standard error so far.
  std::vector<std::string> lines() const;
  // The console's port from the banner; throws when the banner does not come.
  std::uint16_t consolePort();
};

// One HTTP/1.1 exchange with the console on 127.0.0.1 (Connection: close): the raw reply.
std::string consoleRequest(std::uint16_t port, const std::string& target,
                           const std::vector<std::string>& headers = {});

}  // namespace qaro::test
