// The path run on a simulated chain of routers, in simulated time: each router answers a
// request whose TTL ends at it with a Time Exceeded quoting what reached it, at a rate limit of
// its own; links damage or lose a share of what crosses them, one way. The verdict must name
// the link and the direction the chain was given.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <random>

#include "ping/PathRun.h"
#include "stats/PathStats.h"

namespace {

using ping::PathOutcome;

// The four values are probabilities from 0 to 1, drawn anew for each packet that crosses. The test
// tables fill them by position, so {0, 0.3, 0, 0} damages three answers in ten on their way back
// and leaves requests alone.
struct Link {  // the link east of node k (node 0: the prober)
    double damageOut = 0, damageBack = 0, lossOut = 0, lossBack = 0;
};

// The token bucket belongs to the router and not to a flow, so all flows that expire here draw on
// the same tokens.
struct Router {
    // Send takes 28 from this for the headers, in unsigned arithmetic, so a value below 28 would
    // wrap. The default leaves 548 payload bytes, enough to quote the usual 200-byte payload
    // whole.
    uint32_t quoteBytes = 576;   // of our IP packet; 28: the minimum
    double rate = 0, burst = 0;  // its answers' token bucket; rate 0: no limit
    double tokens = 0;
    int64_t refilledUs = 0;
};

// Send settles a request's whole fate at once and queues the answer, if there is one, under its
// future arrival time. Only Receive moves the clock, so no test waits in real time, and the seed
// fixes the sequence of random draws.
class SimulatedChain final : public ping::PathChannel {
  public:
    SimulatedChain(unsigned routers, unsigned flows, uint32_t seed)
        : links(routers + 1), nodes(routers), flowCount(flows), random(seed) {
        for (Router& r : nodes) {
            r.tokens = r.burst;
        }
    }
    std::vector<Link> links;  // links[k] joins node k and node k + 1 (the target: routers + 1)
    std::vector<Router> nodes;
    uint64_t damagedOut = 0;
    // The flows the links' faults touch (none: all), as where flows take links of their own.
    std::vector<unsigned> faultyFlows;

    // Routers count from 1 here, as hops do. The bucket starts full, so the first `burst` answers
    // go out without waiting for a refill.
    void Limit(unsigned router, double rate, double burst) {
        nodes[router - 1].rate = rate;
        nodes[router - 1].burst = nodes[router - 1].tokens = burst;
    }

    int64_t NowUs() override { return now; }
    unsigned Flows() const override { return flowCount; }
    uint16_t Identifier(unsigned flow) const override { return static_cast<uint16_t>(100 + flow); }
    platform::EchoSocketKind Kind() const override { return platform::EchoSocketKind::Raw; }

    // Walks the request link by link until it is lost, expires at a router or reaches the target.
    // It returns true in every case, since a request that vanishes on the path was still sent; the
    // caller learns of a loss only by getting no answer.
    bool Send(unsigned flow, uint8_t ttl, uint16_t sequence, const uint8_t* payload, uint32_t size,
              int64_t* sentUs, uint32_t*) override {
        *sentUs = now;
        std::vector<uint8_t> bytes(payload, payload + size);
        const unsigned target = static_cast<unsigned>(nodes.size()) + 1;
        int64_t at = now;
        bool damaged = false;
        const bool faulty = faultyFlows.empty() || std::find(faultyFlows.begin(), faultyFlows.end(),
                                                             flow) != faultyFlows.end();
        for (unsigned node = 1; node <= target; ++node) {
            const Link& link = faulty ? links[node - 1] : Link{};
            // Each link takes 100 us each way: a request to hop 2 gets there after 200 us and its
            // answer is back 400 us after the send.
            at += 100;
            if (Chance(link.lossOut)) {
                return true;
            }
            if (Chance(link.damageOut) && !bytes.empty()) {
                // One bit flips in the middle byte, so a router's quote shows the damage only if
                // it reaches past half the payload. With 200 bytes that is offset 100.
                bytes[bytes.size() / 2] ^= 0x10;
                damaged = true;
                ++damagedOut;
            }
            if (node == target) {
                if (damaged) {
                    return true;  // its kernel drops a request whose checksum fails
                }
                Answer(flow, sequence, node, at, bytes, size, true);
                return true;
            }
            // The link's faults were applied before this check, so a quote shows the damage of
            // every link up to and including the one that leads to this router.
            if (ttl == node) {
                Router& r = nodes[node - 1];
                if (r.rate > 0) {
                    // Refills for the time since the last request that expired here, up to the
                    // burst. At rate 1, a gap of 500000 us adds half a token. The time stamp moves
                    // even when no answer follows, and the fraction stays in the bucket, so no
                    // span is counted twice. The first refill counts from time 0, but the cap
                    // keeps it from exceeding the burst.
                    r.tokens = std::min(r.burst, r.tokens + (at - r.refilledUs) * r.rate / 1e6);
                    r.refilledUs = at;
                    if (r.tokens < 1) {
                        return true;
                    }
                    r.tokens -= 1;
                }
                // A quoteBytes of 128 leaves 100 payload bytes and 28 leaves none. The full size
                // still goes to Answer, which reports it as the quoted size although the bytes are
                // cut.
                const uint32_t quoted = std::min<uint32_t>(size, r.quoteBytes - 28);
                bytes.resize(quoted);
                Answer(flow, sequence, node, at, bytes, size, false);
                return true;
            }
        }
        return true;
    }

    // Hands out the earliest answer due by the deadline and moves the clock to its arrival.
    // Otherwise the clock jumps to the deadline, and an empty event comes back with `flow` left
    // unwritten. The clock never runs backwards, even if the deadline has already passed.
    platform::EchoEvent Receive(int64_t deadlineUs, unsigned* flow) override {
        if (queue.empty() || queue.begin()->first > deadlineUs) {
            now = std::max(now, deadlineUs);
            return {};
        }
        auto it = queue.begin();
        now = std::max(now, it->first);
        // The payload pointer is set only after the move, into the bytes that `current` now owns.
        // It stays good until a later Receive delivers another answer, so a caller that needs the
        // bytes longer must copy them.
        current = std::move(it->second);
        queue.erase(it);
        *flow = current.flow;
        current.event.payload = current.bytes.data();
        return current.event;
    }

  private:
    struct Pending {
        platform::EchoEvent event;
        std::vector<uint8_t> bytes;
        unsigned flow = 0;
    };

    // A probability of zero draws nothing from the generator, so links without faults do not use
    // up random numbers.
    bool Chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(random) < p; }

    platform::IpAddress NodeAddress(unsigned node) const {
        in_addr a{};
        const std::string text = "198.18." + std::to_string(node) + ".1";
        inet_pton(AF_INET, text.c_str(), &a);
        return platform::IpAddress::V4(a.s_addr);
    }

    // Takes the answer back over the links from `node` to the prober, and queues it unless one of
    // them loses it. Damage on the way back only clears checksumOk and leaves the bytes as they
    // were, while damage on the way out changes the bytes under a good checksum. That difference
    // is what tells the two directions apart.
    void Answer(unsigned flow, uint16_t sequence, unsigned node, int64_t at,
                const std::vector<uint8_t>& bytes, uint32_t size, bool echo) {
        bool checksumOk = true;
        for (unsigned back = node; back >= 1; --back) {
            at += 100;
            const Link& link = links[back - 1];
            if (Chance(link.lossBack)) {
                return;
            }
            checksumOk = checksumOk && !Chance(link.damageBack);
        }
        Pending p;
        p.flow = flow;
        p.bytes = bytes;
        platform::EchoEvent& e = p.event;
        e.type = echo ? platform::EchoEvent::Type::Reply : platform::EchoEvent::Type::Error;
        e.sequence = sequence;
        e.from = echo ? Target() : NodeAddress(node);
        e.payloadSize = static_cast<uint32_t>(bytes.size());
        e.checksumOk = checksumOk;
        e.receivedUs = at;
        e.kernelStamp = true;
        if (!echo) {
            e.status = platform::IP_TTL_EXPIRED_TRANSIT;
            e.quotedSize = static_cast<int32_t>(size);
        }
        queue.emplace(at, std::move(p));
    }

  public:
    platform::IpAddress Target() const {
        return NodeAddress(static_cast<unsigned>(nodes.size()) + 1);
    }

  private:
    // Ordered by arrival time, so the answer of a near hop can overtake that of a farther hop
    // asked earlier. Answers due at the same time keep the order in which they were queued.
    std::multimap<int64_t, Pending> queue;
    Pending current;
    unsigned flowCount;
    std::mt19937 random;
    int64_t now = 1000000;
};

struct Result {
    ping::PathResult run;
    stats::PathVerdict verdict;
    std::vector<stats::HopFigures> hops;
};

// Outcomes reach the statistics while the run goes on, but the pacing results exist only once it
// has ended. They must be set before Verdict and Hops are read, because a router that holds back
// an answer and a link that loses one both look like silence.
Result RunPath(SimulatedChain& chain, unsigned answers, uint32_t size = 200) {
    ping::PathConfig config;
    config.target = chain.Target();
    config.answersPerHop = answers;
    config.size = size;
    config.flows = chain.Flows();
    stats::PathStats stats(chain.Flows());
    ping::PathHooks hooks;
    hooks.outcome = [&](const PathOutcome& o) { stats.Add(o); };
    const std::atomic<bool> stop{false};
    Result r;
    r.run = ping::ExecutePathRun(config, chain, hooks, stop);
    for (const ping::HopPacingResult& p : r.run.pacing) {
        stats.SetPacing(p.hop, p.flow, {p.rateLimited, p.lost, p.limitPerSecond});
    }
    r.verdict = stats.Verdict();
    r.hops = stats.Hops();
    return r;
}

// Three routers put the target at distance 4. The hop list counts from 0, so hops[1] is hop 2 and
// hops[3] the target.
TEST(PathRun, FindsTheTargetAndAsksEveryHop) {
    SimulatedChain chain(3, 1, 1);
    const Result r = RunPath(chain, 30);
    ASSERT_TRUE(r.run.reached);
    EXPECT_EQ(r.run.distance, 4u);
    ASSERT_EQ(r.hops.size(), 4u);
    for (const stats::HopFigures& h : r.hops) {
        EXPECT_GE(h.counts.answered, 30u) << "hop " << h.counts.hop;
        EXPECT_EQ(h.counts.forwardDamage + h.counts.returnDamage, 0u);
    }
    EXPECT_EQ(r.hops[1].counts.address, "198.18.2.1");
    EXPECT_TRUE(r.hops[3].counts.target);
    EXPECT_EQ(r.verdict.kind, stats::PathVerdictKind::Clean) << r.verdict.text;
}

TEST(PathRun, NamesTheLinkAndTheWay) {
    struct Case {
        const char* name;
        // Link 0 leads from the prober to hop 1, so a fault there is expected as after hop 0 and
        // before hop 1.
        unsigned link;  // links[link]: between hop `link` and hop `link + 1`
        Link fault;
        stats::PathVerdictKind kind;
    };
    const std::vector<Case> cases = {
        {"requests damaged on the link after hop 1",
         1,
         {0.2, 0, 0, 0},
         stats::PathVerdictKind::ForwardDamage},
        {"answers damaged on their way back over the link after hop 2",
         2,
         {0, 0.3, 0, 0},
         stats::PathVerdictKind::ReturnDamage},
        {"requests lost on the link after hop 2", 2, {0, 0, 0.3, 0}, stats::PathVerdictKind::Loss},
        {"requests damaged before the first hop",
         0,
         {0.2, 0, 0, 0},
         stats::PathVerdictKind::ForwardDamage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedChain chain(3, 1, 5);
        chain.links[c.link] = c.fault;
        const Result r = RunPath(chain, 150);
        EXPECT_EQ(r.verdict.kind, c.kind) << r.verdict.text;
        EXPECT_EQ(r.verdict.afterHop, static_cast<int>(c.link)) << r.verdict.text;
        EXPECT_EQ(r.verdict.beforeHop, static_cast<int>(c.link) + 1) << r.verdict.text;
        EXPECT_TRUE(r.verdict.Sure()) << r.verdict.text;
    }
}

// A router at Linux's limit answers once a second after its burst: that is not loss, also when
// several flows ask it (its limit is one for all of them).
TEST(PathRun, ARateLimitIsNotLoss) {
    // The 20 answers are wanted of the hop and not of each flow: 6 from the burst and 14 at one a
    // second take about 14 s. Were they wanted of each of four flows, 80 answers would take about
    // 74 s and break the 30 s bound below.
    for (const unsigned flows : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(flows) + " flows");
        SimulatedChain chain(3, flows, 2);
        chain.Limit(2, 1.0, 6);
        const int64_t startUs = chain.NowUs();
        const Result r = RunPath(chain, 20);
        EXPECT_EQ(r.verdict.kind, stats::PathVerdictKind::Clean) << r.verdict.text;
        EXPECT_GT(r.hops[1].counts.rateLimited, 0u);
        EXPECT_EQ(r.hops[1].counts.lost, 0u);
        EXPECT_NEAR(r.hops[1].limitPerSecond, 1.0, 0.25);
        EXPECT_GE(r.hops[1].counts.answered, 20u);
        // 20 answers at the limit, however many flows share them: the burst, then one a second.
        EXPECT_LE(chain.NowUs() - startUs, 30 * 1000000LL);
    }
}

// Hop 1 quotes intact payloads and hop 4 damaged ones, while hops 2 and 3 quote no payload at all.
// The damage can therefore not be pinned to one of the links between hops 1 and 4.
TEST(PathRun, HopsThatQuoteTooLittleSayWhy) {
    SimulatedChain chain(4, 1, 3);
    chain.nodes[1].quoteBytes = chain.nodes[2].quoteBytes = 28;
    chain.links[1].damageOut = 0.3;  // after hop 1: hops 2 and 3 cannot show it, hop 4 can
    const Result r = RunPath(chain, 100);
    EXPECT_EQ(r.verdict.kind, stats::PathVerdictKind::NotLocalisable) << r.verdict.text;
    EXPECT_EQ(r.verdict.text, "not localisable: hops 2-3 quote 28 bytes");
}

// The run is asked for 400 bytes and must settle on the least that any hop quotes, here hop 2's
// 128 - 28 = 100, so that damage anywhere in the payload can show in every quote.
TEST(PathRun, ThePayloadFitsWhatTheHopsQuote) {
    SimulatedChain chain(3, 1, 4);
    chain.nodes[1].quoteBytes = 128;  // RFC 4884's: 100 payload bytes
    const Result r = RunPath(chain, 10, 400);
    EXPECT_EQ(r.run.size, 100u);
    EXPECT_EQ(r.run.sizeNote,
              "payload clamped to 100 bytes: hop 2 quotes 128 bytes of the request");
}

// Flows that took a faulty link where the others did not: the verdict names the link and them.
TEST(PathRun, NamesTheFlowsThatShowTheFault) {
    // Flows count from 0 in the vectors and from 1 in the verdict's text, so flow {1} appears as
    // "flow 2 of 4". When every flow shows the fault, the list is expected empty and the text
    // names none.
    struct Case {
        const char* name;
        std::vector<unsigned> faulty;  // from 0
        Link fault;
        stats::PathVerdictKind kind;
        std::vector<unsigned> named;  // from 0; what the verdict lists
        const char* suffix;
    };
    const std::vector<Case> cases = {
        {"one flow damaged",
         {1},
         {0.3, 0, 0, 0},
         stats::PathVerdictKind::ForwardDamage,
         {1},
         " (on flow 2 of 4)"},
        {"two flows damaged",
         {0, 2},
         {0.3, 0, 0, 0},
         stats::PathVerdictKind::ForwardDamage,
         {0, 2},
         " (on flows 1, 3 of 4)"},
        {"every flow damaged", {}, {0.3, 0, 0, 0}, stats::PathVerdictKind::ForwardDamage, {}, ""},
        {"two flows lose",
         {1, 3},
         {0, 0, 0.3, 0},
         stats::PathVerdictKind::Loss,
         {1, 3},
         " (on flows 2, 4 of 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedChain chain(3, 4, 6);
        chain.links[2] = c.fault;
        chain.faultyFlows = c.faulty;
        // The steps of RunPath are repeated here because the checks below need the statistics
        // object itself, for the flows named and for each flow's own verdict.
        ping::PathConfig config;
        config.target = chain.Target();
        config.answersPerHop = 240;
        config.size = 200;
        config.flows = 4;
        stats::PathStats figures(4);
        ping::PathHooks hooks;
        hooks.outcome = [&](const PathOutcome& o) { figures.Add(o); };
        const std::atomic<bool> stop{false};
        // The run completes before the first pass of the loop, and binding to the result's member
        // keeps the whole temporary result alive until the loop ends.
        for (const ping::HopPacingResult& p :
             ping::ExecutePathRun(config, chain, hooks, stop).pacing) {
            figures.SetPacing(p.hop, p.flow, {p.rateLimited, p.lost, p.limitPerSecond});
        }
        int only = -1;
        std::vector<unsigned> named;
        const stats::PathVerdict v = figures.Verdict(&only, &named);
        EXPECT_EQ(v.kind, c.kind) << v.text;
        EXPECT_EQ(v.afterHop, 2) << v.text;
        EXPECT_EQ(v.beforeHop, 3) << v.text;
        EXPECT_TRUE(v.Sure()) << v.text;
        EXPECT_EQ(named, c.named);
        // `only` carries a flow's index when exactly one flow is named, and stays -1 for none or
        // several.
        EXPECT_EQ(only, c.named.size() == 1 ? static_cast<int>(c.named.front()) : -1);
        const std::string suffix = c.suffix;
        // The length is compared first because the subtraction is unsigned: a text shorter than
        // the suffix would wrap it, and compare would throw.
        EXPECT_TRUE(v.text.size() >= suffix.size() &&
                    v.text.compare(v.text.size() - suffix.size(), suffix.size(), suffix) == 0)
            << v.text;
        // Taken alone, a flow that crosses the faulty link must show the same kind of fault as the
        // joint verdict, and the others must come out clean, so the fault does not spill over
        // between flows' figures.
        for (unsigned f = 0; f < 4; ++f) {
            const bool faulty = c.faulty.empty() ||
                                std::find(c.faulty.begin(), c.faulty.end(), f) != c.faulty.end();
            EXPECT_EQ(figures.FlowVerdict(f).kind, faulty ? c.kind : stats::PathVerdictKind::Clean)
                << "flow " << f;
        }
    }
}

}  // namespace
