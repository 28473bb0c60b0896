#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/IpAddress.h"

// Our stand-in for the system's ICMP echo library and its socket start-up. The probe reaches the
// operating system only through IcmpApi, so tests can install a fake one.
namespace platform {

using IcmpHandle = intptr_t;
constexpr IcmpHandle INVALID_HANDLE_VALUE = -1;
constexpr IPAddr INADDR_NONE_VALUE = 0xFFFFFFFFu;

// Status values of a probe that stored no reply, numbered as the IP_STATUS codes of the
// platform this tool first ran on, so log lines read the same everywhere.
enum IpStatus : uint32_t {
    IP_SUCCESS = 0,
    IP_BUF_TOO_SMALL = 11001,
    IP_DEST_NET_UNREACHABLE = 11002,
    IP_DEST_HOST_UNREACHABLE = 11003,
    IP_DEST_PROT_UNREACHABLE = 11004,
    IP_DEST_PORT_UNREACHABLE = 11005,
    IP_NO_RESOURCES = 11006,
    IP_BAD_OPTION = 11007,
    IP_HW_ERROR = 11008,
    IP_PACKET_TOO_BIG = 11009,
    IP_REQ_TIMED_OUT = 11010,
    IP_BAD_REQ = 11011,
    IP_BAD_ROUTE = 11012,
    IP_TTL_EXPIRED_TRANSIT = 11013,
    IP_TTL_EXPIRED_REASSEM = 11014,
    IP_PARAM_PROBLEM = 11015,
    IP_SOURCE_QUENCH = 11016,
    IP_OPTION_TOO_BIG = 11017,
    IP_BAD_DESTINATION = 11018,
    IP_GENERAL_FAILURE = 11050,
};

struct IP_OPTION_INFORMATION {
    uint8_t Ttl;
    uint8_t Tos;
    uint8_t Flags;
    uint8_t OptionsSize;
    uint8_t* OptionsData;
};

// Written at the start of the reply area; Data points at the echoed payload inside that area.
struct ICMP_ECHO_REPLY {
    IPAddr Address;
    uint32_t Status;
    uint32_t RoundTripTime;
    uint16_t DataSize;
    uint16_t Reserved;
    void* Data;
    IP_OPTION_INFORMATION Options;
};

// IP_OPTION_INFORMATION.Flags: Don't-Fragment on the request. Without it the request leaves
// fragmentable, whatever the kernel's path-MTU default.
constexpr uint8_t IP_FLAG_DF = 0x02;

// One byte that came back (or was quoted) other than it was sent.
struct ByteDiff {
    uint32_t offset;
    uint8_t sent;
    uint8_t received;
};

// Everything one echo exchange saw, beyond the reply record.
struct EchoExchange {
    uint32_t stored = 0;  // as IcmpSendEcho returns: 1 a reply is in the reply area, else 0
    uint32_t status = IP_GENERAL_FAILURE;  // the record's Status
    // Request sent to reply received, in microseconds on the steady clock (the kernel's receive
    // time stamp where the socket gives one); -1 without a reply.
    int64_t roundTripUs = -1;
    // With no reply: true when an ICMP error message about our request said why (status is then
    // its code), false for a timeout or a local failure (a failed send, no service).
    bool icmpError = false;
    IpAddress from;  // who replied, or who sent the ICMP error
    // Discarded while this exchange waited or before it sent: replies to earlier requests of
    // this handle that had none yet (late), and further replies to requests already answered
    // (duplicates).
    uint32_t late = 0;
    uint32_t duplicates = 0;
    uint32_t damagedDuplicates = 0;  // of the duplicates, those whose bytes were not what was sent
    // Replies whose checksum failed that fitted no request, by payload or by sequence.
    uint32_t unmatchedDamaged = 0;
    uint32_t mtu = 0;  // IP_PACKET_TOO_BIG over IPv6: the MTU the error reported (0: none)
    // The stored reply's ICMP checksum failed: it was damaged after its sender made the
    // checksum, on the way back. Only a raw socket sees such a reply.
    bool checksumFailed = false;
    // With an ICMP error: its quote's header was our request's but its payload was not what was
    // sent (damaged on the way, before the hop that answered); quoted lists every such byte.
    bool quoteDamaged = false;
    std::vector<ByteDiff> quoted;
};

class IcmpApi {
  public:
    virtual ~IcmpApi() = default;

    virtual bool LoadLibrary() = 0;
    virtual bool ResolveEntryPoints() = 0;
    virtual void FreeLibrary() = 0;
    // 0 on success; *granted receives the version the socket layer offers.
    virtual int WSAStartup(uint16_t requested, uint16_t* granted) = 0;
    virtual void WSACleanup() = 0;
    virtual IPAddr inet_addr(const char* text) = 0;

    // 0 or INVALID_HANDLE_VALUE on failure; *reason then says why, for the user.
    virtual IcmpHandle IcmpCreateFile(std::string* reason) = 0;
    // The same for ICMPv6 echo: its handle takes IPv6 destinations only, as IcmpCreateFile's
    // takes IPv4 ones. The default has none.
    virtual IcmpHandle Icmp6CreateFile(std::string* reason);
    virtual void IcmpCloseHandle(IcmpHandle handle) = 0;
    // Number of replies stored in replyBuffer (0 or 1). With 0, the record at the start of
    // replyBuffer still carries the Status saying why.
    virtual uint32_t IcmpSendEcho(IcmpHandle handle, IPAddr destination, const void* requestData,
                                  uint16_t requestSize, const IP_OPTION_INFORMATION* options,
                                  void* replyBuffer, uint32_t replySize, uint32_t timeoutMs) = 0;
    // IcmpSendEcho with the whole exchange reported. The default builds it from IcmpSendEcho's
    // record (round trip in whole milliseconds, nothing discarded), so a facility that only
    // knows IcmpSendEcho still serves the engine.
    // Over IPv6 the default fails with IP_BAD_DESTINATION.
    virtual EchoExchange IcmpSendEchoEx(IcmpHandle handle, const IpAddress& destination,
                                        const void* requestData, uint16_t requestSize,
                                        const IP_OPTION_INFORMATION* options, void* replyBuffer,
                                        uint32_t replySize, uint32_t timeoutMs);
};

// Which kernel socket the real facility opens. Automatic: a raw one where the process may
// (root, cap_net_raw), since only a raw socket sees echoes damaged in the path; else a
// datagram ("ping") socket.
enum class EchoSocketKind { Automatic, Datagram, Raw };

IcmpApi& GetIcmpApi();
class EchoChannel;
// The socket behind one of the real facility's handles, lent to a caller that asks it questions
// of its own between echoes (the path mode), with the facility's last sequence, which the
// borrower moves to the last it used so that nothing it sent can pose as the facility's.
// nullptr when the installed facility is not the real one or the handle is not open.
EchoChannel* LendEchoChannel(IcmpHandle handle, uint16_t** nextSequence);
class ReplyRules;
struct ReplyVerdict;
// The end of one exchange on a lent socket, as IcmpSendEchoEx ends its own: the rules' verdict
// on the request (null: it did not leave, sendStatus says why) and what else they counted, the
// echo stored in replyBuffer (at least an ICMP_ECHO_REPLY) as the facility stores it.
EchoExchange FinishEchoExchange(ReplyRules& rules, ReplyVerdict* verdict, uint32_t sendStatus,
                                const IpAddress& destination, int64_t sentUs, void* replyBuffer,
                                uint32_t replySize);
// nullptr restores the real facility.
void SetIcmpApi(IcmpApi* api);
// For tests and benchmarks that must exercise one path; the program uses Automatic.
void SetEchoSocketKind(EchoSocketKind kind);
// Opens the real facility's raw sockets now, one per family, where the process may: a program
// that drops cap_net_raw next. IcmpCreateFile and Icmp6CreateFile then take them (each once)
// instead of opening one, unless the kind asked for is Datagram.
void OpenEchoSocketsAhead();
// The kind of socket the real facility's last successful open made (IcmpCreateFile, or a
// channel of the in-flight run).
EchoSocketKind LastOpenedEchoSocketKind();

}  // namespace platform
