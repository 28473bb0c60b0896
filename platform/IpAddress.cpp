/*
 * Converts IPv4 and IPv6 addresses between binary, socket-address and text form. Both families
 * share one 16-byte store, and the family field says how to read it. V4 and V6 are the builders
 * the other paths end in: FromSockaddr hands a copied socket address to one of them, and Parse
 * takes the resolver's answer through FromSockaddr, then through V6 once more when a scope was
 * given. V6 alone sets a scope, and drops it for addresses that take none, so Text and ToSockaddr
 * use the field as it stands.
 */
#include "platform/IpAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The C library writes ::1:2 as ::0.1.0.2; only an IPv4-mapped address takes the dotted tail.
std::string Rfc5952(const in6_addr& a) {
    uint16_t words[8];
    for (int i = 0; i < 8; ++i) {
        words[i] = static_cast<uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
    }
    const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 &&
                        words[4] == 0 && words[5] == 0xFFFF;
    const int groups = mapped ? 6 : 8;
    // The longest run of zero groups, the first of equal ones, and only from two groups on.
    int bestAt = -1, bestLength = 1;
    for (int i = 0; i < groups;) {
        int j = i;
        while (j < groups && words[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestAt = i;
            bestLength = j - i;
        }
        // A nonzero group leaves j equal to i, so the step of one is what keeps the loop moving;
        // after a run the search resumes at its end.
        i = j == i ? i + 1 : j;
    }
    std::string out;
    char hex[8];
    for (int i = 0; i < groups; ++i) {
        if (i == bestAt) {
            out += "::";
            // The loop's own ++i takes the last group of the run. For 1:0:0:0:0:0:0:2 the run
            // starts at 1 with length 6, so i becomes 6 here and 7 on the next round.
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        std::snprintf(hex, sizeof hex, "%x", words[i]);
        out += hex;
    }
    if (mapped) {
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, a.s6_addr + 12, dotted, sizeof dotted);
        if (out.back() != ':') {
            out += ':';
        }
        out += dotted;
    }
    return out;
}

}  // namespace

IpAddress IpAddress::V4(IPAddr networkOrder) {
    IpAddress a;
    a.family = AF_INET;
    // The other twelve bytes stay zero from the member's initialiser. operator== depends on that,
    // since it compares all sixteen for IPv4 too.
    std::memcpy(a.v6.s6_addr, &networkOrder, sizeof networkOrder);
    return a;
}

IpAddress IpAddress::V6(const in6_addr& address, uint32_t scope) {
    IpAddress a;
    a.family = AF_INET6;
    a.v6 = address;
    // Kept elsewhere, it would make a reply (whose source has none) someone else's.
    a.scope = TakesScope(address) ? scope : 0;
    return a;
}

bool IpAddress::TakesScope(const in6_addr& address) {
    return IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MULTICAST(&address);
}

IpAddress IpAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr) {
        return {};
    }
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        return V4(in.sin_addr.s_addr);
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        return V6(in6.sin6_addr, in6.sin6_scope_id);
    }
    return {};
}

namespace {

// The interface a scope's text names, by index or by name; 0 for none of this host's.
unsigned ScopeIndex(const std::string& text) {
    // An interface name has to be shorter than IF_NAMESIZE. The same limit leaves at most 15
    // digits for stoul below, which a 64-bit unsigned long holds.
    if (text.empty() || text.size() >= IF_NAMESIZE) {
        return 0;
    }
    if (text.find_first_not_of("0123456789") != std::string::npos) {
        return if_nametoindex(text.c_str());
    }
    const unsigned long index = std::stoul(text);
    char name[IF_NAMESIZE] = {};
    // The range is checked before the cast, which would turn 4294967297 into interface 1. The name
    // is fetched just to learn whether the index exists.
    return index <= UINT32_MAX && if_indextoname(static_cast<unsigned>(index), name) != nullptr
               ? static_cast<unsigned>(index)
               : 0;
}

}  // namespace

// Splits at the first '%', so the inner call gets a text without one and goes no deeper. On
// failure the scope result stays None, except when the interface is unknown.
std::optional<IpAddress> IpAddress::Parse(const std::string& text, ScopeUse* scope) {
    ScopeUse ignored;
    ScopeUse& use = scope != nullptr ? *scope : ignored;
    use = ScopeUse::None;
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
        // The resolver takes any number as a scope, and a name only for a link-local address:
        // both are looked up here, for every address alike.
        std::optional<IpAddress> a = Parse(text.substr(0, percent));
        if (!a || !a->IsV6() || percent + 1 == text.size()) {
            return std::nullopt;
        }
        const unsigned index = ScopeIndex(text.substr(percent + 1));
        if (index == 0) {
            use = ScopeUse::NoSuchInterface;
            return std::nullopt;
        }
        use = TakesScope(a->v6) ? ScopeUse::Kept : ScopeUse::Ignored;
        return V6(a->v6, index);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type the resolver lists an address once, not once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) {
        return std::nullopt;
    }
    const IpAddress a = FromSockaddr(found->ai_addr, found->ai_addrlen);
    // FromSockaddr has copied the bytes, so the list can go before the result is judged.
    freeaddrinfo(found);
    if (!a.Valid()) {
        return std::nullopt;
    }
    return a;
}

IPAddr IpAddress::ToV4() const {
    IPAddr v = 0;
    if (family == AF_INET) {
        std::memcpy(&v, v6.s6_addr, sizeof v);
    }
    return v;
}

// The whole storage is cleared first, so the port is 0 until the caller sets one.
socklen_t IpAddress::ToSockaddr(sockaddr_storage* out) const {
    *out = {};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = ToV4();
        return sizeof *in;
    }
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = v6;
        in6->sin6_scope_id = scope;
        return sizeof *in6;
    }
    return 0;
}

std::string IpAddress::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        const IPAddr v = ToV4();
        inet_ntop(AF_INET, &v, text, sizeof text);
        return text;
    }
    if (family != AF_INET6) {
        return {};
    }
    std::string out = Rfc5952(v6);
    // An index whose interface has gone is printed as a number, such as fe80::1%7. Parse refuses
    // that text while no interface has the index.
    if (scope != 0) {
        char name[IF_NAMESIZE] = {};
        out += '%';
        out += if_indextoname(scope, name) != nullptr ? std::string(name) : std::to_string(scope);
    }
    return out;
}

}  // namespace platform
