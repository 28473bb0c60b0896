#include "stats/PathVerdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace stats {
namespace {

double LogChoose(uint64_t n, uint64_t k) {
    return std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(k) + 1) -
           std::lgamma(static_cast<double>(n - k) + 1);
}

// One side of a bracket: events (damaged or lost answers) in trials.
struct Side {
    uint64_t events = 0;
    uint64_t trials = 0;
};

double Confidence(const Side& clean, const Side& other) {
    return 1 - FisherOneSidedP(clean.events, clean.trials, other.events, other.trials);
}

// At the rates seen, how many more trials a hop would need for the bracket to be sure: both
// sides grown alike until the test holds.
uint64_t MoreAnswers(const Side& clean, const Side& other) {
    if (clean.trials == 0 || other.trials == 0 || other.events == 0) {
        return 0;
    }
    const auto sureAt = [&](double m) {
        const auto grow = [m](uint64_t n) { return static_cast<uint64_t>(std::llround(n * m)); };
        return Confidence({grow(clean.events), grow(clean.trials)},
                          {grow(other.events), grow(other.trials)}) >= kPathConfidence;
    };
    double hi = 2;
    while (!sureAt(hi)) {
        if (hi > 1e6) {
            return 0;  // the rates are alike: more answers will not tell them apart
        }
        hi *= 2;
    }
    double lo = hi / 2 < 1 ? 1 : hi / 2;
    for (int i = 0; i < 30 && hi - lo > 0.01; ++i) {
        const double mid = (lo + hi) / 2;
        (sureAt(mid) ? hi : lo) = mid;
    }
    const uint64_t perHop = std::max(clean.trials, other.trials);
    return static_cast<uint64_t>(std::ceil((hi - 1) * static_cast<double>(perHop)));
}

std::string HopName(const HopCounts& h) {
    return "hop " + std::to_string(h.hop) + " (" +
           (h.address.empty() ? std::string("no answer") : h.address) + ")";
}

std::string BracketText(const std::vector<HopCounts>& hops, int after, int before) {
    const auto at = [&](int hop) -> const HopCounts* {
        for (const HopCounts& h : hops) {
            if (static_cast<int>(h.hop) == hop) {
                return &h;
            }
        }
        return nullptr;
    };
    const HopCounts* a = at(after);
    const HopCounts* b = at(before);
    const std::string from = a != nullptr ? HopName(*a) : std::string("this host");
    const std::string to = b != nullptr ? HopName(*b) : "hop " + std::to_string(before);
    return "between " + from + " and " + to;
}

// Names the link between the last hop on the clean side and the first that shows `count`,
// once the two differ beyond chance.
void Bracket(const std::vector<HopCounts>& hops, size_t first, int cleanIndex,
             const std::function<Side(const HopCounts&)>& sideOf, bool poolClean, PathVerdict* v) {
    Side other;
    for (size_t k = first; k < hops.size(); ++k) {
        const Side s = sideOf(hops[k]);
        other.events += s.events;
        other.trials += s.trials;
        if (s.trials > 0) {
            v->evidenceHops.push_back(hops[k].hop);
        }
    }
    v->beforeHop = static_cast<int>(hops[first].hop);
    if (cleanIndex < 0) {
        // This host is the clean side: what it sent, it knows.
        v->afterHop = 0;
        v->confidence = 1;
        return;
    }
    v->afterHop = static_cast<int>(hops[static_cast<size_t>(cleanIndex)].hop);
    // Damage: every hop before the link shows none, and each answers at a limit of its own, so
    // all of them make the clean side, sure sooner than the last clean hop alone. Loss: only
    // the last, as the hops before it may lose their own answers.
    Side clean;
    std::vector<unsigned> cleanHops;
    for (size_t k = poolClean ? 0 : static_cast<size_t>(cleanIndex);
         k <= static_cast<size_t>(cleanIndex); ++k) {
        const Side s = sideOf(hops[k]);
        clean.events += s.events;
        clean.trials += s.trials;
        if (s.trials > 0) {
            cleanHops.push_back(hops[k].hop);
        }
    }
    v->evidenceHops.insert(v->evidenceHops.begin(), cleanHops.begin(), cleanHops.end());
    v->confidence = Confidence(clean, other);
    v->moreAnswers = v->Sure() ? 0 : MoreAnswers(clean, other);
}

void Finish(const std::vector<HopCounts>& hops, const std::string& what, PathVerdict* v) {
    v->text = what + " " + BracketText(hops, v->afterHop, v->beforeHop);
    if (!v->Sure()) {
        char sure[32];
        // Cut, not rounded: 0.989 is not yet 0.99.
        std::snprintf(sure, sizeof sure, "%.2f", std::floor(v->confidence * 100) / 100);
        v->text += " (not yet sure: confidence " + std::string(sure) + "; about " +
                   std::to_string(v->moreAnswers) + " more answers a hop would make it sure)";
    }
}

// The target's echoes damaged while every hop before it answered clean: the last link or the
// target itself, and a round trip cannot tell which way.
void ReturnOrTarget(const std::vector<HopCounts>& hops, int clean, PathVerdict* v) {
    v->kind = PathVerdictKind::ReturnOrTarget;
    v->text = "damage on the way back, or in the target (after " +
              (clean < 0 ? std::string("this host") : HopName(hops[static_cast<size_t>(clean)])) +
              ")";
}

// Damage on the way out: the quotes of every hop from the damaging link on differ.
bool ForwardVerdict(const std::vector<HopCounts>& hops, PathVerdict* v) {
    size_t first = hops.size();
    int64_t offset = -1;
    for (size_t k = 0; k < hops.size(); ++k) {
        if (hops[k].forwardDamage > 0) {
            first = std::min(first, k);
            if (hops[k].firstDamageOffset >= 0 &&
                (offset < 0 || hops[k].firstDamageOffset < offset)) {
                offset = hops[k].firstDamageOffset;
            }
        }
    }
    if (first == hops.size()) {
        return false;
    }
    // A hop that quotes less than the damage's offset cannot show it: its clean quotes say
    // nothing.
    const auto sees = [offset](const HopCounts& h) {
        return h.answered > 0 && h.comparableBytes > std::max<int64_t>(offset, 0);
    };
    int clean = -1;
    for (size_t k = first; k-- > 0;) {
        if (sees(hops[k])) {
            clean = static_cast<int>(k);
            break;
        }
        if (hops[k].answered > 0) {
            v->shortQuoteHops.insert(v->shortQuoteHops.begin(), hops[k].hop);
        }
    }
    // A target's kernel drops a damaged request rather than echo it: its clean echoes do not
    // count against a router's damaged quotes.
    const bool targetFirst = hops[first].target;
    const auto side = [&](const HopCounts& h) {
        const bool counts = (sees(h) || h.forwardDamage > 0) && (!h.target || targetFirst);
        return counts ? Side{h.forwardDamage, h.answered} : Side{};
    };
    Bracket(hops, first, clean, side, true, v);
    if (!v->shortQuoteHops.empty()) {
        v->kind = PathVerdictKind::NotLocalisable;
        const unsigned lo = v->shortQuoteHops.front(), hi = v->shortQuoteHops.back();
        uint32_t quote = 0;
        for (const HopCounts& h : hops) {
            if (h.hop == lo) {
                quote = h.quoteBytes;
            }
        }
        v->text = "not localisable: hop" + std::string(lo == hi ? " " : "s ") + std::to_string(lo) +
                  (lo == hi ? "" : "-" + std::to_string(hi)) + " quote" + (lo == hi ? "s " : " ") +
                  std::to_string(quote) + " bytes";
        return true;
    }
    if (targetFirst) {
        ReturnOrTarget(hops, clean, v);
        return true;
    }
    v->kind = PathVerdictKind::ForwardDamage;
    Finish(hops, "damage on the way out", v);
    return true;
}

// Damage on the way back: every answer that crossed the damaging link fails its checksum.
bool ReturnVerdict(const std::vector<HopCounts>& hops, PathVerdict* v) {
    size_t first = hops.size();
    for (size_t k = 0; k < hops.size() && first == hops.size(); ++k) {
        if (hops[k].returnDamage > 0) {
            first = k;
        }
    }
    if (first == hops.size()) {
        return false;
    }
    int clean = -1;
    for (size_t k = first; k-- > 0;) {
        if (hops[k].answered > 0) {
            clean = static_cast<int>(k);
            break;
        }
    }
    Bracket(
        hops, first, clean,
        [](const HopCounts& h) {
            return Side{h.returnDamage, h.answered};
        },
        true, v);
    if (hops[first].target) {
        ReturnOrTarget(hops, clean, v);
        return true;
    }
    v->kind = PathVerdictKind::ReturnDamage;
    Finish(hops, "damage on the way back", v);
    return true;
}

Side LossOf(const HopCounts& h) {
    const uint64_t asked = h.sent > h.rateLimited ? h.sent - h.rateLimited : 0;
    return {std::min(h.lost, asked), asked};
}

// Loss on a link: it starts at a hop and holds for every hop after it. A hop that loses while a
// later one does not loses only its own answers.
bool LossVerdict(const std::vector<HopCounts>& hops, PathVerdict* v) {
    size_t first = hops.size();
    while (first > 0 && LossOf(hops[first - 1]).events > 0) {
        --first;
    }
    for (size_t k = 0; k < first; ++k) {
        if (LossOf(hops[k]).events > 0) {
            v->selfLimitedHops.push_back(hops[k].hop);
        }
    }
    if (first == hops.size()) {
        return false;
    }
    const int clean = static_cast<int>(first) - 1;
    Bracket(hops, first, clean, LossOf, false, v);
    v->kind = PathVerdictKind::Loss;
    Finish(hops, "loss", v);
    return true;
}

}  // namespace

const char* PathVerdictKindName(PathVerdictKind kind) {
    switch (kind) {
        case PathVerdictKind::Clean:
            return "clean";
        case PathVerdictKind::ForwardDamage:
            return "forward_damage";
        case PathVerdictKind::ReturnDamage:
            return "return_damage";
        case PathVerdictKind::ReturnOrTarget:
            return "return_or_target";
        case PathVerdictKind::Loss:
            return "loss";
        case PathVerdictKind::NotLocalisable:
            break;
    }
    return "not_localisable";
}

double FisherOneSidedP(uint64_t cleanSide, uint64_t cleanTotal, uint64_t otherSide,
                       uint64_t otherTotal) {
    cleanSide = std::min(cleanSide, cleanTotal);
    otherSide = std::min(otherSide, otherTotal);
    if (cleanTotal == 0 || otherTotal == 0) {
        return 1;
    }
    // Under equal rates the events split between the sides as a hypergeometric draw: the
    // chance that the clean side got this few of them or fewer.
    const uint64_t total = cleanTotal + otherTotal, events = cleanSide + otherSide;
    const uint64_t lowest = events > otherTotal ? events - otherTotal : 0;
    const double denominator = LogChoose(total, events);
    double p = 0;
    for (uint64_t x = lowest; x <= cleanSide; ++x) {
        p += std::exp(LogChoose(cleanTotal, x) + LogChoose(otherTotal, events - x) - denominator);
    }
    return std::min(1.0, p);
}

PathVerdict JudgePath(const std::vector<HopCounts>& hops) {
    PathVerdict v;
    if (ForwardVerdict(hops, &v) || ReturnVerdict(hops, &v)) {
        // Loss beside damage is still said of the hops that lose only their own answers.
        PathVerdict loss;
        LossVerdict(hops, &loss);
        v.selfLimitedHops = loss.selfLimitedHops;
        return v;
    }
    if (LossVerdict(hops, &v)) {
        return v;
    }
    v = PathVerdict{};
    LossVerdict(hops, &v);  // the self-limited hops of a path that is otherwise clean
    v.kind = PathVerdictKind::Clean;
    v.afterHop = v.beforeHop = -1;
    v.confidence = 1;
    v.text = "clean: no damage or loss on the path";
    return v;
}

}  // namespace stats
