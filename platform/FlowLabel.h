#pragma once

// An IPv6 flow label of a socket's own. Routers that balance IPv6 by flow (Linux's multipath
// hash hashes the addresses, the flow label and the next header) send every packet of one label
// the same way, so flows that should take different paths need labels of their own; the
// kernel's automatic label is a hash of the addresses and the ICMP type, the same for every
// echo socket to one host.
#include <cstdint>
#include <string>

#include "platform/IpAddress.h"

namespace platform {

// Leases a label the kernel picks (unused on this host) for requests from socket `fd` to `to`,
// and lets the socket send the label a request's address carries (IPV6_FLOWINFO_SEND), on a
// raw and a datagram socket alike and without privilege. The lease lasts as long as the socket.
// false with *reason when the kernel turns it down: the requests then leave with its own label.
// (Measured on Linux 7.3 with both socket kinds; the ICMPv6 datagram sockets of older kernels
// did not read the label from the address, and send their own.)
bool LeaseFlowLabel(int fd, const IpAddress& to, uint32_t* label, std::string* reason);

}  // namespace platform
