/*
 * Runs one path measurement on the calling thread. Discovery sends TTL-limited probes in rounds to
 * learn where the target answers and how much payload the hops quote; measuring then asks the hops
 * on several flows, as fast as their pacers let it. A probe takes a slot, is sent, and is
 * registered with the reply rules under the slot's number. The receive loop feeds those rules
 * events and the clock, and a verdict frees the slot and becomes an outcome for the pacer and the
 * caller's hook. Measuring relies on the distance and size discovery left, and a last drain
 * settles what is still out.
 */
#include "ping/PathRun.h"

#include <netinet/ip.h>
#include <netinet/ip6.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "ping/Flow.h"
#include "ping/HopPacer.h"
#include "ping/Payload.h"
#include "ping/Probe.h"
#include "platform/Random.h"
#include "platform/ReplyRules.h"

namespace ping {
namespace {

// A slot's index is also the probe number given to the rules, which comes back as v.probe. It is
// stored as uint16_t, so the count must fit 16 bits.
constexpr uint32_t kSlots = platform::ReplyRules::kMaxProbes;
constexpr uint32_t kSequences = platform::ReplyRules::kMaxSequences;
// TTLs discovery asks at once: a path is found in a few rounds, and no router is asked more
// than its burst.
constexpr unsigned kDiscoveryRound = 8;
// A TTL that stays silent is asked this often, and each attempt may wait a full timeout, so this
// also sets how long a silent round lasts.
constexpr unsigned kDiscoveryTries = 3;
// The TTL that reaches the target, for a path of `distance` hops.
uint8_t TargetTtl(unsigned distance) {
    // A target 12 hops away is asked with TTL 64, so a path that grows by a few hops meanwhile
    // still reaches it. At distance 65, 64 would fall short and 255 is used.
    return static_cast<uint8_t>(distance <= 64 ? 64 : 255);
}

// One hop asked on one flow. The flows to a hop share its pacer: a router's limit is one for
// everything it answers to this host, whatever the flow.
struct Lane {
    Lane(unsigned hop, unsigned flow, uint8_t ttl, bool target, HopPacer* pacer, uint64_t want)
        : hop(hop), flow(flow), ttl(ttl), target(target), pacer(pacer), want(want) {}
    unsigned hop = 0;
    unsigned flow = 0;
    uint8_t ttl = 0;
    bool target = false;
    HopPacer* pacer = nullptr;
    // Answers this lane is to collect; the largest uint64_t when the run has no answer goal.
    uint64_t want = 0;
    uint64_t answered = 0;
    // Counts failed sends too, so a flow that cannot send still gives up its turn in NextLane.
    uint64_t asked = 0;
    uint32_t inFlight = 0;
    // Lost probes count toward what was asked only once the pacer knows they were not its
    // limit's.
    bool Done() const {
        // With want 20, 17 answers and 3 losses finish the lane once the pacer is steady; until
        // then it takes 20 answers.
        return answered >= want ||
               (pacer->Steady() && answered + pacer->Lost(static_cast<int>(flow)) >= want);
    }
};

// What Send must remember about a probe until Decide gets its verdict. The entry is overwritten
// when the slot is taken again.
struct Slot {
    int lane = -1;  // -1: discovery
    // The pacer's own number for the probe, from HopPacer::Sent; left at 0 and unused for
    // discovery.
    uint32_t pacerProbe = 0;
    unsigned ttl = 0;
    unsigned flow = 0;
    int64_t sentUs = 0;
    uint32_t size = 0;
};

// The state of a single run. It keeps references to the config, channel, hooks and stop flag, so
// they must outlive it, and Run is meant for one call, since nothing resets what discovery and the
// lanes gathered.
class PathRunner {
  public:
    PathRunner(const PathConfig& config, PathChannel& channel, const PathHooks& hooks,
               const std::atomic<bool>& stop)
        : config(config),
          channel(channel),
          hooks(hooks),
          stop(stop),
          flows(std::clamp(channel.Flows(), 1u, kMaxFlows)),
          v6(config.target.IsV6()),
          rules(Limits()),
          payloads(PayloadSpec{}),
          ring(size_t{kSlots} * SlotBytes()),
          slots(kSlots),
          startUs(channel.NowUs()) {
        // Pushed from the highest down, so the first probe takes slot 0. The list is a stack: the
        // slot freed last is reused first.
        for (uint32_t s = kSlots; s > 0; --s) {
            freeSlots.push_back(static_cast<uint16_t>(s - 1));
        }
        for (unsigned f = 0; f < flows; ++f) {
            // A checksum of its own for each flow; 0xFFFF is one no kernel writes.
            flowChecksum[f] = static_cast<uint16_t>(platform::SystemRandom32() % 0xFFFF);
            sequence[f] = channel.FirstSequence(f);
        }
        // Keeps a payload within its slot of the ring, whose stride comes from the same
        // MaxPayload.
        size = std::min(config.size, MaxPayload(config.target.Family()));
    }

    PathResult Run() {
        Discover();
        if (!Interrupted()) {
            Measure();
        }
        // Runs after an interruption as well, so probes already sent still get an outcome, and
        // before Used, Pacing and the result are settled.
        Drain();
        for (unsigned f = 0; f < flows; ++f) {
            channel.Used(f, sequence[f]);
        }
        result.size = size;
        result.interrupted = Interrupted();
        result.pacing = Pacing();
        return result;
    }

  private:
    platform::ReplyRules::Limits Limits() const {
        platform::ReplyRules::Limits l;
        l.sockets = std::clamp(channel.Flows(), 1u, kMaxFlows);
        l.sequences = kSequences;
        l.probes = kSlots;
        // Widened before the multiplication, which could overflow 32 bits for timeouts above about
        // 4.29 million ms.
        l.timeoutUs = int64_t{config.timeoutMs} * 1000;
        l.destination = config.target;
        return l;
    }
    // Rounds to a multiple of 8 above the largest payload: 100 gives 104, and so does 96.
    uint32_t SlotBytes() const { return (MaxPayload(config.target.Family()) + 8) & ~7u; }
    // The ring is never resized, so this pointer holds for the whole run, and the bytes stay as
    // sent while the slot is taken.
    uint8_t* SlotData(uint16_t slot) { return ring.data() + size_t{slot} * SlotBytes(); }
    // Relaxed is enough: the flag is merely polled and publishes no other data.
    bool Interrupted() const { return stop.load(std::memory_order_relaxed); }
    uint32_t HeaderBytes() const { return v6 ? 40 : 20; }

    // A probe leaves with `ttl` on `flow`; false when no slot is free or it did not leave (its
    // outcome is then given).
    bool Send(int lane, unsigned flow, unsigned ttl, bool target, uint32_t* pacerProbe) {
        // Nothing has been used up yet, neither a sequence nor a pacer probe, so the caller can
        // simply try again later.
        if (freeSlots.empty()) {
            return false;
        }
        // Only looked at here and popped once the probe has left, so a failed send needs no slot
        // given back.
        const uint16_t slot = freeSlots.back();
        uint8_t* data = SlotData(slot);
        payloads.Fill(data, size);
        const uint16_t seq = sequence[flow]++;
        // Comes after Fill and the choice of sequence, since both enter the ICMP checksum, and
        // before the send, so the bytes judged later are the ones that left. Routers may choose
        // among equal paths by that checksum; a fixed one keeps a flow on its path.
        if (size >= kFlowWordBytes) {
            CompensateFlow(channel.Identifier(flow), seq, data, size, flowChecksum[flow], v6);
        }
        int64_t sentUs = 0;
        uint32_t status = platform::IP_GENERAL_FAILURE;
        const bool sent =
            channel.Send(flow, static_cast<uint8_t>(ttl), seq, data, size, &sentUs, &status);
        // The pacer is told of a failed send too, because Report closes the probe with the number
        // returned here.
        if (lane >= 0) {
            Lane& l = lanes[static_cast<size_t>(lane)];
            *pacerProbe = l.pacer->Sent(sentUs != 0 ? sentUs : channel.NowUs(), flow);
            ++l.asked;
        }
        // The sequence is spent although nothing left, so the rules are told to skip it. The error
        // is reported at once and the result is true: the probe is dealt with.
        if (!sent) {
            rules.Skipped(flow, seq);
            PathOutcome o = Outcome(lane, flow, ttl, target, sentUs);
            o.kind = PathOutcome::Kind::Error;
            o.status = status;
            Report(o, lane, *pacerProbe, false);
            return true;
        }
        freeSlots.pop_back();
        slots[slot] = {lane, lane >= 0 ? *pacerProbe : 0, ttl, flow, sentUs, size};
        rules.Sent(slot, 0, flow, seq, sentUs, data, size, static_cast<uint8_t>(ttl));
        if (lane >= 0) {
            ++lanes[static_cast<size_t>(lane)].inFlight;
        }
        return true;
    }

    PathOutcome Outcome(int lane, unsigned flow, unsigned ttl, bool target, int64_t sentUs) const {
        PathOutcome o;
        // A target lane leaves with TTL 64 or 255, so its hop comes from the lane; for discovery
        // the TTL is the hop.
        o.hop = lane >= 0 ? lanes[static_cast<size_t>(lane)].hop : ttl;
        o.flow = flow;
        o.target = target;
        o.size = size;
        o.sentAtUs = sentUs - startUs;
        return o;
    }

    // A verdict of the rules made a path outcome, handed on, and its lane's pacer told.
    void Decide(const platform::ReplyVerdict& v, const platform::EchoEvent* event) {
        // Copied because the slot is given back on the next line. No Send can run before this
        // returns, so the payload in the ring is still intact for the comparison.
        const Slot s = slots[v.probe];
        freeSlots.push_back(v.probe);
        const bool toTarget = s.lane >= 0 ? lanes[static_cast<size_t>(s.lane)].target : false;
        PathOutcome o = Outcome(s.lane, s.flow, s.ttl, toTarget, s.sentUs);
        o.from = v.from;
        switch (v.kind) {
            case platform::ReplyVerdict::Kind::Echo: {
                o.kind = PathOutcome::Kind::Answer;
                // Discovery sends without knowing which TTL reaches the target; this mark is how
                // Discover finds the distance.
                o.target = true;
                o.roundTripUs = std::max<int64_t>(0, v.atUs - s.sentUs);
                ProbeOutcome judged;
                JudgeEcho(v.sent, v.size, v.payload, v.payloadSize, v.checksumOk, &judged);
                o.checksumOk = v.checksumOk;
                o.differing = std::move(judged.differing);
                o.sizeDiffers = v.payloadSize != v.size;
                o.comparable = std::min(v.payloadSize, v.size);
                // IP header, 8 bytes of ICMP header and the payload: an echo of 56 bytes over IPv4
                // counts as 84.
                o.quoteBytes = HeaderBytes() + 8 + v.payloadSize;
                break;
            }
            case platform::ReplyVerdict::Kind::Error:
                o.roundTripUs = std::max<int64_t>(0, v.atUs - s.sentUs);
                o.status = v.status;
                // A TTL that ran out on the way is what a hop is expected to send, so it is an
                // answer; unreachables and locally raised errors are not.
                if (v.status == platform::IP_TTL_EXPIRED_TRANSIT && !v.local) {
                    o.kind = PathOutcome::Kind::Answer;
                    o.checksumOk = v.checksumOk;
                    o.differing = v.quoted;
                    // A router that quotes just the IPv4 header and 8 bytes gives 0 here, so
                    // comparable is 0 and quoteBytes 28.
                    const uint32_t quoted = event != nullptr ? event->payloadSize : 0;
                    o.comparable = std::min(quoted, s.size);
                    o.quoteBytes = HeaderBytes() + 8 + quoted;
                } else {
                    o.kind = PathOutcome::Kind::Error;
                }
                break;
            case platform::ReplyVerdict::Kind::Timeout:
                o.kind = PathOutcome::Kind::Unanswered;
                break;
        }
        if (s.lane >= 0) {
            --lanes[static_cast<size_t>(s.lane)].inFlight;
        }
        Report(o, s.lane, s.pacerProbe, true);
    }

    // Discovery's outcomes are set aside for Discover to sort. For a lane, an error tells the
    // pacer the probe was not lost, yet it does not raise the lane's answers.
    void Report(const PathOutcome& o, int lane, uint32_t pacerProbe, bool counted) {
        if (lane < 0) {
            discovered.push_back(o);
            return;
        }
        Lane& l = lanes[static_cast<size_t>(lane)];
        if (o.kind == PathOutcome::Kind::Unanswered) {
            l.pacer->Unanswered(pacerProbe);
        } else {
            l.pacer->Answered(pacerProbe);
            l.answered += o.kind == PathOutcome::Kind::Answer ? 1 : 0;
        }
        static_cast<void>(counted);
        if (hooks.outcome) {
            hooks.outcome(o);
        }
    }

    // Reads and expires until untilUs (or, `settled`, until nothing is in flight): every event
    // the rules decide goes on.
    void Pump(int64_t untilUs, bool settled = false) {
        // Deadlines are handled before the settled check, so a last timeout can end the wait.
        // Passing untilUs ends the loop only when Receive brings nothing, so replies already
        // queued are still read. The stop flag is not looked at here; callers bound the wait.
        for (;;) {
            platform::ReplyVerdict v;
            const int64_t now = channel.NowUs();
            while (rules.Expire(now, &v)) {
                Decide(v, nullptr);
            }
            if (settled && rules.InFlight() == 0) {
                return;
            }
            // Wakes for the oldest deadline as well, so a timeout is decided when due and not at
            // the end of the wait.
            int64_t wait = untilUs;
            if (rules.InFlight() > 0) {
                wait = std::min(wait, rules.OldestDeadline());
            }
            unsigned flow = 0;
            const platform::EchoEvent e = channel.Receive(std::max(wait, now), &flow);
            if (e.type == platform::EchoEvent::Type::None) {
                if (channel.NowUs() >= untilUs) {
                    return;
                }
                continue;
            }
            platform::EchoEvent mine = e;
            // The rules know sockets by number, and a flow's number is its socket's: Limits allows
            // as many sockets as there are flows.
            mine.socket = static_cast<uint16_t>(flow);
            if (rules.Judge(mine, &v)) {
                Decide(v, &mine);
            }
        }
    }

    // As traceroute does: TTLs in rounds until the target answers, each once and then again.
    void Discover() {
        std::map<unsigned, bool> echoAt;
        unsigned distance = 0;
        for (unsigned first = 1; first <= config.maxHops && distance == 0 && !Interrupted();
             first += kDiscoveryRound) {
            // With maxHops 30 the rounds are 1-8, 9-16, 17-24 and 25-30.
            const unsigned last = std::min(config.maxHops, first + kDiscoveryRound - 1);
            // Again for the TTLs that got no answer below the target's: a lost probe must not
            // make the path look longer, nor a hop silent.
            const auto unanswered = [&] {
                for (unsigned ttl = first; ttl <= last && (distance == 0 || ttl < distance);
                     ++ttl) {
                    if (hopAddress.count(ttl) == 0) {
                        return true;
                    }
                }
                return false;
            };
            for (unsigned attempt = 0; attempt < kDiscoveryTries && unanswered(); ++attempt) {
                discovered.clear();
                for (unsigned ttl = first; ttl <= last && (distance == 0 || ttl < distance);
                     ++ttl) {
                    if (hopAddress.count(ttl) == 0) {
                        uint32_t unused = 0;
                        Send(-1, 0, ttl, false, &unused);
                    }
                }
                // The clock is read after the sends and 1 ms is added, so the last probe's
                // deadline falls inside the wait. Settled ends it early once the whole round is
                // decided.
                Pump(channel.NowUs() + int64_t{config.timeoutMs} * 1000 + 1000, true);
                for (const PathOutcome& o : discovered) {
                    // An error leaves the TTL out of hopAddress, so the next attempt asks it
                    // again.
                    if (o.kind != PathOutcome::Kind::Answer) {
                        continue;
                    }
                    answersFound.push_back(o);
                    hopAddress[o.hop] = o.from;
                    // TTLs beyond the target also bring its echo: with the target at 5, probes 5
                    // to 8 all echo, and the lowest is the distance.
                    if (o.target && (distance == 0 || o.hop < distance)) {
                        distance = o.hop;
                    }
                    // A hop that quotes no payload at all is passed over; it would otherwise
                    // shrink the size to 0.
                    if (!o.target && o.comparable < size && o.comparable > 0) {
                        quoteLimit = std::min(quoteLimit, o.comparable);
                        quoteHop = std::min(quoteHop, o.hop);
                        quoteBytes = o.quoteBytes;
                    }
                }
            }
        }
        result.reached = distance != 0;
        // When the target stayed silent, hops up to maxHops are measured and none is treated as
        // the target.
        result.distance = distance != 0 ? distance : config.maxHops;
        if (quoteLimit < size) {
            result.sizeNote = "payload clamped to " + std::to_string(quoteLimit) + " bytes: hop " +
                              std::to_string(quoteHop) + " quotes " + std::to_string(quoteBytes) +
                              " bytes of the request";
            size = quoteLimit;
        }
    }

    // Builds the lanes, credits discovery's answers, then loops: at most one probe for each hop in
    // a pass, then Pump until something is due. It ends when every lane is done, time is up or the
    // run is stopped; probes still out are left to Drain.
    void Measure() {
        const unsigned hops = result.distance;
        // Rounded up, so the hop gets at least what was asked: 20 answers over 3 flows are 7 each,
        // 21 in all.
        const uint64_t perFlow = config.answersPerHop == 0
                                     ? std::numeric_limits<uint64_t>::max()
                                     : (config.answersPerHop + flows - 1) / flows;
        for (unsigned hop = 1; hop <= hops; ++hop) {
            const bool target = result.reached && hop == hops;
            // Lanes keep a raw pointer to the pacer; holding it by unique_ptr keeps that address
            // valid while the vector grows.
            pacers.push_back(std::make_unique<HopPacer>(config.hopRate));
            for (unsigned f = 0; f < flows; ++f) {
                lanes.emplace_back(hop, f, target ? TargetTtl(hops) : static_cast<uint8_t>(hop),
                                   target, pacers.back().get(), std::max<uint64_t>(1, perFlow));
            }
        }
        // What discovery got counts: a router's answers are few at its limit.
        for (const PathOutcome& o : answersFound) {
            // Drops echoes from TTLs past the target, such as 6 to 8 for a target at 5.
            if (o.hop > hops || (o.target && o.hop != hops)) {
                continue;
            }
            for (Lane& l : lanes) {
                // Discovery sent on flow 0, so that lane gets the credit.
                if (l.hop == o.hop && l.flow == 0) {
                    ++l.answered;
                    if (hooks.outcome) {
                        hooks.outcome(o);
                    }
                }
            }
        }
        // An even share of the slots, but never less than a burst. With many lanes the shares can
        // add up to more than kSlots; Send then finds no free slot and the hop is retried.
        const uint32_t perLane =
            std::max<uint32_t>(HopPacer::kBurstProbes,
                               kSlots / static_cast<uint32_t>(std::max<size_t>(1, lanes.size())));
        // 20 answers give 70 seconds. The unbounded case, 2^40 seconds, still fits int64_t as
        // microseconds.
        const int64_t seconds = config.maxSeconds != 0      ? int64_t{config.maxSeconds}
                                : config.answersPerHop != 0 ? 10 + 3 * int64_t{config.answersPerHop}
                                                            : int64_t{1} << 40;
        const int64_t endUs = channel.NowUs() + seconds * 1000000;
        int64_t progressUs = 0;
        while (!Interrupted()) {
            const int64_t now = channel.NowUs();
            if (now >= endUs) {
                break;
            }
            int64_t nextDue = std::numeric_limits<int64_t>::max();
            bool open = false;
            for (size_t hop = 0; hop < pacers.size(); ++hop) {
                bool hopOpen = false;
                const int i = NextLane(hop, perLane, &hopOpen);
                open = open || hopOpen;
                HopPacer& pacer = *pacers[hop];
                // A hop skipped here sets no due time; the 50 ms cap on Pump below brings it up
                // again.
                if (!hopOpen || pacer.Waiting() || i < 0) {
                    continue;
                }
                if (pacer.DueUs() <= now) {
                    const Lane& l = lanes[static_cast<size_t>(i)];
                    uint32_t probe = 0;
                    if (!Send(i, l.flow, l.ttl, l.target, &probe)) {
                        nextDue = std::min(nextDue, now + 1000);
                        continue;
                    }
                }
                nextDue = std::min(nextDue, pacer.DueUs());
            }
            if (!open) {
                break;
            }
            if (hooks.progress && now >= progressUs) {
                progressUs = now + 250000;
                hooks.progress(Pacing());
            }
            // The 50 ms cap also bounds how long a stop request goes unnoticed while measuring.
            Pump(std::min({nextDue, endUs, now + 50000}));
        }
    }

    // The lane of hop `hop` (from 0) whose turn it is: of those not done, the one asked least
    // with room in flight; -1 when none has room. *open: any of them is not done.
    int NextLane(size_t hop, uint32_t perLane, bool* open) const {
        // Relies on lanes being stored hop by hop: with 4 flows, hop 2 owns indexes 8 to 11. Ties
        // go to the lower flow. A lane without room still sets *open, so Measure waits for it
        // instead of ending.
        int best = -1;
        for (size_t i = hop * flows; i < (hop + 1) * flows && i < lanes.size(); ++i) {
            const Lane& l = lanes[i];
            if (l.Done()) {
                continue;
            }
            *open = true;
            if (l.inFlight < perLane &&
                (best < 0 || l.asked < lanes[static_cast<size_t>(best)].asked)) {
                best = static_cast<int>(i);
            }
        }
        return best;
    }

    // What is still out gets its verdict.
    void Drain() {
        // The extra millisecond puts the oldest deadline in the past by the time Pump ends; later
        // ones take another pass.
        while (rules.InFlight() > 0) {
            Pump(rules.OldestDeadline() + 1000);
        }
    }

    // One row for each lane; the flows of a hop share a pacer, so they show the same limit. Empty
    // if the run stopped before Measure made the lanes.
    std::vector<HopPacingResult> Pacing() const {
        std::vector<HopPacingResult> out;
        for (const Lane& l : lanes) {
            const int flow = static_cast<int>(l.flow);
            out.push_back({l.hop, l.flow, l.pacer->RateLimited(flow), l.pacer->Lost(flow),
                           l.pacer->LimitPerSecond()});
        }
        return out;
    }

    const PathConfig& config;
    PathChannel& channel;
    const PathHooks& hooks;
    const std::atomic<bool>& stop;
    const unsigned flows;
    const bool v6;
    platform::ReplyRules rules;
    PayloadGenerator payloads;
    std::vector<uint8_t> ring;
    std::vector<Slot> slots;
    std::vector<uint16_t> freeSlots;
    std::vector<std::unique_ptr<HopPacer>> pacers;  // one for each hop, from hop 1
    std::vector<Lane> lanes;                        // hop by hop, each hop's flows in order
    std::vector<PathOutcome> discovered;
    std::vector<PathOutcome> answersFound;  // discovery's, which count for their hops
    // By TTL; having an entry means the TTL has answered and is not asked again.
    std::map<unsigned, platform::IpAddress> hopAddress;
    uint16_t flowChecksum[kMaxFlows] = {};
    uint16_t sequence[kMaxFlows] = {};
    uint32_t size = 0;
    uint32_t quoteLimit = std::numeric_limits<uint32_t>::max();
    unsigned quoteHop = std::numeric_limits<unsigned>::max();
    uint32_t quoteBytes = 0;
    const int64_t startUs;
    PathResult result;
};

}  // namespace

// Starts at a random point of the 16-bit range; Send's counter wraps from 65535 to 0.
uint16_t PathChannel::FirstSequence(unsigned flow) {
    static_cast<void>(flow);
    return static_cast<uint16_t>(platform::SystemRandom32());
}

// Blocks until the run is over, and the hooks are called from inside it.
PathResult ExecutePathRun(const PathConfig& config, PathChannel& channel, const PathHooks& hooks,
                          const std::atomic<bool>& stop) {
    PathRunner runner(config, channel, hooks, stop);
    return runner.Run();
}

}  // namespace ping
