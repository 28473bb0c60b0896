#include "ping/Ping.h"

#include <cstdint>
#include <cstdlib>

#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"

using namespace platform;

namespace {
IcmpHandle icmpHandle = 0;

constexpr unsigned int kRequestBufferSize = 1024;
}  // namespace

int PingInit() {
    IcmpApi& api = GetIcmpApi();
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
    icmpHandle = handle;
    return 0;
}

void PingCleanup() {
    if (icmpHandle == 0) {
        return;
    }
    IcmpApi& api = GetIcmpApi();
    api.IcmpCloseHandle(icmpHandle);
    icmpHandle = 0;
    api.FreeLibrary();
    api.WSACleanup();
}

bool PingRunning() {
    return icmpHandle != 0;
}

int Ping(const char* address, unsigned int requestSize, engine::ProbeOutcome* outcome) {
    IcmpApi& api = GetIcmpApi();
    if (requestSize > kRequestBufferSize) {
        requestSize = kRequestBufferSize;
    }
    engine::ProbeOutcome local;
    engine::ProbeOutcome& out = outcome != nullptr ? *outcome : local;
    out = engine::ProbeOutcome{};
    out.requestSize = requestSize;
    const IPAddr destination = api.inet_addr(address != nullptr ? address : "");
    if (destination == INADDR_NONE_VALUE) {
        // Not an address: the try fails unlogged; the run says so once at its start.
        return -1;
    }
    unsigned char request[kRequestBufferSize];
    for (unsigned int i = 0; i < requestSize; ++i) {
        request[i] = static_cast<unsigned char>(rand() & 0xFF);
    }
    // Without a service ProbeEcho fails locally with IP_GENERAL_FAILURE, logged as any failed
    // send, so the log tells why the tries failed.
    out = engine::ProbeEcho(icmpHandle, IpAddress::V4(destination), request, requestSize,
                            engine::ProbeOptions{});
    switch (out.kind) {
        case engine::OutcomeKind::Ok:
            return 0;
        case engine::OutcomeKind::Mismatch:
            engine::LogOutcome(out);
            return -2;
        default:
            engine::LogOutcome(out);
            return -1;
    }
}

int Ping(const char* address, unsigned int requestSize) {
    return Ping(address, requestSize, nullptr);
}
