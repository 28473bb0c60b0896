/*
 * Keeps one IPv4 and one ICMPv6 echo handle for the whole process and sends single probes through
 * them. PingInit has to succeed first: PingStart6 refuses without its handle, and PingCleanup uses
 * that handle to tell whether there is anything to release. Ping fills a random payload, leaves
 * sending and judging to ping::ProbeEcho, then logs a failure and reduces the outcome to a return
 * code. The path and MTU functions open no socket of their own but wrap the one behind the
 * matching handle in a channel.
 */
#include "ping/Ping.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "log/Log.h"
#include "ping/MtuSearch.h"
#include "ping/PathRun.h"
#include "ping/Probe.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"

using namespace platform;

namespace {
// Zero means not running, for both handles. icmp6Handle is nonzero only while icmpHandle is.
IcmpHandle icmpHandle = 0;
IcmpHandle icmp6Handle = 0;

// Both the size of Ping's stack buffer and the limit that requests are cut to, so the two cannot
// drift apart.
constexpr unsigned int kRequestBufferSize = 1024;

// The window's log line for a failed probe; nothing for ok.
void LogOutcome(const ping::ProbeOutcome& outcome) {
    if (outcome.kind == ping::OutcomeKind::Ok) {
        return;
    }
    if (outcome.kind == ping::OutcomeKind::Mismatch) {
        CLog::Instance()->Print("PING error: echoed data mismatch\n");
        return;
    }
    if (outcome.mtu != 0) {
        CLog::Instance()->Print("PING Error: icmpEcho.Status=%ld (requestSize = %u), MTU %u\n",
                                static_cast<long>(outcome.status), outcome.requestSize,
                                outcome.mtu);
        return;
    }
    CLog::Instance()->Print("PING Error: icmpEcho.Status=%ld (requestSize = %u)\n",
                            static_cast<long>(outcome.status), outcome.requestSize);
}

}  // namespace

// Every failure undoes the steps that had succeeded and leaves icmpHandle at 0, so a later call
// starts over from the beginning.
int PingInit() {
    IcmpApi& api = GetIcmpApi();
    // A repeated call acquires nothing more, so one PingCleanup is enough however often this ran.
    if (icmpHandle != 0) {
        return 0;
    }
    if (!api.LoadLibrary()) {
        ShowMessage("Error loading ICMP.DLL");
        return -1;
    }
    if (!api.ResolveEntryPoints()) {
        ShowMessage("Error getting ICMP function address");
        api.FreeLibrary();
        return -1;
    }
    uint16_t granted = 0;
    if (api.WSAStartup(0x0101, &granted) != 0) {
        ShowMessage("WSAStartup() error");
        api.FreeLibrary();
        return -1;
    }
    // WSAStartup can succeed and still grant another version. From here on a failure owes
    // WSACleanup as well as FreeLibrary.
    if (granted != 0x0101) {
        ShowMessage("WinSock v 1.1 not supported");
        api.WSACleanup();
        api.FreeLibrary();
        return -1;
    }
    std::string reason;
    const IcmpHandle handle = api.IcmpCreateFile(&reason);
    if (handle == 0 || handle == INVALID_HANDLE_VALUE) {
        ShowMessage(reason.empty() ? "Failed to create pIcmpFile"
                                   : "Failed to create pIcmpFile\n" + reason);
        api.WSACleanup();
        api.FreeLibrary();
        return -1;
    }
    // Stored last, so a nonzero handle implies that the library is loaded and WinSock started,
    // which PingCleanup relies on.
    icmpHandle = handle;
    return 0;
}

void PingCleanup() {
    // Returning here strands no ICMPv6 handle, because PingStart6 opens one only while icmpHandle
    // is set.
    if (icmpHandle == 0) {
        return;
    }
    IcmpApi& api = GetIcmpApi();
    // The handles are closed through the library, so they go before it is freed.
    api.IcmpCloseHandle(icmpHandle);
    icmpHandle = 0;
    if (icmp6Handle != 0) {
        api.IcmpCloseHandle(icmp6Handle);
        icmp6Handle = 0;
    }
    api.FreeLibrary();
    api.WSACleanup();
}

bool PingRunning() {
    return icmpHandle != 0;
}

bool PingStart6(std::string* reason) {
    if (icmpHandle == 0) {
        *reason = "the echo service does not run";
        return false;
    }
    if (icmp6Handle != 0) {
        return true;
    }
    const IcmpHandle handle = GetIcmpApi().Icmp6CreateFile(reason);
    // On failure icmp6Handle stays 0, so the next IPv6 request tries to open the service again.
    if (handle == 0 || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    icmp6Handle = handle;
    return true;
}

namespace {

// The socket of the service for `target`'s family, with its last sequence; null with *reason.
platform::EchoChannel* LentSocket(const platform::IpAddress& target, uint16_t** last,
                                  std::string* reason) {
    // The ICMPv6 service is started on demand here, while an IPv4 target depends on PingInit
    // having run.
    if (target.IsV6() && !PingStart6(reason)) {
        return nullptr;
    }
    platform::EchoChannel* socket =
        platform::LendEchoChannel(target.IsV6() ? icmp6Handle : icmpHandle, last);
    if (socket == nullptr) {
        *reason = "the echo service does not run";
    }
    return socket;
}

}  // namespace

// *channel is set only on success. The handle still belongs to this code, and PingCleanup closes
// it without looking for lent channels, so give the channel up first.
bool PingPathChannel(const platform::IpAddress& target, std::unique_ptr<ping::PathChannel>* channel,
                     std::string* reason) {
    uint16_t* last = nullptr;
    platform::EchoChannel* socket = LentSocket(target, &last, reason);
    if (socket == nullptr) {
        return false;
    }
    *channel = ping::BorrowPathChannel(*socket, target, last);
    return true;
}

bool PingMtuChannel(const platform::IpAddress& target, std::unique_ptr<ping::MtuChannel>* channel,
                    std::string* reason) {
    uint16_t* last = nullptr;
    platform::EchoChannel* socket = LentSocket(target, &last, reason);
    if (socket == nullptr) {
        return false;
    }
    *channel = ping::BorrowMtuChannel(*socket, target, last);
    return true;
}

int Ping(const char* address, unsigned int requestSize, ping::ProbeOutcome* outcome) {
    const IPAddr destination = GetIcmpApi().inet_addr(address != nullptr ? address : "");
    if (destination == INADDR_NONE_VALUE) {
        // Not an address: the try fails unlogged; the run says so once at its start.
        ping::ProbeOutcome local;
        ping::ProbeOutcome& out = outcome != nullptr ? *outcome : local;
        // Clears what an earlier try left in the caller's object; the defaults already say Local
        // with IP_GENERAL_FAILURE.
        out = ping::ProbeOutcome{};
        out.requestSize = std::min(requestSize, kRequestBufferSize);
        return -1;
    }
    return Ping(IpAddress::V4(destination), requestSize, outcome);
}

int Ping(const IpAddress& address, unsigned int requestSize, ping::ProbeOutcome* outcome) {
    // Larger requests are cut, not refused: 1500 is sent, and recorded in the outcome, as 1024.
    if (requestSize > kRequestBufferSize) {
        requestSize = kRequestBufferSize;
    }
    ping::ProbeOutcome local;
    ping::ProbeOutcome& out = outcome != nullptr ? *outcome : local;
    out = ping::ProbeOutcome{};
    out.requestSize = requestSize;
    unsigned char request[kRequestBufferSize];
    for (unsigned int i = 0; i < requestSize; ++i) {
        request[i] = static_cast<unsigned char>(rand() & 0xFF);
    }
    // Without a service ProbeEcho fails locally with IP_GENERAL_FAILURE, logged as any failed
    // send, so the log tells why the tries failed.
    out = ping::ProbeEcho(address.IsV6() ? icmp6Handle : icmpHandle, address, request, requestSize,
                          ping::ProbeOptions{});
    // Timeouts, ICMP errors and local failures all come back as -1; the outcome's kind tells them
    // apart.
    switch (out.kind) {
        case ping::OutcomeKind::Ok:
            return 0;
        case ping::OutcomeKind::Mismatch:
            LogOutcome(out);
            return -2;
        default:
            LogOutcome(out);
            return -1;
    }
}

int Ping(const char* address, unsigned int requestSize) {
    return Ping(address, requestSize, nullptr);
}
