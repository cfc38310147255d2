#pragma once
// Cryptographic random bytes. The source is treated as unfailing: when it cannot
// deliver, the process ends at once.
#include <cstddef>
#include <cstdint>
#include <span>

namespace qaro::random {

void fill(std::span<std::uint8_t> out);

// A value uniform in [0, bound), bound > 0, without modulo bias.
std::uint32_t below(std::uint32_t bound);

}  // namespace qaro::random
