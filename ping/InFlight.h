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
#include "platform/IcmpApi.h"

namespace engine {

constexpr uint32_t kMaxWindow = 1024;

// What a channel hands the run: a reply or an ICMP error that passed the socket's own checks
// (our identifier, type; the checksum of an error), or None once the deadline passed.
// Sent: a request handed on with SendResult.confirmLater has left (status IP_SUCCESS, at
// receivedUs) or failed (status says why).
struct ChannelEvent {
    enum class Type : uint8_t { None, Reply, Error, Sent };
    Type type = Type::None;
    uint16_t sequence = 0;  // the reply's, or the one the error quotes
    uint16_t lane = 0;      // the socket it came in on; a reply counts only on its request's
    platform::IpAddress from;
    // Reply: the echoed payload; Error: the quoted request's payload bytes, as far as quoted.
    // Valid until the next call on the channel.
    const uint8_t* payload = nullptr;
    uint32_t payloadSize = 0;
    int64_t receivedUs = 0;   // steady clock, as NowUs
    uint32_t status = 0;      // Error, Sent: its IP_STATUS code
    bool checksumOk = true;   // Reply: see platform::EchoEvent
    int32_t quotedSize = -1;  // Error: the quoted request's payload size, -1 when not known
    uint32_t mtu = 0;         // Error: as platform::EchoEvent's
};

struct SendResult {
    bool sent = false;  // false: the request did not leave, status says why
    // The request leaves from another thread: sentUs is provisional, a Sent event follows
    // before any reply to it, and the payload must stay as it is until then.
    bool confirmLater = false;
    int64_t sentUs = 0;  // just before the request left
    uint32_t status = platform::IP_GENERAL_FAILURE;
    uint16_t lane = 0;
};

// One host's echo sockets (lanes), as the run needs them. Times are steady-clock microseconds.
class ProbeChannel {
  public:
    virtual ~ProbeChannel() = default;
    virtual int64_t NowUs() = 0;
    virtual SendResult Send(uint16_t sequence, const uint8_t* payload, uint32_t size) = 0;
    // The next event, or None once deadlineUs passed with nothing queued; never waits past it.
    virtual ChannelEvent Receive(int64_t deadlineUs) = 0;
    // The kind of socket opened (what the tool reports); Automatic for stand-ins.
    virtual platform::EchoSocketKind Kind() const { return platform::EchoSocketKind::Automatic; }
    // Whether a socket holds messages that Receive has not handed on yet and will soon (a
    // thread of the channel still reads them); false when Receive reads the sockets itself.
    virtual bool Unread() { return false; }
};

// A channel over `lanes` of the facility's echo sockets to `destination`, with the options' TTL
// and Don't-Fragment; nullptr with *reason (for the user) when no socket could be opened. With
// more than one lane each socket is served by a thread of its own, so the kernel's work per
// echo spreads over as many processors.
std::unique_ptr<ProbeChannel> OpenProbeChannel(platform::EchoSocketKind kind,
                                               const platform::IpAddress& destination,
                                               const ProbeOptions& options, unsigned lanes,
                                               std::string* reason);
// OpenProbeChannel's reasons when what the lanes need cannot be had, rather than a socket.
constexpr char kNoMemoryForSockets[] = "not enough memory for the sockets' buffers";
constexpr char kNoThreadForSocket[] = "cannot start a thread for a socket";
// The lanes for a window: one for a few probes in flight, up to four where processors allow.
unsigned LanesFor(uint32_t window);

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
    uint16_t firstSequence = 1;       // wire sequence of the first try, then one up per try
    // From ReservePayloadSlots for this window and maxPayload, taken by the run; null: the run
    // allocates its own.
    std::vector<uint8_t>* slots = nullptr;
};

// Runs on the calling thread. Outcomes reach hooks.outcome in try order (seq 1, 2, ...) with
// seq, sentAtUs and the round trip of that very probe, so the same statistics and log lines
// serve. A reply counts for a probe only while that probe is in flight and its reply arrived
// before its deadline; a reply after the deadline is late, a second reply a duplicate, both
// reported on the next outcome handed on. Once the count is sent, the error limit is reached
// or `stop` is set, nothing more is sent and the probes already out are waited for, so every
// request sent gets its verdict: errors may end above the limit by up to window - 1.
RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeChannel& channel,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop);

}  // namespace engine
