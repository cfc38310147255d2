#include "console/host_check.h"

#include <string>

namespace qaro::console {

bool hostAllowed(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  std::string name(host);
  if (host.size() > suffix.size() && host.ends_with(suffix)) {
    name.resize(host.size() - suffix.size());
  } else if (port != 80) {
    return false;  // only on port 80 does a browser leave the port out
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace qaro::console
