#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/IcmpApi.h"

// An echo facility without a network: each probe is answered as the test scripted it, and
// every call is counted. Install it with ScopedFakeIcmp.
class FakeIcmpApi : public platform::IcmpApi {
  public:
    // OutsideArea: the right bytes, but the record points outside the reply area.
    enum class Answer { Echo, Corrupt, Short, Long, NoReply, OutsideArea };

    // Start-up steps that fail when set.
    bool failLoad = false;
    bool failResolve = false;
    bool failStartup = false;
    uint16_t grantedVersion = 0x0101;
    bool failCreate = false;
    std::string createFailureReason = "Operation not permitted";

    // Answers for the next probes, oldest first; when empty, defaultAnswer.
    std::deque<Answer> answers;
    Answer defaultAnswer = Answer::Echo;
    uint32_t noReplyStatus = platform::IP_REQ_TIMED_OUT;
    // Called inside each echo, e.g. to press Stop while the probe runs.
    std::function<void()> onEcho;

    int frees = 0, cleanups = 0, closes = 0, echoes = 0;
    std::vector<uint16_t> sentSizes;
    uint8_t lastTtl = 0;
    uint8_t lastFlags = 0;
    uint32_t lastTimeoutMs = 0;
    platform::IPAddr lastDestination = 0;

    bool LoadLibrary() override;
    bool ResolveEntryPoints() override;
    void FreeLibrary() override;
    int WSAStartup(uint16_t requested, uint16_t* granted) override;
    void WSACleanup() override;
    platform::IPAddr inet_addr(const char* text) override;
    platform::IcmpHandle IcmpCreateFile(std::string* reason) override;
    void IcmpCloseHandle(platform::IcmpHandle handle) override;
    uint32_t IcmpSendEcho(platform::IcmpHandle handle, platform::IPAddr destination,
                          const void* requestData, uint16_t requestSize,
                          const platform::IP_OPTION_INFORMATION* options, void* replyBuffer,
                          uint32_t replySize, uint32_t timeoutMs) override;
};

class ScopedFakeIcmp {
  public:
    explicit ScopedFakeIcmp(FakeIcmpApi& fake) { platform::SetIcmpApi(&fake); }
    ~ScopedFakeIcmp() { platform::SetIcmpApi(nullptr); }
};
