/*
 * Reads the ADDR:PORT text of --metrics-listen and opens a listening TCP socket on it.
 * ParseListenAddress checks the text and fills a ListenAddress; OpenListener turns that into a
 * socket address, refuses those no client could reach, then binds and listens. It relies on the
 * address having been parsed, as the conversion to binary is not checked a second time.
 */
#include "cli/ListenAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {
namespace {

sockaddr_storage SockaddrOf(const ListenAddress& listen) {
    // Zeroed first, so the fields not set here, such as the IPv6 scope and flow label, are 0.
    sockaddr_storage at{};
    if (listen.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(listen.port);
        inet_pton(AF_INET6, listen.address.c_str(), &in6->sin6_addr);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&at);
        in->sin_family = AF_INET;
        in->sin_port = htons(listen.port);
        inet_pton(AF_INET, listen.address.c_str(), &in->sin_addr);
    }
    return at;
}

socklen_t LengthOf(const sockaddr_storage& at) {
    return at.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Whether `ip` is the broadcast address of one of this host's IPv4 networks.
bool IsInterfaceBroadcast(in_addr_t ip) {
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed the answer is no, and the decision is left to bind.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    // Both sides of the comparison are in network byte order, so `ip` must be passed unconverted.
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        // Without the flag the field may hold another address (a peer's, loopback's own).
        found = (i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
                i->ifa_broadaddr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == ip;
    }
    freeifaddrs(list);
    return found;
}

// The kernel lets a TCP socket bind a broadcast or multicast address, where no client can ever
// connect; such an address is refused with its reason. Empty when it may be served.
std::string Unservable(const sockaddr_storage& at) {
    if (at.ss_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(&at)->sin6_addr;
        return IN6_IS_ADDR_MULTICAST(&ip) ? "a multicast address" : "";
    }
    const in_addr_t ip = reinterpret_cast<const sockaddr_in*>(&at)->sin_addr.s_addr;
    // IN_MULTICAST expects host byte order, hence the conversion here and not in the broadcast
    // tests below.
    if (IN_MULTICAST(ntohl(ip))) {
        return "a multicast address";
    }
    return ip == htonl(INADDR_BROADCAST) || IsInterfaceBroadcast(ip) ? "a broadcast address" : "";
}

}  // namespace

int OpenListener(const ListenAddress& listen, std::string* error) {
    const std::string prefix = "cannot listen on --metrics-listen " + listen.Text() + ": ";
    const sockaddr_storage at = SockaddrOf(listen);
    const std::string unservable = Unservable(at);
    if (!unservable.empty()) {
        *error = prefix + unservable + ", which no client can connect to";
        return -1;
    }
    const int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = prefix + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    // Lets a restarted service bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), LengthOf(at)) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Kept before close, which may change errno and so hide the real reason.
        const int why = errno;
        close(fd);
        *error = prefix + std::strerror(why) +
                 (why == EADDRNOTAVAIL ? " (not an address of this host)" : "");
        return -1;
    }
    return fd;
}

bool ParseListenAddress(const std::string& text, ListenAddress* out) {
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:9474"
    // splits into "[::1]" and "9474". Without brackets "::1:9474" is tried as IPv4 and refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    std::string address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    int family = AF_INET;
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') {
            return false;
        }
        address = address.substr(1, address.size() - 2);
        family = AF_INET6;
    }
    in6_addr parsed{};  // room for either
    // At most five digits, and at least one from the check above, so stoul below can neither throw
    // nor overflow.
    if (inet_pton(family, address.c_str(), &parsed) != 1 || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long number = std::stoul(port);
    if (number < 1 || number > 65535) {
        return false;
    }
    // A null `out` only checks the text; on a refusal *out is left as it was.
    if (out != nullptr) {
        *out = ListenAddress{address, static_cast<uint16_t>(number), family};
    }
    return true;
}

std::string ListenAddress::Text() const {
    return (family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace cli
