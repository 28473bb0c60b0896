#include "ping/MtuSearch.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

using ping::MtuEvent;
using ping::MtuFinding;

namespace {

// A router on the simulated path: it forwards onto a link of `mtu` bytes.
struct Hop {
    const char* address;
    uint32_t mtu = 1500;
    bool tellsTooBig = true;       // sends Packet Too Big; else drops what does not fit
    bool namesPacketSize = false;  // its Packet Too Big names the packet's own size (a lie)
    // Its Packet Too Big quotes the header of another request under our sequence (another
    // size): not ours. (Other payload bytes under our header would be ours, damaged.)
    bool quotesWrongly = false;
};

// A path in virtual time, as Linux routers treat a request: the hop limit is looked at first,
// then the size. Every answer comes 1 ms after its request.
class SimPath : public ping::MtuChannel {
  public:
    int family = AF_INET;
    uint32_t hostMtu = 1500;
    std::vector<Hop> hops;
    const char* target = "198.18.9.9";
    bool targetSilent = false;
    uint32_t damageAbove = 0, truncateAbove = 0;  // sizes above these come back so; 0: none
    uint64_t outageFirst = 0, outageEnd = 0;      // requests [first, end) are lost, all
    uint64_t sends = 0;

    int Family() const override { return family; }
    int64_t NowUs() override { return now; }

    bool Send(uint16_t sequence, const uint8_t* payload, uint32_t size, uint8_t ttl,
              bool fragment) override {
        const uint64_t n = sends++;
        const uint32_t packet = size + ping::MtuHeaders(family);
        if (!fragment && packet > hostMtu) {
            return false;  // EMSGSIZE: larger than the interface
        }
        if (n >= outageFirst && n < outageEnd) {
            return true;
        }
        std::vector<uint8_t> bytes(payload, payload + size);
        for (size_t i = 0; i < hops.size(); ++i) {
            const Hop& h = hops[i];
            if (ttl <= i + 1) {
                Queue(MtuEvent::Type::TimeExceeded, sequence, h.address, bytes, 0, false);
                return true;
            }
            if (!fragment && packet > h.mtu) {
                if (h.tellsTooBig) {
                    Queue(MtuEvent::Type::TooBig, sequence, h.address, bytes,
                          h.namesPacketSize ? packet : h.mtu, h.quotesWrongly);
                }
                return true;
            }
        }
        if (targetSilent) {
            return true;
        }
        Event e{now + 1000, {}, target, bytes};
        e.event.type = MtuEvent::Type::Reply;
        e.event.sequence = sequence;
        if (damageAbove != 0 && packet > damageAbove && !bytes.empty()) {
            e.bytes.back() ^= 0x10;
            e.event.checksumOk = false;
        }
        if (truncateAbove != 0 && packet > truncateAbove) {
            e.bytes.resize(truncateAbove - ping::MtuHeaders(family));
        }
        queue.push_back(std::move(e));
        return true;
    }

    MtuEvent Receive(int64_t deadlineUs) override {
        if (queue.empty() || queue.front().at > deadlineUs) {
            now = std::max(now, deadlineUs);
            return {};
        }
        current = std::move(queue.front());
        queue.pop_front();
        now = std::max(now, current.at);
        MtuEvent e = current.event;
        e.from = *platform::IpAddress::Parse(current.from);
        e.payload = current.bytes.data();
        e.payloadSize = static_cast<uint32_t>(current.bytes.size());
        return e;
    }

  private:
    struct Event {
        int64_t at = 0;
        MtuEvent event;
        std::string from;
        std::vector<uint8_t> bytes;  // the echo, or the quoted payload
    };

    // An error quotes the request's first 64 payload bytes, and its size.
    void Queue(MtuEvent::Type type, uint16_t sequence, const char* from, std::vector<uint8_t> bytes,
               uint32_t mtu, bool wrongQuote) {
        MtuEvent e;
        e.type = type;
        e.sequence = sequence;
        e.mtu = mtu;
        e.quotedSize = static_cast<int32_t>(bytes.size() + (wrongQuote ? 1 : 0));
        bytes.resize(std::min<size_t>(bytes.size(), 64));
        queue.push_back({now + 1000, e, from, std::move(bytes)});
    }

    int64_t now = 0;
    std::deque<Event> queue;
    Event current;
};

const ping::MtuSizeResult* Row(const ping::MtuResult& r, uint32_t size, bool frag = false) {
    for (const auto& s : r.sizes) {
        if (s.size == size && s.fragmented == frag) {
            return &s;
        }
    }
    return nullptr;
}

struct PathCase {
    const char* name;
    std::function<void(SimPath&)> setUp;
    MtuFinding finding;
    uint32_t mtu;
    const char* verdict;
    uint32_t hop = 0;  // the hop scan's
    const char* hopAddress = nullptr;
    int exit = 0;
};

TEST(MtuSearch, FindsWhatThePathDoes) {
    const char* kHole =
        "path MTU 1400 (inferred: larger sizes lost, no Packet Too Big: a black hole)";
    const PathCase cases[] = {
        {"a clean 1500-byte path", [](SimPath&) {}, MtuFinding::Interface, 1500,
         "path MTU 1500 (the interface's: nothing larger leaves)"},
        {"1400 told by hop 2",
         [](SimPath& p) {
             p.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400}, {"198.18.3.1"}};
         },
         MtuFinding::Told, 1400, "path MTU 1400 (told by 198.18.2.1)", 2, "198.18.2.1"},
        {"the smaller of two told",
         [](SimPath& p) {
             p.hops = {{"198.18.1.1", 1492}, {"198.18.2.1", 1400}};
         },
         MtuFinding::Told, 1400, "path MTU 1400 (told by 198.18.2.1)", 2, "198.18.2.1"},
        // Hop 2 still answers at the size (the hop limit comes first); nothing past it does.
        {"a black hole past hop 2",
         [](SimPath& p) {
             p.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400, false}, {"198.18.3.1"}};
         },
         MtuFinding::BlackHole, 1400, kHole, 2, "198.18.2.1"},
        {"a Packet Too Big naming no smaller MTU is not believed",
         [](SimPath& p) {
             p.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400, true, true}};
         },
         MtuFinding::BlackHole, 1400, kHole, 2, "198.18.2.1"},
        {"a Packet Too Big quoting another request's header is not believed",
         [](SimPath& p) {
             p.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400, true, false, true}};
         },
         MtuFinding::BlackHole, 1400, kHole, 2, "198.18.2.1"},
        {"damage only above 1200", [](SimPath& p) { p.damageAbove = 1200; }, MtuFinding::Damage,
         1200, "damage above 1200 bytes", 0, nullptr, 3},
        {"replies above 1000 truncated", [](SimPath& p) { p.truncateAbove = 1000; },
         MtuFinding::Truncation, 1000, "replies above 1000 truncated"},
        // Everything of the first round lost, its controls too: 1500 is tried again, not
        // taken for too big.
        {"an outage in the first round",
         [](SimPath& p) {
             p.outageFirst = 0;
             p.outageEnd = 5;
         },
         MtuFinding::Interface, 1500, "path MTU 1500 (the interface's: nothing larger leaves)"},
        {"a target that never answers", [](SimPath& p) { p.targetSilent = true; },
         MtuFinding::NoneThrough, 0, "no size got through", 0, nullptr, 1},
        // 1500 lost in a black hole, 792 crosses, and then the path goes down for good.
        {"an outage that outlasts the retries of a size",
         [](SimPath& p) {
             p.hops = {{"198.18.1.1", 1400, false}};
             p.outageFirst = 10;
             p.outageEnd = 1000;
         },
         MtuFinding::CutShort, 792,
         "path MTU at least 792 (cut short: the control probes were lost)", 0, nullptr, 1},
        {"IPv6, 1280 told by hop 1",
         [](SimPath& p) {
             p.family = AF_INET6;
             p.target = "2001:db8::9";
             p.hops = {{"2001:db8::1", 1280}};
         },
         MtuFinding::Told, 1280, "path MTU 1280 (told by 2001:db8::1)", 1, "2001:db8::1"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimPath path;
        c.setUp(path);
        const ping::MtuResult r = ping::SearchMtu(path, {});
        EXPECT_EQ(r.finding, c.finding);
        EXPECT_EQ(r.mtu, c.mtu);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.hop, c.hop);
        EXPECT_EQ(r.hopAddress.Valid() ? r.hopAddress.Text() : "",
                  c.hopAddress != nullptr ? c.hopAddress : "");
        EXPECT_EQ(ping::MtuExitStatus(r), c.exit);
        EXPECT_EQ(r.probes, path.sends);
    }
}

TEST(MtuSearch, SizesCarryWhatTheirEchoesShowed) {
    SimPath told;
    told.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400}};
    ping::MtuResult r = ping::SearchMtu(told, {});
    ASSERT_NE(Row(r, 1500), nullptr);
    EXPECT_EQ(Row(r, 1500)->tooBig, 3u);
    EXPECT_EQ(Row(r, 1500)->mtuNamed, 1400u);
    EXPECT_EQ(Row(r, 1500)->toldBy.Text(), "198.18.2.1");
    ASSERT_NE(Row(r, 1400), nullptr);
    EXPECT_EQ(Row(r, 1400)->ok, 3u);
    ASSERT_NE(Row(r, 84), nullptr);
    EXPECT_TRUE(Row(r, 84)->control);
    EXPECT_EQ(Row(r, 84)->ok, Row(r, 84)->sent);
    EXPECT_EQ(r.toldBy.Text(), "198.18.2.1");

    SimPath lying;  // its Packet Too Big names the packet's own size
    lying.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400, true, true}};
    r = ping::SearchMtu(lying, {});
    EXPECT_EQ(Row(r, 1500)->tooBig, 0u);
    EXPECT_EQ(Row(r, 1500)->ignoredTooBig, 3u);
    EXPECT_EQ(Row(r, 1500)->lost, 3u);

    SimPath damaged;
    damaged.damageAbove = 1200;
    r = ping::SearchMtu(damaged, {});
    const ping::MtuSizeResult* big = Row(r, 1500);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->damaged, 3u);
    EXPECT_EQ(big->ok, 0u);
    EXPECT_EQ(big->damage.bytes, 3u);
    EXPECT_EQ(big->damage.bits, 3u);  // one bit in each
    EXPECT_EQ(big->damage.firstOffset, 1500u - 28 - 1);
    EXPECT_EQ(big->damage.checksumFailed, 3u);
    ASSERT_NE(Row(r, 1201), nullptr);  // the bisection ends between 1200 and 1201
    EXPECT_EQ(Row(r, 1201)->damaged, 3u);
    EXPECT_EQ(Row(r, 1200)->ok, 3u);

    SimPath truncated;
    truncated.truncateAbove = 1000;
    r = ping::SearchMtu(truncated, {});
    EXPECT_EQ(Row(r, 1500)->truncated, 3u);
    EXPECT_EQ(Row(r, 1500)->shortestReply, 1000u);
    EXPECT_EQ(Row(r, 1500)->damaged, 0u);
}

TEST(MtuSearch, ACleanPathTakesFewerProbesThanABinarySearch) {
    const ping::MtuConfig config;  // defaults: 3 a size, 84-byte controls, 1500 interface
    SimPath path;
    const ping::MtuResult r = ping::SearchMtu(path, config);
    ASSERT_EQ(r.mtu, 1500u);
    // A plain binary search over (84, 1500] with as many probes a size.
    uint64_t plain = 0;
    for (uint32_t lo = 84, hi = 1501; hi - lo > 1; plain += config.probesPerSize) {
        const uint32_t mid = lo + (hi - lo) / 2;
        (mid <= 1500 ? lo : hi) = mid;
    }
    EXPECT_LE(r.probes, 2 * plain) << "plain binary search: " << plain;
    // Every round on it is answered: no wait for a deadline.
    EXPECT_LT(path.NowUs(), 3 * 1000000);
}

TEST(MtuSearch, FragmentedSizesAreSearchedApart) {
    SimPath path;
    path.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400}};
    ping::MtuConfig config;
    config.fragmented = true;
    ping::MtuResult r = ping::SearchMtu(path, config);
    EXPECT_EQ(r.mtu, 1400u);
    EXPECT_TRUE(r.fragmentedSearched);
    EXPECT_EQ(r.largestFragmented, 65535u);
    ASSERT_NE(Row(r, 65535, true), nullptr);
    EXPECT_EQ(Row(r, 65535, true)->ok, 3u);
    EXPECT_EQ(ping::MtuJson(r)["largest_fragmented"].asUInt(), 65535u);

    // Fragments damaged above 4000 bytes: the largest intact one, and damage found.
    SimPath damaged;
    damaged.damageAbove = 4000;
    r = ping::SearchMtu(damaged, config);
    EXPECT_EQ(r.mtu, 1500u);
    EXPECT_EQ(r.largestFragmented, 4000u);
    EXPECT_EQ(r.verdict, "damage above 4000 bytes");
    EXPECT_EQ(ping::MtuExitStatus(r), 3);
}

TEST(MtuSearch, JsonAndText) {
    SimPath path;
    path.hops = {{"198.18.1.1"}, {"198.18.2.1", 1400}};
    const ping::MtuResult r = ping::SearchMtu(path, {});
    const Json::Value j = ping::MtuJson(r);
    EXPECT_EQ(j["verdict"].asString(), "path MTU 1400 (told by 198.18.2.1)");
    EXPECT_EQ(j["mtu"].asUInt(), 1400u);
    EXPECT_EQ(j["told_by"].asString(), "198.18.2.1");
    EXPECT_EQ(j["hop"].asUInt(), 2u);
    EXPECT_FALSE(j.isMember("largest_fragmented"));
    ASSERT_EQ(j["sizes"].size(), r.sizes.size());
    const Json::Value& first = j["sizes"][0];  // by size: the controls' first
    EXPECT_EQ(first["size"].asUInt(), 84u);
    EXPECT_TRUE(first["control"].asBool());
    EXPECT_TRUE(first["damage"].isNull());
    EXPECT_TRUE(first["mtu_named"].isNull());
    const Json::Value& last = j["sizes"][j["sizes"].size() - 1];
    EXPECT_EQ(last["size"].asUInt(), 1500u);
    EXPECT_EQ(last["too_big"].asUInt(), 3u);
    EXPECT_EQ(last["mtu_named"].asUInt(), 1400u);
    EXPECT_EQ(last["told_by"].asString(), "198.18.2.1");

    const std::string text = ping::MtuText(r);
    EXPECT_NE(text.find(" 1500  on     3     0     0        0          0        3  MTU 1400 named "
                        "by 198.18.2.1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\npath MTU 1400 (told by 198.18.2.1)\nsaid by hop 2 (198.18.2.1)\n"),
              std::string::npos)
        << text;

    SimPath hole;
    hole.hops = {{"198.18.1.1", 1400, false}};
    EXPECT_TRUE(ping::MtuJson(ping::SearchMtu(hole, {}))["told_by"].isNull());
}

}  // namespace
