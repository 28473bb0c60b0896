#include "ping/Ping.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"

using namespace platform;

namespace {
IcmpHandle icmpHandle = 0;

constexpr unsigned int kRequestBufferSize = 1024;
constexpr uint32_t kReplyBufferSize = 2048;
constexpr uint32_t kTimeoutMs = 1000;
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

int Ping(const char* address, unsigned int requestSize) {
    IcmpApi& api = GetIcmpApi();
    const IPAddr destination = api.inet_addr(address != nullptr ? address : "");
    if (destination == INADDR_NONE_VALUE) {
        return -1;
    }
    // No service, nothing to send with: the try fails without touching the network.
    if (icmpHandle == 0) {
        return -1;
    }
    if (requestSize > kRequestBufferSize) {
        requestSize = kRequestBufferSize;
    }
    unsigned char request[kRequestBufferSize];
    for (unsigned int i = 0; i < requestSize; ++i) {
        request[i] = static_cast<unsigned char>(rand() & 0xFF);
    }
    alignas(ICMP_ECHO_REPLY) unsigned char reply[kReplyBufferSize];
    std::memset(reply, 0, sizeof(ICMP_ECHO_REPLY));
    IP_OPTION_INFORMATION options{255, 0, 0, 0, nullptr};

    const uint32_t stored =
        api.IcmpSendEcho(icmpHandle, destination, request, static_cast<uint16_t>(requestSize),
                         &options, reply, kReplyBufferSize, kTimeoutMs);
    ICMP_ECHO_REPLY record;
    std::memcpy(&record, reply, sizeof record);
    if (stored != 0) {
        // Believe the record's data only as far as it lies inside the reply area; addresses are
        // compared as numbers, since a stray pointer cannot be ordered against the area.
        const auto at = reinterpret_cast<uintptr_t>(record.Data);
        const auto begin = reinterpret_cast<uintptr_t>(reply);
        const bool inside = at >= begin && at - begin <= kReplyBufferSize &&
                            record.DataSize <= kReplyBufferSize - (at - begin);
        const bool same =
            record.DataSize == requestSize &&
            (requestSize == 0 || (inside && std::memcmp(record.Data, request, requestSize) == 0));
        if (!same) {
            CLog::Instance()->Print("PING error: echoed data mismatch\n");
            return -2;
        }
        return 0;
    }
    CLog::Instance()->Print("PING Error: icmpEcho.Status=%ld (requestSize = %u)\n",
                            static_cast<long>(record.Status), requestSize);
    return -1;
}
