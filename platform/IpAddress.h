#pragma once

// An IPv4 or IPv6 host address, with the interface of a scoped (link-local or multicast) IPv6
// one. Any other address reaches the same host from every link: it keeps no scope.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

using IPAddr = uint32_t;  // network byte order

class IpAddress {
  public:
    IpAddress() = default;  // no address: Family() is AF_UNSPEC
    static IpAddress V4(IPAddr networkOrder);
    // The scope only where TakesScope(address).
    static IpAddress V6(const in6_addr& address, uint32_t scope = 0);
    // Link-local unicast (fe80::/10) and multicast: the addresses a link's name is part of.
    static bool TakesScope(const in6_addr& address);
    // AF_INET or AF_INET6 socket addresses; no address for anything else or too short a length.
    static IpAddress FromSockaddr(const sockaddr* address, socklen_t length);
    // What Parse made of an IPv6 address's "%interface" or "%index".
    enum class ScopeUse : uint8_t {
        None,             // none was given
        Kept,             // the address takes one (TakesScope)
        Ignored,          // it does not: the address is parsed without it
        NoSuchInterface,  // it names no interface of this host: no address
    };
    // A numeric address only, never a name: dotted IPv4 (as getaddrinfo reads it) or IPv6, the
    // latter with an optional "%interface" or "%index" scope.
    static std::optional<IpAddress> Parse(const std::string& text, ScopeUse* scope = nullptr);

    int Family() const { return family; }
    bool IsV4() const { return family == AF_INET; }
    bool IsV6() const { return family == AF_INET6; }
    bool Valid() const { return family != AF_UNSPEC; }
    // Network order; 0 unless IPv4.
    IPAddr ToV4() const;
    const in6_addr& ToV6() const { return v6; }
    uint32_t Scope() const { return scope; }

    // The length written; 0 for no address.
    socklen_t ToSockaddr(sockaddr_storage* out) const;
    // Canonical text: dotted for IPv4, RFC 5952 for IPv6 (lower case, the longest run of two or
    // more zero groups shortened), then "%interface" when scoped. Empty for no address.
    std::string Text() const;

    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.family == b.family && a.scope == b.scope &&
               std::equal(a.v6.s6_addr, a.v6.s6_addr + 16, b.v6.s6_addr);
    }

  private:
    uint16_t family = AF_UNSPEC;
    uint32_t scope = 0;
    in6_addr v6{};  // IPv4: the first four bytes, the rest zero
};

}  // namespace platform
