#include "platform/Random.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

uint32_t SystemRandom32() {
    // Not std::random_device: its start asks the processor what it offers, which under a
    // hypervisor costs more than the rest of a one-probe run's own work.
    uint32_t value = 0;
    for (;;) {
        const ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) {
            return value;
        }
        if (got < 0 && errno != EINTR) {
            break;
        }
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) ^
           static_cast<uint32_t>(getpid()) << 16;
}

}  // namespace platform
