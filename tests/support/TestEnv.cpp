/*
 * Tells tests whether this machine lets them run, as a reason to skip that is empty when nothing
 * stands in the way.
 */
#include "support/TestEnv.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testenv {

bool IsRoot() {
    return geteuid() == 0;
}

std::string RootSkipReason() {
    return IsRoot() ? std::string()
                    : std::string("needs root (raw ICMP sockets, network namespaces); CI runs it");
}

// Opens a real socket of the wanted kind and closes it at once, so the system's own answer decides
// rather than the user id.
std::string EchoSocketSkipReason(platform::EchoSocketKind kind) {
    const bool raw = kind == platform::EchoSocketKind::Raw;
    const int fd = socket(AF_INET, raw ? SOCK_RAW : SOCK_DGRAM, IPPROTO_ICMP);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    // Taken first, before later calls can change errno.
    const std::string why = std::strerror(errno);
    return raw ? "raw ICMP socket refused (" + why + "): " + RootSkipReason()
               : "ICMP datagram sockets refused (" + why +
                     ") by net.ipv4.ping_group_range; CI runs this inside a namespace that allows "
                     "them";
}

}  // namespace testenv
