#pragma once

// Where on a path damage and loss happen, and which way: a verdict from what each hop's answers
// showed. A hop that quotes a damaged copy of our request saw it damaged on the way out, before
// it; an answer whose checksum fails was damaged on the way back from the hop that sent it. The
// damaging link lies between the last hop that is clean and the first that is not, named only
// once the two differ beyond chance.
#include <cstdint>
#include <string>
#include <vector>

namespace stats {

// What one hop's answers showed over a path run. The target is the last hop: its echo is its
// answer, a mismatch with a good checksum its forward damage (the request, or the target itself).
struct HopCounts {
    unsigned hop = 0;     // its distance, from 1
    std::string address;  // empty while it never answered
    bool target = false;
    uint64_t sent = 0;
    uint64_t answered = 0;
    // Probes left unanswered while the hop was answering at its limit: its rate limit, not loss.
    uint64_t rateLimited = 0;
    uint64_t lost = 0;  // unanswered and not rate-limited
    // Payload bytes of our request the hop's answers let us compare: all of them for the target
    // and for a hop that quotes the whole request; -1 while unknown.
    int64_t comparableBytes = -1;
    uint32_t quoteBytes = 0;     // bytes of our IP packet the hop quotes (the target: all)
    uint64_t forwardDamage = 0;  // answers whose quote (the target: whose echo) differs
    uint64_t returnDamage = 0;   // answers whose checksum failed
    // The first payload offset damage was seen at, in this hop's quotes or echoes; -1: none.
    int64_t firstDamageOffset = -1;
};

enum class PathVerdictKind : uint8_t {
    Clean,
    ForwardDamage,   // on the way out, between two hops
    ReturnDamage,    // on the way back, between two hops
    ReturnOrTarget,  // the target's echoes damaged, every hop's quote and answer clean
    Loss,            // loss that starts at a hop and holds for every hop after it
    NotLocalisable,  // damage seen where the hops around it quote too little to tell
};
const char* PathVerdictKindName(PathVerdictKind kind);  // "clean", "forward_damage", ...

// The confidence a verdict needs to name a link.
constexpr double kPathConfidence = 0.99;

struct PathVerdict {
    PathVerdictKind kind = PathVerdictKind::Clean;
    // The bracket: the link between hop afterHop (0: this host) and hop beforeHop; -1 when the
    // verdict names none.
    int afterHop = -1;
    int beforeHop = -1;
    // 1 minus the one-sided p-value of Fisher's exact test that the hops on both sides of the
    // link are alike (their rates of what the verdict rests on, each side's hops summed); 1 for
    // a clean path.
    double confidence = 1;
    // While confidence is short of kPathConfidence: about how many more answers a hop, at the
    // rates seen so far, would make it sure; 0 when it is sure.
    uint64_t moreAnswers = 0;
    // The hops the verdict rests on (their counts give the evidence).
    std::vector<unsigned> evidenceHops;
    // Hops that lose while the hops after them do not: their own rate limit or control plane.
    std::vector<unsigned> selfLimitedHops;
    // NotLocalisable: the hops that quote too little to see where the damage is.
    std::vector<unsigned> shortQuoteHops;
    std::string text;  // the verdict line, e.g. "damage on the way out between hop 2 (...) ..."
    bool Sure() const { return confidence >= kPathConfidence; }
};

// The verdict for hops in order of distance (hop 1 first, the target last when it answered).
PathVerdict JudgePath(const std::vector<HopCounts>& hops);

// Fisher's exact test, one-sided: the probability, were the two rates alike, of seeing
// `cleanSide` or fewer events in `cleanTotal` trials on one side given `otherSide` in
// `otherTotal` on the other. Small when the second side's rate is beyond chance higher.
double FisherOneSidedP(uint64_t cleanSide, uint64_t cleanTotal, uint64_t otherSide,
                       uint64_t otherTotal);

}  // namespace stats
