/*
 * Plays the ICMP calls from a script: set-up steps succeed unless their flag is set, and release
 * steps only count, so a test can compare the totals. An echo records its request, runs the
 * callback, then takes the front queued answer or the default and writes the reply into the
 * caller's buffer. Nothing is sent.
 */
#include "support/FakeIcmpApi.h"

#include <arpa/inet.h>

#include <cstring>

using namespace platform;

bool FakeIcmpApi::LoadLibrary() {
    return !failLoad;
}

bool FakeIcmpApi::ResolveEntryPoints() {
    return !failResolve;
}

void FakeIcmpApi::FreeLibrary() {
    ++frees;
}

int FakeIcmpApi::WSAStartup(uint16_t, uint16_t* granted) {
    *granted = grantedVersion;
    return failStartup ? 10091 : 0;
}

void FakeIcmpApi::WSACleanup() {
    ++cleanups;
}

IPAddr FakeIcmpApi::inet_addr(const char* text) {
    return ::inet_addr(text);
}

IcmpHandle FakeIcmpApi::IcmpCreateFile(std::string* reason) {
    if (failCreate) {
        *reason = createFailureReason;
        return INVALID_HANDLE_VALUE;
    }
    return 42;
}

void FakeIcmpApi::IcmpCloseHandle(IcmpHandle) {
    ++closes;
}

uint32_t FakeIcmpApi::IcmpSendEcho(IcmpHandle, IPAddr destination, const void* requestData,
                                   uint16_t requestSize, const IP_OPTION_INFORMATION* options,
                                   void* replyBuffer, uint32_t replySize, uint32_t timeoutMs) {
    ++echoes;
    sentSizes.push_back(requestSize);
    lastTtl = options != nullptr ? options->Ttl : 0;
    lastFlags = options != nullptr ? options->Flags : 0;
    lastTimeoutMs = timeoutMs;
    lastDestination = destination;
    // Runs before the answer is chosen, so the callback can still change the script for this very
    // echo.
    if (onEcho) {
        onEcho();
    }
    Answer answer = defaultAnswer;
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    }
    auto* record = static_cast<ICMP_ECHO_REPLY*>(replyBuffer);
    std::memset(record, 0, sizeof *record);
    if (answer == Answer::NoReply) {
        record->Status = noReplyStatus;
        return 0;
    }
    auto* area = static_cast<uint8_t*>(replyBuffer) + sizeof(ICMP_ECHO_REPLY);
    const size_t capacity = replySize - sizeof(ICMP_ECHO_REPLY);
    size_t size = requestSize;
    if (answer == Answer::Short && size > 0) {
        --size;
    } else if (answer == Answer::Long) {
        ++size;
    }
    // Without room for the extra byte, a Long answer shrinks to what fits.
    size = std::min(size, capacity);
    std::memset(area, 0x5A, size);
    // Copies no more than the request holds: a Long answer to 64 bytes has 65, the last staying
    // 0x5A.
    std::memcpy(area, requestData, std::min<size_t>(size, requestSize));
    if (answer == Answer::Corrupt && size > 0) {
        // Flips one bit in the middle, byte 32 of 64, leaving the size right.
        area[size / 2] ^= 0x01;
    }
    record->Address = destination;
    record->Status = IP_SUCCESS;
    record->DataSize = static_cast<uint16_t>(size);
    record->Data = area;
    if (answer == Answer::OutsideArea) {
        static uint8_t elsewhere[1024];
        std::memcpy(elsewhere, requestData, requestSize);
        record->Data = elsewhere;
    }
    return 1;
}
