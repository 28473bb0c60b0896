/*
 * Carries the extended echo call over the plain IPv4 IcmpSendEcho by translating the first record
 * of the caller's reply buffer into an EchoExchange; ICMPv6 is refused.
 */
#include <cstring>

#include "platform/IcmpApi.h"

namespace platform {

IcmpHandle IcmpApi::Icmp6CreateFile(std::string* reason) {
    if (reason != nullptr) {
        *reason = "this echo facility has no ICMPv6";
    }
    return INVALID_HANDLE_VALUE;
}

EchoExchange IcmpApi::IcmpSendEchoEx(IcmpHandle handle, const IpAddress& destination,
                                     const void* requestData, uint16_t requestSize,
                                     const IP_OPTION_INFORMATION* options, void* replyBuffer,
                                     uint32_t replySize, uint32_t timeoutMs) {
    EchoExchange x;
    if (!destination.IsV4()) {
        x.status = IP_BAD_DESTINATION;
        return x;
    }
    x.stored = IcmpSendEcho(handle, destination.ToV4(), requestData, requestSize, options,
                            replyBuffer, replySize, timeoutMs);
    // Without room for one record only `stored` is filled in; the other fields keep their
    // defaults.
    if (replyBuffer == nullptr || replySize < sizeof(ICMP_ECHO_REPLY)) {
        return x;
    }
    // Copied out because the caller's untyped buffer need not be aligned for the struct. It is
    // read even when nothing was stored, so IcmpSendEcho must leave the failure's status there.
    ICMP_ECHO_REPLY record;
    std::memcpy(&record, replyBuffer, sizeof record);
    x.status = record.Status;
    x.from = IpAddress::V4(record.Address);
    if (x.stored != 0) {
        // Milliseconds to microseconds, widened before multiplying: 12 becomes 12000.
        x.roundTripUs = static_cast<int64_t>(record.RoundTripTime) * 1000;
    } else {
        // Codes that only an ICMP error message produces.
        x.icmpError = (record.Status >= IP_DEST_NET_UNREACHABLE &&
                       record.Status <= IP_DEST_PORT_UNREACHABLE) ||
                      record.Status == IP_PACKET_TOO_BIG ||
                      (record.Status >= IP_BAD_ROUTE && record.Status <= IP_SOURCE_QUENCH);
    }
    return x;
}

}  // namespace platform
