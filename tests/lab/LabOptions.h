#pragma once

// How the lab's echo responder misbehaves. The responder and the tests read the same option
// text, so a test knows what the host it talks to was told to do.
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
};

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
};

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

    bool Hits(unsigned request) const { return every != 0 && request % every == 0; }
    // Code of the n-th error reply (counted from 0).
    int Code(unsigned n) const {
        if (!codes.empty()) {
            return codes[n % codes.size()];
        }
        return 0;
    }
};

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
        if (w == "--mode") {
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
