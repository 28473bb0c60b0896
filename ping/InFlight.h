#pragma once

// The run with many echoes in flight: up to `window` probes out at once, each with its own
// sequence number, payload, deadline and verdict, so the round trip no longer bounds the pace.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ping/Payload.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/EchoClassify.h"
#include "platform/IcmpApi.h"

namespace ping {

constexpr uint32_t kMaxWindow = 1024;

// What a channel hands the run: a reply or an ICMP error that passed the socket's own checks
// (our identifier, type; the checksum of an error), with the socket it came in on (a reply
// counts only on its request's), or None once the deadline passed. Payload bytes are valid
// until the next call on the channel.
using ChannelEvent = platform::EchoEvent;

struct SendResult {
    bool sent = false;   // false: the request did not leave, status says why
    int64_t sentUs = 0;  // just before the request left
    uint32_t status = platform::IP_GENERAL_FAILURE;
};

struct SendRequest {
    uint16_t sequence = 0;
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
};

// The echo sockets of one lane, used by one thread. Times are steady-clock microseconds. The
// run keeps Sockets() sockets busy in turn; each is replaced (Reopen: a new identifier) before
// its sequence numbers could be used again, so an (identifier, sequence) pair names one request.
class ProbeChannel {
  public:
    virtual ~ProbeChannel() = default;
    virtual int64_t NowUs() = 0;
    virtual unsigned Sockets() const { return 1; }
    virtual SendResult Send(unsigned socket, uint16_t sequence, const uint8_t* payload,
                            uint32_t size) = 0;
    // The `n` requests in order, each with its result; a channel may send them in fewer system
    // calls.
    virtual void SendBatch(unsigned socket, const SendRequest* requests, unsigned n,
                           SendResult* results) {
        for (unsigned i = 0; i < n; ++i) {
            results[i] = Send(socket, requests[i].sequence, requests[i].payload, requests[i].size);
        }
    }
    // The next event on any socket, or None once deadlineUs passed with nothing queued (every
    // socket was looked at and found empty); never waits past it.
    virtual ChannelEvent Receive(int64_t deadlineUs) = 0;
    // The next event already queued on `socket` (or read ahead on any), without waiting and
    // without a look at the other sockets: None says only that nothing more is known to be
    // there, not that every socket is empty.
    virtual ChannelEvent ReceiveFrom(unsigned socket) {
        static_cast<void>(socket);
        return Receive(0);
    }
    // A fresh socket in place of `socket`: what comes for the old one is not read any more.
    // false when none could be opened.
    virtual bool Reopen(unsigned socket) = 0;
    // The identifier requests on `socket` carry.
    virtual uint16_t Identifier(unsigned socket) const { return static_cast<uint16_t>(socket); }
    // Done with `socket` until it is reopened: no reply to it could still be taken.
    virtual void Retire(unsigned socket) { static_cast<void>(socket); }
    // Bytes of replies that `socket` may have queued before the kernel drops one; 0: no bound.
    virtual uint64_t ReceiveRoom(unsigned socket) const {
        static_cast<void>(socket);
        return 0;
    }
    // What a reply of `size` payload bytes holds of this host's fragment reassembly memory while
    // its fragments come in (0: it comes whole), and how much of that memory the run's replies
    // may hold at once (0: no bound). Past it the host drops replies of ours it was given.
    virtual uint64_t ReassemblyCost(uint32_t size) const {
        static_cast<void>(size);
        return 0;
    }
    virtual uint64_t ReassemblyRoom() const { return 0; }
    // Replies the kernel dropped at these sockets since they opened, their queues being full.
    virtual uint64_t SocketDrops() { return 0; }
    // A descriptor that polls readable while any of the sockets has something queued, for a
    // caller that waits for many channels at once; -1: none.
    virtual int WaitFd() { return -1; }
    // The kind of socket opened (what the tool reports); Automatic for stand-ins.
    virtual platform::EchoSocketKind Kind() const { return platform::EchoSocketKind::Automatic; }
};

// The lanes of a run: each with sockets of its own, served by a thread of its own, so the
// kernel's work per echo spreads over as many processors.
struct ProbeLanes {
    std::vector<std::unique_ptr<ProbeChannel>> lanes;
    // Datagram sockets beside one raw watch for the damaged replies they never see: the raw
    // path's choice for two lanes or more where datagram sockets may be had.
    bool damageWatch = false;
    platform::EchoSocketKind Kind() const {
        return lanes.empty() ? platform::EchoSocketKind::Automatic : lanes.front()->Kind();
    }
};

// `lanes` lanes of the facility's echo sockets to `destination`, with the options' TTL and
// Don't-Fragment, and receive queues for `window` replies of `maxPayload` bytes where the
// process may have them, in *opened; false with *reason (for the user) when no socket could be
// opened.
bool OpenProbeLanes(platform::EchoSocketKind kind, const platform::IpAddress& destination,
                    const ProbeOptions& options, unsigned lanes, uint32_t window,
                    uint32_t maxPayload, std::unique_ptr<ProbeLanes>* opened, std::string* reason);
// OpenProbeLanes' reason when what the lanes need cannot be had, rather than a socket.
constexpr char kNoMemoryForSockets[] = "not enough memory for the sockets' buffers";
// Kept for the tool's advice: the lanes' threads start with the run, and the run does with the
// lanes whose threads it could start (at least the one on its own thread).
constexpr char kNoThreadForSocket[] = "cannot start a thread for a socket";
// The lanes for a window: one for every 8 in flight, up to the processors this process may run
// on but one (the run's own thread).
unsigned LanesFor(uint32_t window);
// The most sockets `lanes` lanes have open at once.
unsigned SocketsFor(unsigned lanes);

// The bytes a run keeps for its payloads in flight: a slot of up to `maxPayload` bytes for each
// of `window` probes.
uint64_t PayloadSlotBytes(uint32_t window, uint32_t maxPayload);
// Takes that memory before the run, so that a window and size the memory cannot hold are told
// up front instead of ending the program mid-run. False when it cannot be had.
bool ReservePayloadSlots(uint32_t window, uint32_t maxPayload, std::vector<uint8_t>* slots);

struct InFlightConfig {
    // count, errorLimit and interval as in ExecuteRun, the interval now spacing the sends;
    // pause is not used (the window program keeps its one-in-flight run).
    RunConfig run;
    uint32_t window = 64;  // 1..kMaxWindow probes out at once
    double rate = 0;       // probes per second at most; 0: as fast as the window allows
    uint32_t timeoutMs = 1000;
    uint32_t maxPayload = 1023;       // the ring's slots hold this much; larger draws fail Local
    platform::IpAddress destination;  // replies from elsewhere are not ours
    uint16_t firstSequence = 1;       // each socket's first wire sequence, then one up per use
    // From ReservePayloadSlots for this window and maxPayload: given back as the lanes take
    // theirs; null: they just take theirs.
    std::vector<uint8_t>* slots = nullptr;
};

// Outcomes reach hooks.outcome in try order (seq 1, 2, ...) on the calling thread, with seq,
// sentAtUs and the round trip of that very probe, so the same statistics and log lines serve.
// Which probe a reply or an error belongs to, and when a probe times out, the reply rules
// decide (platform/ReplyRules.h): a reply after the deadline is late, a further reply a
// duplicate, both reported on the next outcome handed on; copies already queued as the last
// verdict is given ride on the count's last outcome. Results wait for the probes before them while
// sending goes on. Once the count is sent, the error limit is reached or `stop` is set, nothing
// more is sent and the probes already out are waited for, so every request sent gets its verdict:
// errors may end above the limit by up to window - 1. hooks.beforeTry is not called.
RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeLanes& lanes,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop);
// The same on one channel, all on the calling thread.
RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeChannel& channel,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop);

}  // namespace ping
