#include "ping/MtuSearch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "ping/Probe.h"
#include "platform/EchoClassify.h"
#include "platform/ReplyRules.h"

namespace ping {
namespace {

constexpr uint32_t kMaxPacket4 = 65535;  // an IPv4 total length
constexpr uint32_t kMaxPacket6 = 65575;  // 40 + an IPv6 payload length of 65535
constexpr uint32_t kControlPayload = 56;
constexpr uint32_t kSilentHops = 3;  // the hop scan gives up after these many hops in a row

uint32_t LeastMtu(int family) {
    return family == AF_INET6 ? 1280 : 68;
}

uint32_t MaxPacket(int family) {
    return family == AF_INET6 ? kMaxPacket6 : kMaxPacket4;
}

// A fill of its own for each sequence, so a byte echoed from another request shows as damage.
void Fill(uint16_t sequence, std::vector<uint8_t>* out) {
    uint32_t x = (0x9E3779B9u ^ (uint32_t{sequence} * 0x85EBCA6Bu)) | 1;
    for (uint8_t& b : *out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
}

// What became of one request.
struct Sent {
    uint16_t sequence = 0;
    uint32_t size = 0;  // IP packet bytes
    uint8_t ttl = 255;
    bool fragment = false;
    bool control = false;
    std::vector<uint8_t> payload;
    enum class Fate : uint8_t { Lost, Ok, Damaged, Truncated, TooBig, TimeExceeded, Unreachable };
    Fate fate = Fate::Lost;
    bool answered = false;
    platform::IpAddress from;
    uint32_t mtu = 0;  // TooBig
    uint32_t replySize = 0;
    std::vector<ByteDiff> differing;
    bool checksumFailed = false;
    uint32_t ignoredTooBig = 0;
};

// What one round at a size showed: its probes' fates, and whether the controls came back.
struct Round {
    uint32_t ok = 0, damaged = 0, truncated = 0, tooBig = 0;
    uint32_t controlsOk = 0, controls = 0;
    uint32_t mtu = 0;  // a believed Packet Too Big's
    platform::IpAddress from;
    bool Fits() const { return ok != 0; }
    bool Crossed() const { return ok + damaged + truncated != 0; }
    // RFC 4821: a size's losses say it is too big only while its controls come back.
    bool Judged() const { return Crossed() || tooBig != 0 || controlsOk == controls; }
};

class Search {
  public:
    Search(MtuChannel& channel, const MtuConfig& config)
        : ch(channel),
          cfg(config),
          family(channel.Family()),
          headers(MtuHeaders(family)),
          controlSize(config.controlSize != 0 ? config.controlSize : headers + kControlPayload),
          sequence(channel.LastSequence()) {}
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    MtuResult Run() {
        const uint32_t top = std::min(std::max(InterfaceOr1500(), controlSize), MaxPacket(family));
        const uint32_t lo = SearchSizes(controlSize, top, false);
        if (!cutShort && lo != 0 && cfg.fragmented) {
            result.fragmentedSearched = true;
            result.largestFragmented = SearchSizes(lo, MaxPacket(family), true);
        }
        result.mtu = lo;
        for (auto& [key, row] : rows) {
            result.sizes.push_back(row);
        }
        Conclude();
        return std::move(result);
    }

  private:
    // The largest size in (lo, top] that crosses intact, by bisection: top first, since most
    // paths carry what the interface does; a believed Packet Too Big's MTU next. lo: a size
    // known to cross (the controls' until they are seen, and then it is).
    uint32_t SearchSizes(uint32_t lo, uint32_t top, bool fragment) {
        uint32_t hi = top + 1;  // the smallest size known not to cross intact
        uint32_t candidate = top;
        bool seen = fragment;  // a size crossed intact
        uint32_t told = 0;
        while (hi - lo > 1 && !cutShort) {
            const Round r = Judge(candidate, fragment);
            if (r.controlsOk != 0) {
                seen = true;
            }
            if (!r.Judged()) {
                cutShort = seen;
                break;
            }
            uint32_t next = 0;
            if (r.Fits()) {
                lo = candidate;
                if (candidate == told) {
                    hi = candidate + 1;  // the hop's word for the sizes above
                }
            } else {
                hi = candidate;
                if (r.tooBig != 0 && r.mtu > lo && r.mtu < candidate) {
                    next = told = r.mtu;
                    result.toldBy = r.from;
                }
            }
            candidate = next != 0 ? next : lo + (hi - lo) / 2;
        }
        if (!seen) {
            return 0;
        }
        if (!fragment) {
            firstTooBig = hi;
            toldMtu = told;
        }
        return lo;
    }

    // A round at `size`, again while its controls were lost (at most cfg.retries times).
    Round Judge(uint32_t size, bool fragment) {
        Round r;
        for (uint32_t attempt = 0; attempt <= cfg.retries; ++attempt) {
            r = Probe(size, fragment);
            if (r.Judged()) {
                break;
            }
        }
        return r;
    }

    // A control, the size's probes, a control: all in flight at once, and one wait.
    Round Probe(uint32_t size, bool fragment) {
        std::vector<Sent> out;
        out.push_back(Make(controlSize, 255, false, true));
        for (uint32_t i = 0; i < cfg.probesPerSize; ++i) {
            out.push_back(Make(size, 255, fragment, false));
        }
        out.push_back(Make(controlSize, 255, false, true));
        Exchange(out);
        Round r;
        for (const Sent& s : out) {
            Record(s);
            if (s.control) {
                ++r.controls;
                r.controlsOk += s.fate == Sent::Fate::Ok ? 1 : 0;
                continue;
            }
            r.ok += s.fate == Sent::Fate::Ok ? 1 : 0;
            r.damaged += s.fate == Sent::Fate::Damaged ? 1 : 0;
            r.truncated += s.fate == Sent::Fate::Truncated ? 1 : 0;
            if (s.fate == Sent::Fate::TooBig) {
                ++r.tooBig;
                r.mtu = s.mtu;
                r.from = s.from;
            }
        }
        return r;
    }

    Sent Make(uint32_t size, uint8_t ttl, bool fragment, bool control) {
        Sent s;
        s.sequence = ++sequence;
        s.size = size;
        s.ttl = ttl;
        s.fragment = fragment;
        s.control = control;
        s.payload.resize(size - headers);
        Fill(s.sequence, &s.payload);
        return s;
    }

    // Sends each, then reads until all are answered or the round's time is up.
    void Exchange(std::vector<Sent>& out) {
        size_t open = 0;
        for (Sent& s : out) {
            ++result.probes;
            if (ch.Send(s.sequence, s.payload.data(), static_cast<uint32_t>(s.payload.size()),
                        s.ttl, s.fragment)) {
                ++open;
            } else {
                s.answered = true;  // it did not leave: lost, here
            }
        }
        const int64_t deadline = ch.NowUs() + int64_t{cfg.timeoutMs} * 1000;
        while (open != 0) {
            const MtuEvent e = ch.Receive(deadline);
            if (e.type == MtuEvent::Type::None) {
                break;
            }
            for (Sent& s : out) {
                if (s.sequence == e.sequence && !s.answered && Take(e, s)) {
                    --open;
                    break;
                }
            }
        }
    }

    // Whether `e` answers `s`; an unbelieved Packet Too Big leaves it open.
    bool Take(const MtuEvent& e, Sent& s) {
        s.from = e.from;
        switch (e.type) {
            case MtuEvent::Type::Reply:
                JudgeReply(e, s);
                break;
            case MtuEvent::Type::TooBig:
                if (!Believed(e, s)) {
                    ++s.ignoredTooBig;
                    return false;
                }
                s.fate = Sent::Fate::TooBig;
                s.mtu = e.mtu;
                break;
            case MtuEvent::Type::TimeExceeded:
            case MtuEvent::Type::Unreachable:
                if (!QuotesOurs(e, s)) {
                    return false;
                }
                s.fate = e.type == MtuEvent::Type::TimeExceeded ? Sent::Fate::TimeExceeded
                                                                : Sent::Fate::Unreachable;
                break;
            case MtuEvent::Type::None:
                return false;
        }
        s.answered = true;
        return true;
    }

    // It quotes this request and names an MTU smaller than it, that IP allows.
    bool Believed(const MtuEvent& e, const Sent& s) const {
        return e.mtu >= LeastMtu(family) && e.mtu < s.size && QuotesOurs(e, s);
    }

    // The reply rules' test of a quoted header.
    static bool QuotesOurs(const MtuEvent& e, const Sent& s) {
        platform::EchoEvent quote;
        quote.quotedSize = e.quotedSize;
        quote.payloadSize = e.payloadSize;
        return platform::QuotesRequestOf(quote, static_cast<uint32_t>(s.payload.size()));
    }

    void JudgeReply(const MtuEvent& e, Sent& s) {
        ProbeOutcome o;
        const auto size = static_cast<uint32_t>(s.payload.size());
        JudgeEcho(s.payload.data(), size, e.payload, e.payloadSize, e.checksumOk, &o);
        s.replySize = e.payloadSize + headers;
        s.checksumFailed = o.checksumFailed;
        s.differing = std::move(o.differing);
        if (o.kind == OutcomeKind::Ok) {
            s.fate = Sent::Fate::Ok;
        } else if (e.payloadSize < size && s.differing.empty()) {
            s.fate = Sent::Fate::Truncated;  // what came back is what was sent, but short
        } else {
            s.fate = Sent::Fate::Damaged;
        }
    }

    void Record(const Sent& s) {
        MtuSizeResult& row = rows[{s.fragment, s.size}];
        row.size = s.size;
        row.fragmented = s.fragment;
        row.control = s.control;
        ++row.sent;
        row.ignoredTooBig += s.ignoredTooBig;
        switch (s.fate) {
            case Sent::Fate::Ok:
                ++row.ok;
                break;
            case Sent::Fate::Damaged:
                ++row.damaged;
                AddDamage(s, row.damage);
                break;
            case Sent::Fate::Truncated:
                ++row.truncated;
                row.shortestReply =
                    row.shortestReply == 0 ? s.replySize : std::min(row.shortestReply, s.replySize);
                break;
            case Sent::Fate::TooBig:
                ++row.tooBig;
                row.mtuNamed = s.mtu;
                row.toldBy = s.from;
                break;
            default:
                ++row.lost;
        }
    }

    static void AddDamage(const Sent& s, MtuDamage& d) {
        for (const ByteDiff& b : s.differing) {
            d.firstOffset = d.bytes == 0 ? b.offset : std::min(d.firstOffset, b.offset);
            d.lastOffset = std::max(d.lastOffset, b.offset);
            ++d.bytes;
            d.bits += static_cast<uint64_t>(__builtin_popcount(b.sent ^ b.received));
        }
        d.checksumFailed += s.checksumFailed ? 1 : 0;
    }

    // The largest intact size below the smallest size whose echoes showed `bad` (0: none
    // below it was); nullopt when no echo showed it.
    std::optional<uint32_t> Below(uint32_t MtuSizeResult::*bad) const {
        uint32_t first = 0;
        for (const MtuSizeResult& r : result.sizes) {
            if (r.*bad != 0 && (first == 0 || r.size < first)) {
                first = r.size;
            }
        }
        if (first == 0) {
            return std::nullopt;
        }
        uint32_t below = 0;
        for (const MtuSizeResult& r : result.sizes) {
            if (r.size < first && r.ok != 0 && r.*bad == 0) {
                below = std::max(below, r.size);
            }
        }
        return below;
    }

    // An interface whose MTU could not be told is taken for Ethernet's.
    uint32_t InterfaceOr1500() const { return cfg.interfaceMtu != 0 ? cfg.interfaceMtu : 1500; }

    void Conclude();
    void ScanHops(bool told);
    static std::string Verdict(const MtuResult& r);

    MtuChannel& ch;
    const MtuConfig cfg;
    const int family;
    const uint32_t headers;
    const uint32_t controlSize;
    uint16_t sequence;
    bool cutShort = false;
    uint32_t firstTooBig = 0;  // the smallest unfragmented size that did not cross intact
    uint32_t toldMtu = 0;      // a believed Packet Too Big's MTU
    std::map<std::pair<bool, uint32_t>, MtuSizeResult> rows;
    MtuResult result;
};

void Search::Conclude() {
    MtuResult& r = result;
    const std::optional<uint32_t> damage = Below(&MtuSizeResult::damaged);
    const std::optional<uint32_t> truncation = Below(&MtuSizeResult::truncated);
    if (damage) {
        r.finding = MtuFinding::Damage;  // even where nothing else crossed: damage is news
        r.damageAbove = *damage;
    } else if (r.mtu == 0) {
        r.finding = MtuFinding::NoneThrough;
    } else if (truncation) {
        r.finding = MtuFinding::Truncation;
        r.truncatedAbove = *truncation;
    } else if (cutShort) {
        r.finding = MtuFinding::CutShort;
    } else if (toldMtu != 0 && toldMtu == r.mtu) {
        r.finding = MtuFinding::Told;
    } else if (r.mtu >= std::min(InterfaceOr1500(), MaxPacket(family))) {
        r.finding = MtuFinding::Interface;
    } else {
        r.finding = MtuFinding::BlackHole;
    }
    if (r.finding != MtuFinding::Told) {
        r.toldBy = {};
    }
    if (r.finding == MtuFinding::Told || r.finding == MtuFinding::BlackHole) {
        ScanHops(r.finding == MtuFinding::Told);
    }
    r.verdict = Verdict(r);
}

// Hop by hop at the smallest size too big, a control beside each: the hop that says Packet Too
// Big answers Time Exceeded one hop limit lower (the hop limit is looked at before the size),
// and past a black hole only the control gets an answer.
void Search::ScanHops(bool told) {
    std::map<uint32_t, platform::IpAddress> answered;  // hop -> who said Time Exceeded at size
    uint32_t silent = 0;
    for (uint32_t ttl = 1; ttl <= cfg.maxHops && silent < kSilentHops; ++ttl) {
        std::vector<Sent> out;
        out.push_back(Make(firstTooBig, static_cast<uint8_t>(ttl), false, false));
        out.push_back(Make(controlSize, static_cast<uint8_t>(ttl), false, true));
        Exchange(out);
        const Sent& big = out[0];
        const Sent& control = out[1];
        silent = big.fate == Sent::Fate::Lost && control.fate == Sent::Fate::Lost ? silent + 1 : 0;
        if (big.fate == Sent::Fate::TimeExceeded) {
            answered[ttl] = big.from;
            continue;
        }
        if (told && big.fate == Sent::Fate::TooBig) {
            result.hop = ttl > 1 ? ttl - 1 : 1;
            for (const auto& [hop, who] : answered) {
                if (who == big.from) {
                    result.hop = hop;
                }
            }
            result.hopAddress = big.from;
            return;
        }
        if (!told && big.fate == Sent::Fate::Lost && control.fate != Sent::Fate::Lost) {
            break;  // the control got further: the hole is past the last hop that answered
        }
        if (control.fate == Sent::Fate::Ok || big.fate == Sent::Fate::Ok) {
            break;  // the target: no hop on the way said anything
        }
    }
    if (!told && !answered.empty()) {
        result.hop = answered.rbegin()->first;
        result.hopAddress = answered.rbegin()->second;
    }
}

std::string Search::Verdict(const MtuResult& r) {
    char text[160];
    switch (r.finding) {
        case MtuFinding::Interface:
            std::snprintf(text, sizeof text, "path MTU %u (the interface's: nothing larger leaves)",
                          r.mtu);
            break;
        case MtuFinding::Told:
            std::snprintf(text, sizeof text, "path MTU %u (told by %s)", r.mtu,
                          r.toldBy.Text().c_str());
            break;
        case MtuFinding::BlackHole:
            std::snprintf(text, sizeof text,
                          "path MTU %u (inferred: larger sizes lost, no Packet Too Big: a black "
                          "hole)",
                          r.mtu);
            break;
        case MtuFinding::Damage:
            std::snprintf(text, sizeof text, "damage above %u bytes", r.damageAbove);
            break;
        case MtuFinding::Truncation:
            std::snprintf(text, sizeof text, "replies above %u truncated", r.truncatedAbove);
            break;
        case MtuFinding::CutShort:
            std::snprintf(text, sizeof text,
                          "path MTU at least %u (cut short: the control probes were lost)", r.mtu);
            break;
        case MtuFinding::NoneThrough:
            std::snprintf(text, sizeof text, "no size got through");
            break;
    }
    return text;
}

}  // namespace

uint32_t MtuHeaders(int family) {
    return family == AF_INET6 ? 48 : 28;
}

MtuResult SearchMtu(MtuChannel& channel, const MtuConfig& config) {
    return Search(channel, config).Run();
}

Search::~Search() {
    ch.Used(sequence);
}

int MtuExitStatus(const MtuResult& result) {
    if (result.finding == MtuFinding::Damage) {
        return 3;
    }
    const bool found = result.mtu != 0 && result.finding != MtuFinding::CutShort &&
                       result.finding != MtuFinding::NoneThrough;
    return found ? 0 : 1;
}

}  // namespace ping
