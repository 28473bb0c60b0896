#pragma once

#include <optional>
#include <string>

#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"

// What the window's run probes for the text in "Target IP", worked out once when the run
// starts, on the run's thread: a dotted IPv4 address goes to the probe as typed, as it always
// has; otherwise an IPv6 address, else a host name, resolved. When every try would fail unsent
// (the broadcast address, a name that does not resolve) it gives the window one line to log,
// naming the text, since the tries themselves log nothing and look just like a dead link.
struct TargetChoice {
    bool asTyped = true;          // the probe reads the text itself (Ping(const char*))
    platform::IpAddress address;  // else: where it goes; also when asTyped, if it takes one
    std::string note;             // the line to log, ending in a newline; empty: none
};
TargetChoice ChooseTarget(const std::string& text);

// The first address the resolver gives for `name` (getaddrinfo with AI_ADDRCONFIG) in `family`
// (AF_UNSPEC: either): true, or false with *reason saying why, in the resolver's words.
bool ResolveHost(const std::string& name, int family, platform::IpAddress* address,
                 std::string* reason);
