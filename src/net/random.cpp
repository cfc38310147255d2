/*
 * Draws bytes from OpenSSL's RAND_bytes and derives bounded integers from them by rejection
 * sampling.
 */
#include "net/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "net/log.h"

namespace qaro::random {

void fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    log::fatal("QARO Connect: cryptographic random source failed");
  }
}

std::uint32_t below(std::uint32_t bound) {
  // Reject the top slice that would make small values more likely.
  const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() -
                              std::numeric_limits<std::uint32_t>::max() % bound;
  for (;;) {
    std::uint32_t v = 0;
    fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    if (v < limit) return v % bound;
  }
}

}  // namespace qaro::random
