/*
 * Makes the per-run console token and checks a presented token against it.
 */
#include "console/token.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "net/random.h"

namespace qaro::console {

std::string newToken() {
  std::array<std::uint8_t, 24> bytes{};
  random::fill(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(48);
  for (std::uint8_t b : bytes) {
    // High nibble first, so each byte becomes two characters; e.g. 0x3f becomes "3f".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool tokenMatches(std::string_view given, std::string_view token) {
  // An empty token matches nothing, not even an empty given string. Unequal lengths return before
  // any bytes are compared.
  if (given.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace qaro::console
