#include "console/host_check.h"

#include <string>

namespace qaro::console {

bool hostAllowed(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string name(host.substr(0, host.size() - suffix.size()));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace qaro::console
