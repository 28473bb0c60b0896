#include "ping/TargetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "platform/IcmpApi.h"

TargetChoice ChooseTarget(const std::string& text) {
    TargetChoice choice;
    // The probe's own parser first, so a dotted address is probed exactly as it always was.
    const platform::IPAddr dotted = platform::GetIcmpApi().inet_addr(text.c_str());
    if (dotted != platform::INADDR_NONE_VALUE) {
        choice.address = platform::IpAddress::V4(dotted);
        return choice;
    }
    // The one dotted address that parser turns down is the broadcast address, which it cannot
    // tell from its own failure value.
    in_addr broadcast{};
    if (inet_pton(AF_INET, text.c_str(), &broadcast) == 1) {
        choice.note = "Target IP \"" + text +
                      "\" is the broadcast address: every try fails without sending\n";
        return choice;
    }
    platform::IpAddress::ScopeUse scope;
    if (const auto literal = platform::IpAddress::Parse(text, &scope)) {
        choice.asTyped = false;
        choice.address = *literal;
        return choice;
    }
    if (scope == platform::IpAddress::ScopeUse::NoSuchInterface) {
        choice.note = "Target IP \"" + text +
                      "\" names no interface of this host: every try fails without sending\n";
        return choice;
    }
    std::string reason;
    platform::IpAddress resolved;
    if (!ResolveHost(text, AF_UNSPEC, &resolved, &reason)) {
        choice.note = "Target \"" + text + "\" could not be resolved: " + reason + "\n";
        return choice;
    }
    choice.asTyped = false;
    choice.address = resolved;
    return choice;
}

bool ResolveHost(const std::string& name, int family, platform::IpAddress* address,
                 std::string* reason) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    // AI_ADDRCONFIG counts no loopback address: on a host with loopback only it leaves
    // "localhost" nothing. Asked again without it, a name the host can reach still resolves.
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_NODATA) {
        hints.ai_flags = 0;
        addrinfo* again = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &again) == 0 && again != nullptr) {
            rc = 0;
            found = again;
        }
    }
    if (rc != 0 || found == nullptr) {
        *reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return false;
    }
    platform::IpAddress first;
    for (const addrinfo* a = found; a != nullptr && !first.Valid(); a = a->ai_next) {
        first = platform::IpAddress::FromSockaddr(a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(found);
    if (!first.Valid()) {
        *reason = gai_strerror(EAI_ADDRFAMILY);
        return false;
    }
    *address = first;
    return true;
}
