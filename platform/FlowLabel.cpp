#include "platform/FlowLabel.h"

#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, which it defers to for what both define.
#include <linux/in6.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool LeaseFlowLabel(int fd, const IpAddress& to, uint32_t* label, std::string* reason) {
    if (!to.IsV6()) {
        *reason = "flow labels are IPv6's";
        return false;
    }
    in6_flowlabel_req request{};
    request.flr_dst = to.ToV6();
    request.flr_action = IPV6_FL_A_GET;
    request.flr_flags = IPV6_FL_F_CREATE;
    // Shared with any socket: an exclusive lease would make the kernel refuse every other
    // socket's labels that are not leased, other programs' too.
    request.flr_share = IPV6_FL_S_ANY;
    // Label 0: the kernel picks one no other lease holds, and writes it back here.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &request, sizeof request) < 0) {
        *reason = std::string("cannot lease a flow label: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &on, sizeof on) < 0) {
        *reason = std::string("cannot send a flow label: ") + std::strerror(errno);
        return false;
    }
    *label = ntohl(request.flr_label) & 0xFFFFF;
    if (*label == 0) {
        *reason = "the kernel leased no flow label";
        return false;
    }
    return true;
}

}  // namespace platform
