/*
 * Hand-made rows of per-hop counts go through JudgePath, and the tests check the kind of verdict,
 * the two hops around the blamed link, whether it is sure, and its wording. Hop builds a plain
 * row; Target, ShortQuote and RateLimited each change a few of its fields, so the rest of a row
 * stays consistent. Rows stand in path order with the target last. The last test checks
 * FisherOneSidedP by itself, with counts that also occur in the path cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/PathVerdict.h"

using stats::HopCounts;
using stats::PathVerdictKind;

namespace {

// A hop that answered `answered` of `sent`, quoting the whole request unless told otherwise.
HopCounts Hop(unsigned hop, uint64_t sent, uint64_t answered, uint64_t forward = 0,
              uint64_t back = 0) {
    // `answered` must not exceed `sent`: the counts are unsigned, so `lost` would wrap to a huge
    // number.
    HopCounts h;
    h.hop = hop;
    h.address = "198.18." + std::to_string(hop) + ".1";
    h.sent = sent;
    h.answered = answered;
    h.lost = sent - answered;
    h.comparableBytes = 200;
    h.quoteBytes = 228;
    h.forwardDamage = forward;
    h.returnDamage = back;
    // Offset 100 lies within the 200 comparable bytes set here but beyond the 28 bytes that
    // ShortQuote leaves, which the not-localisable cases depend on. -1 stands for no damage seen.
    h.firstDamageOffset = forward > 0 ? 100 : -1;
    return h;
}

HopCounts Target(unsigned hop, uint64_t sent, uint64_t answered, uint64_t forward = 0,
                 uint64_t back = 0) {
    HopCounts h = Hop(hop, sent, answered, forward, back);
    // Replaces the address Hop made from its number, so the target reads the same at whatever
    // distance a case puts it.
    h.address = "198.18.9.2";
    h.target = true;
    return h;
}

HopCounts ShortQuote(HopCounts h) {
    h.comparableBytes = 0;
    h.quoteBytes = 28;
    return h;
}

HopCounts RateLimited(HopCounts h, uint64_t limited) {
    h.rateLimited = limited;
    // Moves answers from lost to held back, so none is counted twice: Hop(2, 100, 40) has 60 lost,
    // and with 60 limited none is left as loss. `limited` must not exceed the row's loss.
    h.lost -= limited;
    return h;
}

// `after` and `before` are hop numbers, with 0 for this host and -1 for both where no link is
// blamed. `selfLimited` defaults to empty, so only the row that expects such a hop has to name it.
struct Case {
    const char* name;
    std::vector<HopCounts> hops;
    PathVerdictKind kind;
    int after, before;
    bool sure;
    std::vector<unsigned> selfLimited{};
};

TEST(PathVerdict, NamesTheLinkAndTheDirection) {
    const std::vector<Case> cases = {
        {"clean",
         {Hop(1, 100, 100), Hop(2, 100, 100), Target(3, 100, 100)},
         PathVerdictKind::Clean,
         -1,
         -1,
         true},
        // r1 damages every request: hop 2 on quote it damaged; the target's kernel drops them.
        {"every request damaged after hop 1",
         {Hop(1, 200, 200), Hop(2, 200, 200, 200), Hop(3, 200, 200, 200), Target(4, 200, 0)},
         PathVerdictKind::ForwardDamage,
         1,
         2,
         true},
        {"one damaged quote in a hundred is not yet enough",
         {Hop(1, 100, 100), Hop(2, 100, 100, 1), Target(3, 100, 99)},
         PathVerdictKind::ForwardDamage,
         1,
         2,
         false},
        // Five damaged quotes against one clean hop's hundred are not enough; against the
        // two clean hops' two hundred they are.
        {"the clean hops before the link count together",
         {Hop(1, 100, 100), Hop(2, 100, 100), Hop(3, 100, 100, 5), Target(4, 100, 95)},
         PathVerdictKind::ForwardDamage,
         2,
         3,
         true},
        {"damage before the first hop: this host's side is known clean",
         {Hop(1, 50, 50, 3), Target(2, 50, 47)},
         PathVerdictKind::ForwardDamage,
         0,
         1,
         true},
        {"answers from hop 2 on fail their checksum",
         {Hop(1, 100, 100), Hop(2, 100, 100, 0, 40), Hop(3, 100, 100, 0, 38),
          Target(4, 100, 100, 0, 41)},
         PathVerdictKind::ReturnDamage,
         1,
         2,
         true},
        {"only the target's echoes damaged",
         {Hop(1, 100, 100), Hop(2, 100, 100), Target(3, 100, 100, 0, 30)},
         PathVerdictKind::ReturnOrTarget,
         2,
         3,
         true},
        {"loss from hop 3 on",
         {Hop(1, 100, 100), Hop(2, 100, 100), Hop(3, 100, 75), Target(4, 100, 78)},
         PathVerdictKind::Loss,
         2,
         3,
         true},
        {"a hop that loses while the hops after it do not: its own limit",
         {Hop(1, 100, 100), Hop(2, 100, 50), Target(3, 100, 100)},
         PathVerdictKind::Clean,
         -1,
         -1,
         true,
         {2}},
        {"answers held back at the hop's rate limit are not loss",
         {Hop(1, 100, 100), RateLimited(Hop(2, 100, 40), 60), Target(3, 100, 100)},
         PathVerdictKind::Clean,
         -1,
         -1,
         true},
        {"hops that quote 28 bytes cannot show damage at offset 100",
         {Hop(1, 100, 100), ShortQuote(Hop(2, 100, 100)), ShortQuote(Hop(3, 100, 100)),
          Hop(4, 100, 100, 60), Target(5, 100, 40)},
         PathVerdictKind::NotLocalisable,
         1,
         4,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stats::PathVerdict v = stats::JudgePath(c.hops);
        EXPECT_EQ(v.kind, c.kind) << v.text;
        EXPECT_EQ(v.afterHop, c.after) << v.text;
        EXPECT_EQ(v.beforeHop, c.before) << v.text;
        EXPECT_EQ(v.Sure(), c.sure) << v.confidence;
        // A verdict asks for more answers exactly when it is not sure; a sure one must leave the
        // number at zero.
        EXPECT_EQ(v.moreAnswers > 0, !c.sure) << v.moreAnswers;
        EXPECT_EQ(v.selfLimitedHops, c.selfLimited);
    }
}

TEST(PathVerdict, SaysWhereInWords) {
    const auto text = [](std::vector<HopCounts> hops) { return stats::JudgePath(hops).text; };
    // The whole text is compared here, so a sure verdict must add nothing about its confidence.
    EXPECT_EQ(text({Hop(1, 200, 200), Hop(2, 200, 200), Hop(3, 200, 200, 200), Target(4, 200, 0)}),
              "damage on the way out between hop 2 (198.18.2.1) and hop 3 (198.18.3.1)");
    // With no hop before the link, the near end is worded as this host rather than as hop 0.
    EXPECT_EQ(text({Hop(1, 50, 50, 0, 9), Target(2, 50, 50, 0, 8)}),
              "damage on the way back between this host and hop 1 (198.18.1.1)");
    EXPECT_EQ(text({Hop(1, 100, 100), ShortQuote(Hop(2, 100, 100)), ShortQuote(Hop(3, 100, 100)),
                    ShortQuote(Hop(4, 100, 100)), Target(5, 100, 90, 10)}),
              "not localisable: hops 2-4 quote 28 bytes");
    EXPECT_EQ(text({Hop(1, 100, 100), Target(2, 100, 100, 0, 30)}),
              "damage on the way back, or in the target (after hop 1 (198.18.1.1))");
    const std::string unsure = text({Hop(1, 100, 100), Hop(2, 100, 100, 1), Target(3, 100, 99)});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves open how many answers are asked for. The confidence of 0.50 fits the 0.5 that
    // FisherOneSidedP gives for 0 of 100 against 1 of 100.
    EXPECT_EQ(unsure.rfind("damage on the way out between hop 1 (198.18.1.1) and hop 2 "
                           "(198.18.2.1) (not yet sure: confidence 0.50; about ",
                           0),
              0u)
        << unsure;
}

// The more answers it asks for are enough: at the same rates, that many make it sure.
TEST(PathVerdict, MoreAnswersAreEnough) {
    const stats::PathVerdict v =
        stats::JudgePath({Hop(1, 300, 300), Hop(2, 300, 300, 3), Target(3, 300, 297)});
    // Were this already sure, there would be no request for more answers to put to the test, so
    // the test stops here.
    ASSERT_FALSE(v.Sure());
    ASSERT_GT(v.moreAnswers, 0u);
    const uint64_t n = 300 + v.moreAnswers;
    // Rounds up, to keep the damage at no less than the first run's 3 in 300: for n = 450 the sum
    // is 1649 / 300 = 5, where the exact rate gives 4.5.
    const uint64_t damaged = (3 * n + 299) / 300;
    const stats::PathVerdict later =
        stats::JudgePath({Hop(1, n, n), Hop(2, n, n, damaged), Target(3, n, n - damaged)});
    EXPECT_TRUE(later.Sure()) << later.confidence << " at " << n;
}

TEST(PathVerdict, FisherOneSidedMatchesTheHypergeometricSums) {
    struct Row {
        uint64_t a, n1, b, n2;
        double p;
    };
    // Values from an independent sum over the hypergeometric distribution.
    for (const Row& r : std::vector<Row>{{0, 100, 7, 100, 0.0070088828},
                                         {0, 100, 1, 100, 0.5},
                                         {2, 50, 10, 50, 0.0138731296},
                                         {5, 10, 5, 10, 0.6718591007},
                                         {0, 0, 5, 10, 1}}) {
        // The p value is the chance that the second group gets at least its share of the events if
        // both groups behave alike. With one event among 200 answers that is 100 / 200 = 0.5; an
        // empty first group proves nothing and gives 1.
        EXPECT_NEAR(stats::FisherOneSidedP(r.a, r.n1, r.b, r.n2), r.p, 1e-8)
            << r.a << "/" << r.n1 << " against " << r.b << "/" << r.n2;
    }
}

}  // namespace
