#pragma once
// Pair codes and the first words on every relay connection.
#include <string>
#include <string_view>

namespace qaro::relay {

// Six characters from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", uniformly, from the
// cryptographic random source.
std::string randomPairCode();

// The given code in upper case, or a fresh one when it is empty.
std::string choosePairCode(std::string_view given);

// The relay address without trailing "/", then "?role=engine&code=" and the code.
// Bytes that cannot stand in a request line (controls, space, '#', '"', '<', '>', '\\',
// '^', '`', '{', '|', '}', non-ASCII) are percent-encoded; everything else goes as is.
std::string connectUrl(std::string_view relayUrl, std::string_view code);

// {"code":...,"role":"engine","type":"hello","version":...}
std::string helloMessage(std::string_view code);

// A wait as the log shows it: "1s", "32s" (or "250ms" for waits below a second).
std::string formatWait(long long milliseconds);

}  // namespace qaro::relay
