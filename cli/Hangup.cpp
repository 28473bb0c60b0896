#include "cli/Hangup.h"

#include <atomic>
#include <csignal>

namespace cli {
namespace {

std::atomic<bool> hangup{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
struct sigaction previous {};

extern "C" void OnHangup(int) {
    hangup.store(true);
}

}  // namespace

HangupScope::HangupScope(bool reopenable) : installed(reopenable) {
    hangup.store(false);
    if (installed) {
        struct sigaction action {};
        action.sa_handler = OnHangup;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGHUP, &action, &previous);
    }
}

HangupScope::~HangupScope() {
    if (installed) {
        sigaction(SIGHUP, &previous, nullptr);
    }
}

bool HangupScope::Take() {
    // Looked at after every probe: a plain load first, the exchange only when it is set.
    return hangup.load(std::memory_order_relaxed) && hangup.exchange(false);
}

}  // namespace cli
