#include "cli/Signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "cli/Cli.h"

namespace cli {
namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// When the first SIGINT came (CLOCK_MONOTONIC nanoseconds; 0: none yet), and whether the note
// about stopping goes to a terminal.
std::atomic<int64_t> firstInterruptNs{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "set from a signal handler");
std::atomic<bool> noteOnTerminal{false};

// A terminal's Ctrl+C and timeout(1) signal the whole process group, so one stop often arrives
// as two SIGINTs a moment apart: only a later one means "now". Someone who read the note on the
// terminal is quicker than a second but slower than a tenth of one.
constexpr int64_t kSecondInterruptNs = 1000000000;
constexpr int64_t kSecondInterruptAfterNoteNs = 100000000;
constexpr char kStoppingNote[] =
    "\r\033[Kkorvander-cli: stopping after the probes under way; Ctrl+C again to stop at once\n";

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

extern "C" void OnStopSignal(int signal) {
    // The first signal lets the probes under way finish.
    if (signal == SIGINT) {
        const int64_t now = MonotonicNs();
        const int64_t first = firstInterruptNs.load();
        if (first == 0) {
            firstInterruptNs.store(now);
            if (noteOnTerminal.load()) {
                const int saved = errno;
                [[maybe_unused]] const ssize_t n =
                    write(STDERR_FILENO, kStoppingNote, sizeof kStoppingNote - 1);
                errno = saved;
            }
        } else if (now - first >=
                   (noteOnTerminal.load() ? kSecondInterruptAfterNoteNs : kSecondInterruptNs)) {
            _exit(kExitInterrupted);
        }
    }
    stopRequested.store(true);
}

}  // namespace

struct SignalScope::Saved {
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
};

SignalScope::SignalScope(bool terminal) : saved(new Saved) {
    stopRequested.store(false);
    firstInterruptNs.store(0);
    noteOnTerminal.store(terminal);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved->previousInt);
    sigaction(SIGTERM, &action, &saved->previousTerm);
}

SignalScope::~SignalScope() {
    sigaction(SIGINT, &saved->previousInt, nullptr);
    sigaction(SIGTERM, &saved->previousTerm, nullptr);
    delete saved;
}

const std::atomic<bool>& SignalScope::StopFlag() {
    return stopRequested;
}

struct IgnoreSigpipe::Saved {
    struct sigaction previous {};
};

IgnoreSigpipe::IgnoreSigpipe() : saved(new Saved) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &saved->previous);
}

IgnoreSigpipe::~IgnoreSigpipe() {
    sigaction(SIGPIPE, &saved->previous, nullptr);
    delete saved;
}

}  // namespace cli
