/*
 * Reads and narrows the calling thread's Linux capabilities with the raw capget and capset calls.
 * Get and Set translate between the kernel's pairs of 32-bit words and the 64-bit masks used by
 * the rest. DropCapabilities gives up everything, while KeepRawSocketCapabilityPermitted leaves
 * one bit permitted, which a RawSocketCapability object then makes effective for its own lifetime.
 */
#include "platform/Privilege.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// The calling thread's three sets, 64 bits each (two words in the kernel's version 3 layout).
struct Sets {
    uint64_t effective = 0;
    uint64_t permitted = 0;
    uint64_t inheritable = 0;
};

constexpr uint64_t kRawBit = uint64_t{1} << CAP_NET_RAW;

bool Get(Sets* sets) {
    // A pid of 0 means the calling thread. Version 3 makes the kernel fill two data elements, so
    // the array must have both.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const auto join = [](uint32_t low, uint32_t high) {
        return uint64_t{low} | uint64_t{high} << 32;
    };
    sets->effective = join(data[0].effective, data[1].effective);
    sets->permitted = join(data[0].permitted, data[1].permitted);
    sets->inheritable = join(data[0].inheritable, data[1].inheritable);
    return true;
}

bool Set(const Sets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
        const int shift = 32 * i;
        // The cast keeps the low 32 bits after the shift: bit 13 stays in word 0, bit 40 becomes
        // bit 8 of word 1.
        data[i].effective = static_cast<uint32_t>(sets.effective >> shift);
        data[i].permitted = static_cast<uint32_t>(sets.permitted >> shift);
        data[i].inheritable = static_cast<uint32_t>(sets.inheritable >> shift);
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// Reads errno, so no other call may come between the failed one and this. It returns false for
// callers to pass on.
bool Fail(const char* step, std::string* reason) {
    if (reason != nullptr) {
        *reason = std::string(step) + ": " + std::strerror(errno);
    }
    return false;
}

}  // namespace

bool SecureExecution() {
    return getauxval(AT_SECURE) != 0;
}

bool HoldsCapabilities() {
    Sets sets;
    // Unknown counts as held: the careful rules then apply.
    return !Get(&sets) || sets.permitted != 0;
}

bool StartedByRoot() {
    return getuid() == 0 && geteuid() == 0 && !SecureExecution();
}

bool DropCapabilities(std::string* reason) {
    // The ambient set first; emptying the inheritable set would clear it too, but not on
    // kernels that lack it, where this call fails harmlessly.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (!Set(Sets{})) {
        return Fail("cannot drop the capabilities", reason);
    }
    // This flag cannot be cleared again and is inherited, so executing a set-id file later grants
    // nothing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return Fail("cannot set no_new_privs", reason);
    }
    Sets left;
    if (!Get(&left) || left.permitted != 0 || left.effective != 0) {
        // When bits are left over no call has failed, so errno is set by hand for Fail's text.
        errno = EPERM;
        return Fail("capabilities are left after the drop", reason);
    }
    return true;
}

bool KeepRawSocketCapabilityPermitted(std::string* reason) {
    Sets sets;
    if (!Get(&sets)) {
        return Fail("cannot read the capabilities", reason);
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    Sets kept;
    // The other two sets stay empty. Where the bit was not permitted, all three are.
    kept.permitted = sets.permitted & kRawBit;
    if (!Set(kept)) {
        return Fail("cannot narrow the capabilities", reason);
    }
    return true;
}

RawSocketCapability::RawSocketCapability() {
    Sets sets;
    // A bit that is already effective leaves raised false, so an inner object does not lower what
    // an outer one raised.
    if (!Get(&sets) || (sets.permitted & kRawBit) == 0 || (sets.effective & kRawBit) != 0) {
        return;
    }
    sets.effective |= kRawBit;
    raised = Set(sets);
}

RawSocketCapability::~RawSocketCapability() {
    // The sets are read afresh, so other changes made meanwhile survive. The bit stays permitted
    // for the next object.
    Sets sets;
    if (raised && Get(&sets)) {
        sets.effective &= ~kRawBit;
        Set(sets);
    }
}

}  // namespace platform
