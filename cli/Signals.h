#pragma once

// SIGINT and SIGTERM while a run goes on, and SIGPIPE for the whole invocation.
#include <atomic>

namespace cli {

// The first SIGINT (or a SIGTERM) lets the probes under way finish; a second SIGINT a moment
// later ends the tool at once with kExitInterrupted. `terminal`: the note about stopping goes
// to a terminal (and its reader is quick to press again).
class SignalScope {
  public:
    explicit SignalScope(bool terminal);
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

    // Set by the handler; cleared when a scope starts.
    static const std::atomic<bool>& StopFlag();

  private:
    struct Saved;
    Saved* saved;
};

// A closed pipe is an error of the write, not the end of the program: the run goes on, and its
// end tells what was lost.
class IgnoreSigpipe {
  public:
    IgnoreSigpipe();
    ~IgnoreSigpipe();
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

  private:
    struct Saved;
    Saved* saved;
};

}  // namespace cli
