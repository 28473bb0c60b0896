#pragma once

// The path mode: TTL-limited echo requests with payloads we chose to every hop between here and
// the target, each hop's answer judged byte for byte (its Time Exceeded quotes our request as
// it reached the hop), paced under each hop's rate limit, and the target's own echoes. Which
// answer is whose, and when a probe's time is up, the reply rules decide, as for every run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ping/PathOutcome.h"
#include "platform/EchoSocket.h"
#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"

namespace ping {

struct PathConfig {
    platform::IpAddress target;
    unsigned maxHops = 30;
    // Each hop's answers (over all flows) the run asks for; 0: until stopped (a face stops it
    // once its verdict is sure, or a signal does).
    unsigned answersPerHop = 20;
    uint32_t timeoutMs = 1000;
    uint32_t size = 56;  // payload bytes; clamped to what the hops quote
    double hopRate = 0;  // answers a second each hop is asked for at most; 0: as it allows
    unsigned flows = 1;  // 1 .. kMaxFlows
    // The run ends by then whatever it has: 0 takes 10 s plus 3 s for each answer a hop is asked
    // for (at Linux's default limit a router answers once a second), or no bound with
    // answersPerHop 0.
    uint32_t maxSeconds = 0;
};

constexpr unsigned kMaxFlows = 16;

// The sockets of a path run: one for each flow, each with an identifier of its own (and over
// IPv6 a flow label of its own).
class PathChannel {
  public:
    virtual ~PathChannel() = default;
    virtual int64_t NowUs() = 0;
    virtual unsigned Flows() const = 0;
    virtual uint16_t Identifier(unsigned flow) const = 0;
    // IPv6: the flow label a flow's requests carry, 0 where the kernel chooses it; and why the
    // flows could not have labels of their own, when they could not.
    virtual uint32_t FlowLabel(unsigned flow) const {
        static_cast<void>(flow);
        return 0;
    }
    virtual std::string FlowLabelProblem() const { return {}; }
    virtual platform::EchoSocketKind Kind() const = 0;
    // false with *status when the request did not leave.
    virtual bool Send(unsigned flow, uint8_t ttl, uint16_t sequence, const uint8_t* payload,
                      uint32_t size, int64_t* sentUs, uint32_t* status) = 0;
    // The next reply or error about our requests on any flow (its flow in *flow), or None once
    // deadlineUs passed with nothing queued.
    virtual platform::EchoEvent Receive(int64_t deadlineUs, unsigned* flow) = 0;
    // The sequence a flow's first probe carries, and what the run used up to (the next after
    // its last), for a channel whose socket others use too.
    virtual uint16_t FirstSequence(unsigned flow);
    virtual void Used(unsigned flow, uint16_t next) {
        static_cast<void>(flow);
        static_cast<void>(next);
    }
};

// The facility's echo sockets to `target`, one for each flow, in *channel; false with *reason
// (for the user) when they cannot be opened.
bool OpenPathChannel(platform::EchoSocketKind kind, const platform::IpAddress& target,
                     unsigned flows, std::unique_ptr<PathChannel>* channel, std::string* reason);
// One flow on a socket another owns (the window's facility): its sequences go on after
// *lastSequence, which is moved to the last of them at the end; damaged answers are taken only
// while the channel lives.
std::unique_ptr<PathChannel> BorrowPathChannel(platform::EchoChannel& socket,
                                               const platform::IpAddress& target,
                                               uint16_t* lastSequence);

// What a hop's pacing found by the end of the run.
struct HopPacingResult {
    unsigned hop = 0;
    unsigned flow = 0;
    uint64_t rateLimited = 0;
    uint64_t lost = 0;
    double limitPerSecond = 0;
};

struct PathResult {
    unsigned distance = 0;  // the target's hop; the last hop probed when it was not reached
    bool reached = false;
    uint32_t size = 0;     // the payload size the hops were asked with
    std::string sizeNote;  // why it is smaller than asked, when it is
    bool interrupted = false;
    std::vector<HopPacingResult> pacing;
};

struct PathHooks {
    // Every probe's outcome as it is decided, on the calling thread.
    std::function<void(const PathOutcome&)> outcome;
    // Now and then while the run goes on (a face redraws its table).
    std::function<void(const std::vector<HopPacingResult>&)> progress;
};

PathResult ExecutePathRun(const PathConfig& config, PathChannel& channel, const PathHooks& hooks,
                          const std::atomic<bool>& stop);

}  // namespace ping
