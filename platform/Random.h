#pragma once

#include <cstdint>

namespace platform {

// 32 bits from the kernel's random source (getrandom), for seeds, identifiers and first
// sequence numbers; where it cannot be read, the clock and the process id, which still differ
// per start.
uint32_t SystemRandom32();

}  // namespace platform
