// The reply rules on event sequences of our making: which probe each reply or error decides, at
// one in flight and at many, and what is counted instead.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ReplyRules.h"

namespace {

using platform::EchoEvent;
using platform::IpAddress;
using platform::ReplyRules;
using platform::ReplyVerdict;
using Bytes = std::vector<uint8_t>;

// The harness gives kHost to ReplyRules as the destination, and errors come from kRouter. The two
// must differ, since one case sends an echo from kRouter to show that a foreign source decides
// nothing.
const IpAddress kHost = IpAddress::V4(0x0200000A);
const IpAddress kRouter = IpAddress::V4(0x0100000A);
// A probe's deadline is its send time plus this, and Expire at exactly that moment already times
// it out: sent at 0, it is gone at 1000.
constexpr int64_t kTimeoutUs = 1000;

// Two seeds below 256 differ at each offset, because 37 is odd, so a payload tells whose probe it
// belongs to. Within one payload the first 256 bytes are distinct. Payload(1) starts 38, 49, 60.
Bytes Payload(uint8_t seed, size_t n = 16) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 1);
    }
    return b;
}

// Drives one ReplyRules and writes down each verdict as "tag:kind" (kind: ok = an echo whose
// checksum held, bad = one whose checksum failed, err, err+quote = with quoted damage, timeout).
class Harness {
  public:
    explicit Harness(uint32_t window, uint32_t sequences = 64)
        : rules(ReplyRules::Limits{1, sequences, window, kTimeoutUs, kHost}) {}

    // Probe `tag` leaves under `sequence` at `atUs` (probe id: the first free one).
    void Send(uint64_t tag, uint16_t sequence, int64_t atUs, const Bytes& payload) {
        // ReplyRules gets a raw pointer, and Note later reads the sent bytes through the verdict,
        // so the harness holds its own copy for its whole life.
        const Bytes& kept = Keep(payload);
        uint16_t id = 0;
        // Ids are reused: Note frees one when its probe is decided. With one probe out at a time
        // this always picks 0.
        while (busy.size() > id && busy[id]) {
            ++id;
        }
        // Grows the table by one only when all the existing ids are taken; the max keeps it from
        // shrinking when a low id is free.
        busy.resize(std::max<size_t>(busy.size(), id + 1u));
        busy[id] = true;
        sent[tag] = sequence;
        rules.Sent(id, tag, 0, sequence, atUs, kept.data(), static_cast<uint32_t>(kept.size()));
    }
    // An echo made by the host under `sequence` with `payload`; `damage` then changes its bytes
    // after the checksum was made (the ICMP message: header at 0, payload from 8).
    void Reply(uint16_t sequence, int64_t atUs, const Bytes& payload,
               const std::function<void(Bytes&)>& damage = {}, IpAddress from = kHost) {
        // Type, code, checksum and identifier start as zero; the sequence goes in bytes 6 and 7,
        // high byte first.
        Bytes m(8 + payload.size(), 0);
        m[6] = static_cast<uint8_t>(sequence >> 8);
        m[7] = static_cast<uint8_t>(sequence);
        for (size_t i = 0; i < payload.size(); ++i) {
            m[8 + i] = payload[i];
        }
        // Computed while the checksum field is still zero and stored without a byte swap, so that
        // summing the undamaged message again gives 0.
        const uint16_t sum = platform::InternetChecksum(m.data(), m.size());
        std::memcpy(&m[2], &sum, 2);
        if (damage) {
            damage(m);
        }
        const Bytes& kept = Keep(m);
        EchoEvent e;
        e.type = EchoEvent::Type::Reply;
        // Read back from the message after the damage, so a flipped sequence bit reaches the rules
        // as a different sequence, as it would from the wire.
        e.sequence = static_cast<uint16_t>(kept[6] << 8 | kept[7]);
        e.from = from;
        e.payload = kept.data() + 8;
        e.payloadSize = static_cast<uint32_t>(kept.size() - 8);
        // The residue is passed on as well as the yes or no, since a non-zero one still tells
        // which sequence the checksum was made for.
        e.checksumResidue = platform::InternetChecksum(kept.data(), kept.size());
        e.checksumOk = e.checksumResidue == 0;
        e.receivedUs = atUs;
        Judge(e);
    }
    // `quotedSize` is the payload size the quoted header claims, given apart from the bytes really
    // quoted, so that a case can make the two disagree.
    void Error(uint16_t sequence, int64_t atUs, const Bytes& quoted, int32_t quotedSize,
               uint32_t status = platform::IP_TTL_EXPIRED_TRANSIT, uint32_t mtu = 0) {
        const Bytes& kept = Keep(quoted);
        EchoEvent e;
        e.type = EchoEvent::Type::Error;
        e.sequence = sequence;
        e.from = kRouter;
        e.payload = kept.data();
        e.payloadSize = static_cast<uint32_t>(kept.size());
        e.quotedSize = quotedSize;
        e.status = status;
        e.mtu = mtu;
        e.receivedUs = atUs;
        Judge(e);
    }
    void Expire(int64_t untilUs) {
        // One call hands out one verdict, so it is repeated until nothing more is due by
        // `untilUs`.
        while (rules.Expire(untilUs, &v)) {
            Note();
        }
    }
    std::string Counts() const {
        const platform::ReplyCounts& c = rules.Counts();
        return "late=" + std::to_string(c.late) + " dup=" + std::to_string(c.duplicates) +
               " damaged=" + std::to_string(c.damagedDuplicates) +
               " unmatched=" + std::to_string(c.unmatchedDamaged);
    }

    std::string verdicts;
    ReplyRules rules;

  private:
    // The returned reference stays good while more is kept, because push_back on a deque does not
    // move the elements already there.
    const Bytes& Keep(const Bytes& b) {
        kept.push_back(b);
        return kept.back();
    }
    void Judge(const EchoEvent& e) {
        // An event that decides no probe adds nothing to `verdicts` and can show only in Counts().
        // Judge may also yield a timeout, when the event comes after the deadline.
        if (rules.Judge(e, &v)) {
            Note();
        }
    }
    void Note() {
        // Indexed by the verdict's kind, so the order must follow the values of
        // ReplyVerdict::Kind. The "echo" entry is replaced below by ok or bad.
        static const char* const kinds[] = {"echo", "err", "timeout"};
        std::string kind = kinds[static_cast<int>(v.kind)];
        if (v.kind == ReplyVerdict::Kind::Echo) {
            // The size is tested before memcmp, so that an empty payload never hands it a pointer
            // that may be null. A difference adds "+diff", independently of the checksum.
            const bool same = v.payloadSize == v.size &&
                              (v.size == 0 || std::memcmp(v.payload, v.sent, v.size) == 0);
            kind = std::string(v.checksumOk ? "ok" : "bad") + (same ? "" : "+diff");
        } else if (v.quoteDamaged) {
            kind += "+quote@";
            // Offsets are written without a separator: differences at 3 and 12 read "+quote@312".
            for (const platform::ByteDiff& d : v.quoted) {
                kind += std::to_string(d.offset);
            }
        }
        verdicts += (verdicts.empty() ? "" : " ") + std::to_string(v.tag) + ":" + kind;
        // Frees the probe id for the next Send; without this a decided probe would hold its id for
        // good.
        busy[v.probe] = false;
    }
    std::deque<Bytes> kept;
    std::vector<bool> busy;
    std::map<uint64_t, uint16_t> sent;
    ReplyVerdict v;
};

// Changes the sequence by one, up from an even value and down from an odd one: 10 becomes 11.
void FlipSequenceBit(Bytes& m) {
    m[7] ^= 0x01;
}

// One scripted sequence of events with the exact texts that Harness::verdicts and Counts() must
// give at the end.
struct Case {
    const char* name;
    bool oneInFlight;  // runs at window 1 as well as at 64: one probe out at a time
    std::function<void(Harness&)> run;
    const char* verdicts;
    const char* counts;
};

const std::vector<Case>& Cases() {
    // The lambdas capture these by value because the static list outlives this call; captured by
    // reference they would dangle.
    const Bytes a = Payload(1), b = Payload(2), c = Payload(3);
    static const std::vector<Case> cases = {
        {"echo in time", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Reply(10, 300, a);
         },
         "1:ok", "late=0 dup=0 damaged=0 unmatched=0"},
        {"echo past the deadline: a timeout and a late reply", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             // No Expire is called here: judging the late echo must itself give the timeout and
             // also count the reply as late.
             h.Reply(10, kTimeoutUs + 1, a);
         },
         "1:timeout", "late=1 dup=0 damaged=0 unmatched=0"},
        {"expired, then its echo: late; then copies: duplicates, one damaged", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Expire(kTimeoutUs);
             h.Reply(10, 2000, a);
             h.Reply(10, 2001, a);
             // Its checksum is good, being made over `b`; it counts as damaged because its bytes
             // are not those sent. A damaged duplicate is counted in dup too, hence dup=2 with
             // damaged=1.
             h.Reply(10, 2002, b);
         },
         "1:timeout", "late=1 dup=2 damaged=1 unmatched=0"},
        {"stamped before its request left, from another host, unsent sequences: nobody's", true,
         [=](Harness& h) {
             h.Send(1, 10, 100, a);
             h.Reply(10, 50, a);
             h.Reply(10, 200, a, {}, kRouter);
             h.Reply(11, 200, a);
             h.Reply(9, 200, a);
             // The deadline is 100 + 1000. The timeout shows that none of the four replies settled
             // the probe, and as their checksums hold they are not counted as unmatched either.
             h.Expire(100 + kTimeoutUs);
         },
         "1:timeout", "late=0 dup=0 damaged=0 unmatched=0"},
        {"an echo with other bytes under its sequence: its echo, corrupt", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Reply(10, 300, b);
         },
         "1:ok+diff", "late=0 dup=0 damaged=0 unmatched=0"},
        {"an error quoting the request as sent", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Error(10, 300, a, 16);
         },
         "1:err", "late=0 dup=0 damaged=0 unmatched=0"},
        {"an error quoting a damaged copy: ours, with the differing bytes", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             Bytes q = a;
             // Byte 3 goes from 71 to 87, and byte 12 from 170 to 0.
             q[3] ^= 0x10;
             q[12] = 0;
             h.Error(10, 300, q, 16);
         },
         "1:err+quote@312", "late=0 dup=0 damaged=0 unmatched=0"},
        {"an error whose header is another request's (size, bytes beyond ours): not ours", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             // Two ways to be foreign: a claimed size of 17 against the 16 sent, then no usable
             // size (-1) but 17 quoted bytes, one more than the request had.
             h.Error(10, 300, a, 17);
             Bytes longer = a;
             longer.push_back(0);
             h.Error(10, 301, longer, -1);
             h.Expire(kTimeoutUs);
         },
         "1:timeout", "late=0 dup=0 damaged=0 unmatched=0"},
        {"an error after the deadline: a timeout; its echo then late", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Error(10, kTimeoutUs + 5, a, 16);
             // The earlier error was not an echo, so this one is the first and counts as late, not
             // as a duplicate.
             h.Reply(10, kTimeoutUs + 6, a);
         },
         "1:timeout", "late=1 dup=0 damaged=0 unmatched=0"},
        {"a packet too big with an MTU the request fits: not about it", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             // Payload 16, ICMP header 8 and IPv4 header 20 make 44 bytes. An MTU of 44 would have
             // let the request through, so the probe runs to its timeout; 43 in the second half is
             // too small, and that error is accepted.
             h.Error(10, 300, a, 16, platform::IP_PACKET_TOO_BIG, 16 + 8 + 20);
             h.Expire(kTimeoutUs);
             h.Send(2, 11, 2000, a);
             h.Error(11, 2300, a, 16, platform::IP_PACKET_TOO_BIG, 16 + 8 + 20 - 1);
         },
         "1:timeout 2:err", "late=0 dup=0 damaged=0 unmatched=0"},
        {"a damaged echo whose sequence was hit, the next not yet sent: its own probe's", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Reply(10, 300, a, FlipSequenceBit);
         },
         "1:bad", "late=0 dup=0 damaged=0 unmatched=0"},
        {"a damaged echo that fits nothing: counted; a copy of the answered one whose sequence was "
         "hit: a duplicate",
         true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Reply(10, 300, a);
             // Offset 9 is payload byte 1. The sequence still names the answered probe 10, but the
             // bytes differ and the checksum fails, so nothing ties the message to it. The next
             // reply has intact bytes and a checksum that fits 10, which makes it a duplicate.
             h.Reply(10, 400, a, [](Bytes& m) { m[9] ^= 1; });
             h.Reply(10, 401, a, FlipSequenceBit);
         },
         "1:ok", "late=0 dup=1 damaged=0 unmatched=1"},
        {"a damaged echo under its sequence with damaged bytes: that probe's, corrupt", true,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             // Here the probe is still waiting, so its sequence alone is enough to give it the
             // damaged echo, unlike the same kind of damage after an answer.
             h.Reply(10, 300, a, [](Bytes& m) { m[12] ^= 4; });
         },
         "1:bad+diff", "late=0 dup=0 damaged=0 unmatched=0"},
        {"many in flight: a damaged sequence charges its own probe, not the one it names", false,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Send(2, 11, 10, b);
             h.Send(3, 12, 20, c);
             h.Reply(10, 300, a, FlipSequenceBit);  // names 11
             // Probe 2 must still be open for its real echo, which proves that the damaged one did
             // not use it up.
             h.Reply(11, 310, b);
             h.Reply(12, 320, c);
         },
         "1:bad 2:ok 3:ok", "late=0 dup=0 damaged=0 unmatched=0"},
        {"many in flight, constant payloads: the checksum tells which sequence was hit", false,
         [=](Harness& h) {
             // With equal payloads the bytes fit both probes, leaving only the checksum to show
             // that the message was made for 10 and not for 11.
             const Bytes zeros(16, 0);
             h.Send(1, 10, 0, zeros);
             h.Send(2, 11, 10, zeros);
             h.Reply(10, 300, zeros, FlipSequenceBit);
             h.Reply(11, 310, zeros);
         },
         "1:bad 2:ok", "late=0 dup=0 damaged=0 unmatched=0"},
        {"many in flight: a copy of an answered echo, its sequence hit, is a duplicate", false,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Reply(10, 100, a);
             h.Send(2, 11, 110, b);
             h.Reply(10, 120, a, FlipSequenceBit);  // names 11, in flight
             h.Reply(11, 310, b);
         },
         "1:ok 2:ok", "late=0 dup=1 damaged=0 unmatched=0"},
        {"many in flight: deadlines in send order, replies in any", false,
         [=](Harness& h) {
             h.Send(1, 10, 0, a);
             h.Send(2, 11, 10, b);
             h.Send(3, 12, 20, c);
             h.Reply(12, 100, c);
             // At 1010 the deadlines of probes 1 (1000) and 2 (1010) have both come, the second
             // exactly; probe 3 was answered long before its own at 1020.
             h.Expire(kTimeoutUs + 10);
             h.Reply(11, kTimeoutUs + 20, b);
         },
         "3:ok 1:timeout 2:timeout", "late=1 dup=0 damaged=0 unmatched=0"},
    };
    return cases;
}

TEST(ReplyRules, EventSequencesGetTheirVerdictsAtOneInFlightAndAtMany) {
    for (const Case& c : Cases()) {
        for (const uint32_t window : {1u, 64u}) {
            // These cases need several probes out together, which a window of 1 does not allow.
            if (window == 1 && !c.oneInFlight) {
                continue;
            }
            Harness h(window);
            c.run(h);
            EXPECT_EQ(h.verdicts, c.verdicts) << c.name << " at window " << window;
            EXPECT_EQ(h.Counts(), c.counts) << c.name << " at window " << window;
            // A script must settle each probe it sends; one left open would be missing from the
            // verdict text without any other sign.
            EXPECT_EQ(h.rules.InFlight(), 0u) << c.name;
        }
    }
}

// What the facility's book of 64 sequences does at a wrap of the sequence, and past its reach.
TEST(ReplyRules, TheLatestSequencesAreRememberedAcrossTheWrapAndNoFurther) {
    Harness h(1, 64);
    const Bytes a = Payload(1);
    h.Send(1, 65535, 0, a);
    h.Expire(kTimeoutUs);
    h.Send(2, 0, 2000, a);
    h.Reply(65535, 2100, a);  // late, across the wrap
    h.Reply(0, 2200, a);
    EXPECT_EQ(h.verdicts, "1:timeout 2:ok");
    EXPECT_EQ(h.Counts(), "late=1 dup=0 damaged=0 unmatched=0");
    // Each probe is expired before the next leaves, as the window is 1. Afterwards the 64 booked
    // sequences are 1 to 64, and 0 has just fallen out.
    for (uint16_t s = 1; s <= 64; ++s) {
        h.Send(10 + s, s, 3000 + s, a);
        h.Expire(3000 + s + kTimeoutUs);
    }
    // Sequence 0 was answered earlier, so if it were still booked this would show as dup=1.
    h.Reply(0, 9000, a);  // pushed out of the book: nobody's
    h.Reply(1, 9001, a);  // still in it: late
    EXPECT_EQ(h.Counts(), "late=2 dup=0 damaged=0 unmatched=0");
    // A jump further than the book forgets everything.
    h.Send(99, 1000, 10000, a);
    // Sequence 2 timed out unanswered and was booked until the jump from 64 to 1000, so a
    // remembered entry would raise late to 3.
    h.Reply(2, 10001, a);
    h.Reply(1000, 10002, a);
    EXPECT_EQ(h.Counts(), "late=2 dup=0 damaged=0 unmatched=0");
    // Another destination: what was booked is nobody's.
    h.rules.SetDestination(kRouter);
    // Sent from the new destination so that the source matches; only the forgotten booking keeps
    // it from counting as a duplicate of the answered 1000. The totals themselves survive the
    // change.
    h.Reply(1000, 10003, a, {}, kRouter);
    EXPECT_EQ(h.Counts(), "late=2 dup=0 damaged=0 unmatched=0");
}

TEST(ReplyRules, ChecksumHoldsUnderTheSequenceItWasMadeFor) {
    // The values cover both ends of the range and a flip in each direction: 0 is carried as 1, 1
    // as 0, 0x7FFF as 0x7FFE and 0xFFFE as 0xFFFF.
    for (const uint16_t made : {uint16_t{0}, uint16_t{1}, uint16_t{0x7FFF}, uint16_t{0xFFFE}}) {
        // Eleven bytes, an odd length, so the checksum also has to handle a last byte without a
        // partner.
        Bytes m = {
            0, 0, 0, 0, 0x12, 0x34, static_cast<uint8_t>(made >> 8), static_cast<uint8_t>(made),
            9, 8, 7};
        const uint16_t sum = platform::InternetChecksum(m.data(), m.size());
        std::memcpy(&m[2], &sum, 2);
        m[7] ^= 1;
        const uint16_t carried = static_cast<uint16_t>(m[6] << 8 | m[7]);
        const uint16_t residue = platform::InternetChecksum(m.data(), m.size());
        EXPECT_TRUE(platform::ChecksumHoldsUnder(residue, carried, made)) << made;
        // Two candidates, because in one's complement sums 0x0000 and 0xFFFF count the same and a
        // checksum cannot tell those sequences apart. The right one may be in either place.
        const auto candidates = platform::SequencesMadeFor(residue, carried);
        EXPECT_TRUE(candidates[0] == made || candidates[1] == made) << made;
        EXPECT_FALSE(platform::ChecksumHoldsUnder(residue, carried, carried)) << made;
        // A near miss must fail too, so the check is not merely rejecting the carried sequence.
        // For 0xFFFE the addition gives 65536, which is 0 in 16 bits.
        EXPECT_FALSE(platform::ChecksumHoldsUnder(residue, carried, made + 2)) << made;
    }
}

}  // namespace
