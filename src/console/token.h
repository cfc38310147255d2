#pragma once
// The console token: 48 lower-case hex characters from 24 random bytes, one per run.
#include <string>
#include <string_view>

namespace qaro::console {

std::string newToken();

// Same length and same bytes, compared in time independent of where they differ.
bool tokenMatches(std::string_view given, std::string_view token);

}  // namespace qaro::console
