#pragma once

// What an ICMP socket delivered, judged from its bytes alone: no socket, no clock, no state
// beyond what the caller passes, so the facility and a fuzz harness run the same code.
//
// Flow: ClassifyIcmp / ClassifyIpPacket / ClassifyErrorQueue say what the bytes are; IsOurs
// says whether they concern our traffic with the probed host; the reply rules (ReplyRules.h)
// say which probe they belong to.
#include <cstddef>
#include <cstdint>

#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"

namespace platform {

// ICMP message types the facility reads or writes.
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpDestUnreachable = 3;
constexpr uint8_t kIcmpSourceQuench = 4;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;
constexpr uint8_t kIcmpParameterProblem = 12;
constexpr size_t kIcmpHeaderSize = 8;

enum class IcmpKind : uint8_t {
    // Nothing we read: too short, an error whose checksum does not hold, a broken IP header,
    // another type, an echo reply with a code other than 0, or an error that quotes no echo
    // request.
    Invalid,
    // Also when its checksum fails (checksumOk false): an echo damaged on its way back is still
    // an echo, and only its identifier and sequence can say whose.
    EchoReply,
    // Destination unreachable, source quench, time exceeded or parameter problem quoting an
    // echo request (IPv4 header, then at least the 8 bytes of the request's ICMP header).
    Error,
};

struct IcmpMessage {
    IcmpKind kind = IcmpKind::Invalid;
    uint8_t type = 0;
    uint8_t code = 0;
    uint8_t ttl = 0;               // from the IP header: ClassifyIpPacket only, else 0
    uint16_t identifier = 0;       // host order: the reply's, or the quoted request's
    uint16_t sequence = 0;         // host order: the reply's, or the quoted request's
    IPAddr quotedDestination = 0;  // Error: where the quoted request went (network order)
    uint32_t status = IP_SUCCESS;  // Error: the IP_STATUS code for type and code
    // EchoReply: the echoed data; Error: the quoted request's payload bytes, as far as quoted.
    // Inside the input bytes.
    const uint8_t* payload = nullptr;
    uint32_t payloadSize = 0;
    bool checksumOk = true;  // the ICMP checksum holds (an error's only when damagedErrors)
    // Error: the quoted request's payload size as its quoted IP header gives it; -1 when the
    // quote is of a fragment, or carries no IP header.
    int32_t quotedSize = -1;
    // EchoReply: the checksum over the message as it came (InternetChecksum's), 0 when it holds.
    uint16_t checksumResidue = 0;
    uint32_t mtu = 0;  // Error, fragmentation needed: the next hop's MTU (0: not given)
};

// The Internet checksum (RFC 1071) of data, in network byte order; 0 over a message that
// carries a correct one.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

// What an echo socket delivered and the reply rules judge.
struct EchoEvent {
    enum class Type : uint8_t {
        None,   // the deadline passed
        Reply,  // an echo reply from the expected host with our identifier
        Error,  // an ICMP error (or a local one) about a request of ours to the expected host
    };
    Type type = Type::None;
    uint16_t sequence = 0;  // host order: the reply's, or that of the request the error is about
    uint16_t socket = 0;    // which of the caller's sockets it came in on
    IpAddress from;         // who replied or sent the error (none: unknown, local)
    // Reply: the echoed payload; Error: the quoted request's payload bytes, as far as quoted.
    // Valid until the next call.
    const uint8_t* payload = nullptr;
    uint32_t payloadSize = 0;
    // Reply: its ICMP checksum holds. Only a raw socket passes on a reply whose checksum fails
    // (a datagram socket's kernel drops it); whose it is, its bytes and its sequence say.
    bool checksumOk = true;
    uint16_t checksumResidue = 0;  // Reply: as IcmpMessage's
    int32_t quotedSize = -1;       // Error: the quoted request's payload size, -1 when not known
    uint8_t ttl = 0;               // Reply on the raw path: the reply's time-to-live; else 0
    // Steady clock, microseconds: the kernel's receive time stamp where the socket gave one
    // (kernelStamp), else when it was read.
    int64_t receivedUs = 0;
    bool kernelStamp = false;
    uint32_t status = 0;  // Error: the IP_STATUS code (as StatusFromIcmpError gives it)
    bool local = false;   // Error: our own host's stack reported it (an errno), not an ICMP message
    // Error IP_PACKET_TOO_BIG: the MTU it reported (0: none)
    uint32_t mtu = 0;
};

// An ICMP message as an ICMP datagram socket delivers it: from the ICMP header, no IP header.
// The ICMP checksum over all `length` bytes must hold, except that an echo reply whose checksum
// fails is still read as one (checksumOk false).
// damagedErrors: an error whose checksum fails is read too (checksumOk false), for a caller that
// wants to see answers damaged on their way back (the path mode's hops).
IcmpMessage ClassifyIcmp(const uint8_t* data, size_t length, bool damagedErrors = false);

// A packet as a raw ICMP socket delivers it: an IPv4 header (protocol ICMP), then the ICMP
// message, which is classified as ClassifyIcmp does. The header's total length must fit in
// `length`; bytes past it are not part of the message.
IcmpMessage ClassifyIpPacket(const uint8_t* data, size_t length, bool damagedErrors = false);

// One message of a datagram socket's error queue (IP_RECVERR).
struct QueuedError {
    bool valid = false;       // an extended error about one of our echo requests
    bool icmp = false;        // reported by an ICMP message; else a local error (errno)
    uint16_t identifier = 0;  // host order, of the request the error is about
    uint16_t sequence = 0;    // host order
    IPAddr destination = 0;   // that request's destination (network order)
    IPAddr offender = 0;      // who sent the ICMP error, 0 when unknown or local
    uint32_t status = IP_GENERAL_FAILURE;  // the IP_STATUS code
    uint32_t mtu = 0;                      // fragmentation needed: the MTU it reported (0: none)
    // The quoted request's payload bytes after its ICMP header, as far as quoted (inside the
    // input bytes).
    const uint8_t* quoted = nullptr;
    uint32_t quotedBytes = 0;
};

// Fills *m as the echo reply `data` holds (at least its ICMP header, its type already checked).
void ReadEchoReply(const uint8_t* data, size_t length, bool checksumOk, IcmpMessage* m);
// Fills *q from a queued copy of one of our echo requests (at least its ICMP header, already
// checked to be an echo request): valid, identifier, sequence and what it quotes.
void ReadQueuedRequest(const uint8_t* data, size_t length, QueuedError* q);

// data: the queued copy of the request, from its ICMP header (what recvmsg(MSG_ERRQUEUE) read
// into the buffer); control: the ancillary data it returned (a sequence of cmsghdr, any
// alignment); destination: the address it returned in msg_name (network order).
QueuedError ClassifyErrorQueue(const uint8_t* data, size_t length, const uint8_t* control,
                               size_t controlLength, IPAddr destination);

// The kernel's receive time stamp (SCM_TIMESTAMPNS, CLOCK_REALTIME) in the ancillary data, in
// nanoseconds since the epoch; false when there is none.
bool ReceiveStampNs(const uint8_t* control, size_t controlLength, int64_t* stampNs);

// True when the message concerns our traffic with `destination` under `identifier` (host
// order): an echo reply sent by the destination itself, or an error (from anywhere) quoting a
// request of ours to the destination. Sequences are the caller's to match.
bool IsOurs(const IcmpMessage& m, IPAddr from, IPAddr destination, uint16_t identifier);
bool IsOurs(const QueuedError& q, IPAddr destination, uint16_t identifier);

// The IP_STATUS code for an ICMP error of this type and code, and for a local socket error.
uint32_t StatusFromIcmpError(uint8_t type, uint8_t code);
uint32_t StatusFromErrno(int err);

// Tells an old reply from a damaged one without keeping old payloads: a replayed copy matches
// byte for byte (and in size), a damaged one almost never does.
uint32_t PayloadFingerprint(const uint8_t* data, uint32_t size);

}  // namespace platform
