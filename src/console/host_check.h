#pragma once
#include <cstdint>
#include <string_view>

namespace qaro::console {

// Only the loopback names of the bound port are accepted as Host: a page on another
// site that rebinds its name to 127.0.0.1 must not reach the console (DNS rebinding).
bool hostAllowed(std::string_view host, std::uint16_t port);

}  // namespace qaro::console
