#pragma once

// ICMPv6 as the echo sockets deliver it, judged from its bytes alone, as EchoClassify.h does for
// ICMP: the same message kinds and the same IP_STATUS codes, with IPv6 addresses.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/EchoClassify.h"
#include "platform/IpAddress.h"

namespace platform {

constexpr uint8_t kIcmp6DestUnreachable = 1;
constexpr uint8_t kIcmp6PacketTooBig = 2;
constexpr uint8_t kIcmp6TimeExceeded = 3;
constexpr uint8_t kIcmp6ParameterProblem = 4;
constexpr uint8_t kIcmp6EchoRequest = 128;
constexpr uint8_t kIcmp6EchoReply = 129;
constexpr size_t kIp6HeaderSize = 40;

struct Icmp6Message {
    // kind, type, code, identifier, sequence, status and payload as for ICMP; quotedDestination
    // is not used.
    IcmpMessage m;
    in6_addr quotedDestination{};  // Error: where the quoted request went
    uint32_t mtu = 0;              // packet too big: the MTU it reports
};

// An ICMPv6 message from its header. With the packet's source and destination (a raw socket,
// whose kernel check is off) the checksum over the pseudo-header is checked: an error's must
// hold, an echo reply's failing is noted (checksumOk), as ClassifyIcmp does; without them (a
// datagram socket, whose kernel checked it) it is not looked at. An error must quote an echo
// request: the 40-byte IPv6 header, any extension headers, then its ICMPv6 header, and not a
// later fragment; payload, payloadSize and quotedSize as ClassifyIcmp gives them.
Icmp6Message ClassifyIcmp6(const uint8_t* data, size_t length, const in6_addr* source,
                           const in6_addr* destination, bool damagedErrors = false);

// The ICMPv6 checksum (RFC 4443) of `data` between the two addresses, in network byte order: 0
// over a message that carries a correct one, the value to store over one whose field is 0.
uint16_t Icmp6Checksum(const in6_addr& source, const in6_addr& destination, const uint8_t* data,
                       size_t length);

struct Queued6Error {
    QueuedError q;  // valid, icmp, identifier, sequence and status as for ICMP
    IpAddress destination;
    IpAddress offender;  // no address when unknown or local
    uint32_t mtu = 0;    // packet too big: the MTU it reports
};

// One message of an ICMPv6 datagram socket's error queue (IPV6_RECVERR): as ClassifyErrorQueue,
// destination being what msg_name returned.
Queued6Error ClassifyErrorQueue6(const uint8_t* data, size_t length, const uint8_t* control,
                                 size_t controlLength, const IpAddress& destination);

// From a raw socket's ancillary data: the address the packet was sent to (IPV6_PKTINFO) and
// its hop limit (IPV6_HOPLIMIT, left as it was when absent); false without the address.
bool ReceiveInfo6(const uint8_t* control, size_t controlLength, in6_addr* destination,
                  uint8_t* hopLimit);

bool IsOurs(const Icmp6Message& m, const IpAddress& from, const IpAddress& destination,
            uint16_t identifier);
bool IsOurs(const Queued6Error& q, const IpAddress& destination, uint16_t identifier);

uint32_t StatusFromIcmp6Error(uint8_t type, uint8_t code);

}  // namespace platform
