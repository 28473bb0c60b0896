#pragma once

// How the lab's echo responder misbehaves. The responder and the tests read the same option
// text, so a test knows what the host it talks to was told to do.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace lab {

enum class Fault {
    Echo,          // correct reply
    Flip,          // one payload bit changed
    Short,         // payload one byte short
    Long,          // payload one byte longer
    Drop,          // no reply
    Late,          // reply after lateMs
    WrongId,       // identifier + 1
    WrongSeq,      // sequence number + 1
    BadChecksum,   // ICMP checksum off by one bit
    Duplicate,     // the correct reply twice
    Unreachable,   // destination unreachable quoting the request
    TimeExceeded,  // time exceeded quoting the request
    WrongSource,   // correct reply sent from the second address
    ForeignError,  // destination unreachable quoting the request as if sent to another host
    FlipAt,        // bit `bit` of payload byte `offset` changed (echo when the payload is shorter)
    Stuck,         // bit `bit` stuck at 1 in every payload byte (echo when it was set everywhere)
    ForgeNext,     // correct reply, then a forged reply for the next sequence with other bytes
    // Correct reply after slowMs, inside a flood of floodMs (at most floodCount packets) of:
    FloodWrongId,      // echo replies with another identifier
    FloodWrongSeq,     // echo replies with our identifier and earlier sequences
    FloodBadChecksum,  // replies with a broken checksum, an earlier sequence or another id
    FloodError,        // destination unreachables quoting our request under earlier sequences
    // Many in flight: replies that name the probe by sequence but carry other bytes.
    Stale,             // the previous request's payload over the common length, own size
    Swap,              // held until the next request comes; the two then swap payloads
    DuplicateDamaged,  // the correct reply, then a copy with bit 0 of byte 0 flipped
    // Held until a request with the same identifier and sequence comes, then sent in place of
    // that request's own reply.
    HoldWrap,
    // Packet too big (IPv6) or fragmentation needed (IPv4), reporting an MTU of kTooBigMtu
    // (or --mtu).
    TooBig,
    // The low bit of the sequence field set after the reply's checksum was made, as a device in
    // the path does: a raw socket sees a reply whose header cannot be trusted (unchanged, its
    // checksum still holding, where the bit was set already).
    SeqDamage,
};
inline constexpr unsigned kTooBigMtu = 1280;

struct FaultName {
    Fault fault;
    const char* name;
};

inline constexpr FaultName kFaultNames[] = {
    {Fault::Echo, "echo"},
    {Fault::Flip, "flip"},
    {Fault::Short, "short"},
    {Fault::Long, "long"},
    {Fault::Drop, "drop"},
    {Fault::Late, "late"},
    {Fault::WrongId, "wrong-id"},
    {Fault::WrongSeq, "wrong-seq"},
    {Fault::BadChecksum, "bad-checksum"},
    {Fault::Duplicate, "duplicate"},
    {Fault::Unreachable, "unreachable"},
    {Fault::TimeExceeded, "time-exceeded"},
    {Fault::WrongSource, "wrong-source"},
    {Fault::ForeignError, "foreign-error"},
    {Fault::FlipAt, "flip-at"},
    {Fault::Stuck, "stuck"},
    {Fault::ForgeNext, "forge-next"},
    {Fault::FloodWrongId, "flood-wrong-id"},
    {Fault::FloodWrongSeq, "flood-wrong-seq"},
    {Fault::FloodBadChecksum, "flood-bad-checksum"},
    {Fault::FloodError, "flood-error"},
    {Fault::Stale, "stale"},
    {Fault::Swap, "swap"},
    {Fault::DuplicateDamaged, "duplicate-damaged"},
    {Fault::HoldWrap, "hold-wrap"},
    {Fault::TooBig, "too-big"},
    {Fault::SeqDamage, "seq-damage"},
};

inline bool IsFlood(Fault f) {
    return f == Fault::FloodWrongId || f == Fault::FloodWrongSeq || f == Fault::FloodBadChecksum ||
           f == Fault::FloodError;
}

// A fixed, well-mixed hash (splitmix64), so the tests can tell from the seed alone which
// requests the responder lost and how long it delayed each.
inline uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline const char* Name(Fault f) {
    for (const auto& n : kFaultNames) {
        if (n.fault == f) {
            return n.name;
        }
    }
    return "?";
}

inline bool ParseFault(const std::string& text, Fault* f) {
    for (const auto& n : kFaultNames) {
        if (text == n.name) {
            *f = n.fault;
            return true;
        }
    }
    return false;
}

struct Options {
    Fault mode = Fault::Echo;
    // The fault hits request number k (counted from 1) when k % every == 0; the others are
    // answered correctly.
    unsigned every = 1;
    // ICMP codes of the error replies, used in turn.
    std::vector<int> codes;
    int lateMs = 1500;
    // Delay of every correct reply, so a late reply can arrive while a probe still waits.
    int slowMs = 0;
    // Delay of every faulty answer but a late one, e.g. an error that comes after the timeout.
    int faultDelayMs = 0;
    std::string source2;
    unsigned offset = 0;  // flip-at
    int bit = 0;          // flip-at, stuck: 0 = least significant
    double lossPercent = 0;
    uint64_t seed = 1;
    int delayMinMs = 0;  // every answer waits a further random delay in this range
    int delayMaxMs = -1;
    unsigned floodCount = 2000000;  // per flood
    int floodMs = 1500;
    unsigned floodThreads = 4;
    // Every request that comes in within [silentAtMs, silentAtMs + silentMs) ms after the first
    // one is lost: a link gone silent for a while.
    int64_t silentAtMs = 0;
    int64_t silentMs = 0;
    // Seconds of foreign echo traffic in the prober's namespace (lab_fixture.sh runs it).
    int foreignFloodS = 0;
    // Flip, flip-at, stuck, short and long damage the reply after its checksum was made.
    bool inPath = false;
    // Unreachable and time exceeded quote another request under the request's sequence.
    bool quoteStale = false;
    // Time exceeded quotes the whole request with payload bytes damaged (logged as bits), as a
    // router behind a faulty hop does.
    bool quoteDamaged = false;
    unsigned tooBigMtu = kTooBigMtu;
    // 4 or 6: the lab's IP version (from LAB_FAMILY; the responder's own --family).
    int family = 4;

    bool Hits(unsigned request) const { return every != 0 && request % every == 0; }
    // Request number `request` (from 1) is lost, whatever the mode.
    bool Lost(unsigned request) const {
        if (lossPercent <= 0) {
            return false;
        }
        const double u = static_cast<double>(Mix(Mix(seed) + request) >> 11) * 0x1p-53;
        return u * 100.0 < lossPercent;
    }
    bool Silent(int64_t msAfterFirst) const {
        return silentMs > 0 && msAfterFirst >= silentAtMs && msAfterFirst < silentAtMs + silentMs;
    }
    // The further delay of the answer to request number `request`.
    int DelayMs(unsigned request) const {
        if (delayMaxMs < delayMinMs) {
            return 0;
        }
        const uint64_t span = static_cast<uint64_t>(delayMaxMs - delayMinMs) + 1;
        return delayMinMs + static_cast<int>(Mix(Mix(~seed) + request) % span);
    }
    // Code of the n-th error reply (counted from 0).
    int Code(unsigned n) const {
        if (!codes.empty()) {
            return codes[n % codes.size()];
        }
        return 0;
    }
};

// Whether the host's packet too big (fragmentation needed) is about a request of `size` payload
// bytes: only one larger than the MTU it names, and over IPv4 only one sent with Don't-Fragment.
inline bool TooBigConcerns(const Options& o, unsigned size, bool dontFragment) {
    const unsigned packet = size + 8 + (o.family == 6 ? 40 : 20);
    return (o.family == 6 || dontFragment) && o.tooBigMtu < packet;
}

// Takes the fault options out of argv-style words; the others are left in *rest.
// Returns an empty text on success, else what is wrong.
inline std::string ParseOptions(const std::vector<std::string>& words, Options* o,
                                std::vector<std::string>* rest) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= words.size()) {
                return false;
            }
            *out = words[++i];
            return true;
        };
        std::string v;
        if (w == "--in-path") {
            o->inPath = true;
        } else if (w == "--quote-stale") {
            o->quoteStale = true;
        } else if (w == "--quote-damaged") {
            o->quoteDamaged = true;
        } else if (w == "--mtu") {
            if (!value(&v) || std::atoi(v.c_str()) <= 0) {
                return "bad --mtu " + v;
            }
            o->tooBigMtu = static_cast<unsigned>(std::atoi(v.c_str()));
        } else if (w == "--mode") {
            if (!value(&v) || !ParseFault(v, &o->mode)) {
                return "bad --mode " + v;
            }
        } else if (w == "--every") {
            if (!value(&v) || std::atoi(v.c_str()) <= 0) {
                return "bad --every " + v;
            }
            o->every = static_cast<unsigned>(std::atoi(v.c_str()));
        } else if (w == "--codes") {
            if (!value(&v)) {
                return "bad --codes";
            }
            std::stringstream s(v);
            std::string item;
            while (std::getline(s, item, ',')) {
                o->codes.push_back(std::atoi(item.c_str()));
            }
        } else if (w == "--late-ms") {
            if (!value(&v)) {
                return "bad --late-ms";
            }
            o->lateMs = std::atoi(v.c_str());
        } else if (w == "--slow-ms") {
            if (!value(&v)) {
                return "bad --slow-ms";
            }
            o->slowMs = std::atoi(v.c_str());
        } else if (w == "--fault-delay-ms") {
            if (!value(&v)) {
                return "bad --fault-delay-ms";
            }
            o->faultDelayMs = std::atoi(v.c_str());
        } else if (w == "--offset" || w == "--bit" || w == "--seed" || w == "--flood-count" ||
                   w == "--flood-ms" || w == "--flood-threads" || w == "--foreign-flood") {
            char* end = nullptr;
            if (!value(&v) || v.empty()) {
                return "bad " + w;
            }
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (*end != '\0' || v[0] == '-') {
                return "bad " + w + " " + v;
            }
            if (w == "--offset") {
                o->offset = static_cast<unsigned>(n);
            } else if (w == "--bit") {
                if (n > 7) {
                    return "bad --bit " + v;
                }
                o->bit = static_cast<int>(n);
            } else if (w == "--seed") {
                o->seed = n;
            } else if (w == "--flood-count") {
                o->floodCount = static_cast<unsigned>(n);
            } else if (w == "--flood-ms") {
                o->floodMs = static_cast<int>(n);
            } else if (w == "--flood-threads") {
                o->floodThreads = static_cast<unsigned>(n == 0 ? 1 : n);
            } else {
                o->foreignFloodS = static_cast<int>(n);
            }
        } else if (w == "--silent-at-ms" || w == "--silent-ms") {
            char* end = nullptr;
            if (!value(&v) || v.empty() || v[0] == '-') {
                return "bad " + w;
            }
            const long long n = std::strtoll(v.c_str(), &end, 10);
            if (*end != '\0') {
                return "bad " + w + " " + v;
            }
            (w == "--silent-at-ms" ? o->silentAtMs : o->silentMs) = n;
        } else if (w == "--loss") {
            char* end = nullptr;
            if (!value(&v)) {
                return "bad --loss";
            }
            o->lossPercent = std::strtod(v.c_str(), &end);
            if (*end != '\0' || o->lossPercent < 0 || o->lossPercent > 100) {
                return "bad --loss " + v;
            }
        } else if (w == "--delay-ms") {
            if (!value(&v)) {
                return "bad --delay-ms";
            }
            const size_t dash = v.find('-', 1);
            o->delayMinMs = std::atoi(v.c_str());
            o->delayMaxMs =
                dash == std::string::npos ? o->delayMinMs : std::atoi(v.c_str() + dash + 1);
            if (o->delayMinMs < 0 || o->delayMaxMs < o->delayMinMs) {
                return "bad --delay-ms " + v;
            }
        } else if (w == "--source2") {
            if (!value(&v)) {
                return "bad --source2";
            }
            o->source2 = v;
        } else if (rest != nullptr) {
            rest->push_back(w);
        }
    }
    return {};
}

inline std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::stringstream s(text);
    std::string w;
    while (s >> w) {
        words.push_back(w);
    }
    return words;
}

}  // namespace lab
