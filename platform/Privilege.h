#pragma once

// The process's capabilities. A program given cap_net_raw by its file (or a service's ambient
// set) needs it only to open raw ICMP sockets: it must not lend it to code that others can
// choose, nor trust paths that the environment names while it holds it.
#include <string>

namespace platform {

// The kernel started the program in secure-execution mode (file capabilities, set-id): its
// environment comes from someone with less privilege than the process.
bool SecureExecution();

// Any capability in the permitted set: one the process could raise and use.
bool HoldsCapabilities();

// Root's own start (real and effective uid 0, not secure-execution): its capabilities are its
// user's, not lent by a file or a unit.
bool StartedByRoot();

// Empties the effective, permitted, inheritable and ambient sets and sets no_new_privs, so that
// neither this process nor anything it starts gets a capability again. Per thread: call it
// before any thread starts. false with *reason when the kernel refused.
bool DropCapabilities(std::string* reason);

// Keeps cap_net_raw in the permitted set only (where it was there) and drops every other
// capability, so that it is used only where RawSocketCapability raises it. Before any thread
// starts. false with *reason when the kernel refused.
bool KeepRawSocketCapabilityPermitted(std::string* reason);

// cap_net_raw in the calling thread's effective set while it lives, where the permitted set
// holds it and the effective one did not; nothing otherwise.
class RawSocketCapability {
  public:
    RawSocketCapability();
    ~RawSocketCapability();
    RawSocketCapability(const RawSocketCapability&) = delete;
    RawSocketCapability& operator=(const RawSocketCapability&) = delete;

  private:
    bool raised = false;
};

}  // namespace platform
