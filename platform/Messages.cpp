/*
 * Sends a message to the hook if one is set, else to the presenter, else to standard error. The
 * setters and the sender share one mutex-guarded pair of callbacks.
 */
#include "platform/Messages.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {
struct Sinks {
    std::mutex mutex;
    std::function<void(const std::string&)> hook;
    std::function<void(const std::string&)> presenter;
};
Sinks& State() {
    static Sinks sinks;
    return sinks;
}
}  // namespace

void ShowMessage(const std::string& text) {
    std::function<void(const std::string&)> show;
    {
        std::lock_guard lock(State().mutex);
        // Copied under the lock but called after its release, so a callback may itself show a
        // message or replace a sink without deadlock.
        show = State().hook ? State().hook : State().presenter;
    }
    if (show) {
        show(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

void SetShowMessageHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(State().mutex);
    State().hook = std::move(hook);
}

void SetMessagePresenter(std::function<void(const std::string&)> presenter) {
    std::lock_guard lock(State().mutex);
    State().presenter = std::move(presenter);
}

}  // namespace platform
