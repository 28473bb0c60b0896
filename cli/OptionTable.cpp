/*
 * Turns the options of the command line into checked values in Options. ParseArguments finds the
 * row of each key with RowFor, fills a Field and calls the row's setter, which stores the value
 * and returns true, or returns false with the words for the error in Field::valid. Setters run in
 * the order typed, so they judge one option by itself; what depends on HOST or on several options
 * waits for Finish, which reads the notes left in Given. The same rows supply getopt_long's tables
 * and the help text, so a new option needs a key, a setter and a row here.
 */
#include "cli/OptionTable.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "cli/Duration.h"
#include "cli/Format.h"
#include "cli/Metrics.h"
#include "ping/InFlight.h"
#include "ping/PathRun.h"
#include "ping/Probe.h"

namespace cli {
namespace {

// Ceiling of -i and -W. As a timeout it is 3600000 ms, which fits the 32-bit timeoutMs.
constexpr auto kMaxWait = std::chrono::hours(1);
constexpr uint32_t kMaxSummarySeconds = 24 * 3600;
// Must stay within 32 bits, as SetRate narrows the number to uint32_t.
constexpr uint64_t kMaxRate = 10000000;
// The largest count or error limit that can be typed, 2^64 - 2; the messages of SetCount and
// SetErrorLimit spell it out and must change with it.
constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max() - 1;

// Returns false so that a setter can end in "parsed || Invalid(...)". ParseArguments puts the text
// in parentheses after the rejected value, so it has to read as a description of what is valid.
bool Invalid(Field& f, const char* valid) {
    f.valid = valid;
    return false;
}

// Serves both -4 and -6, told apart by the row's key; when both are typed the later one wins.
bool SetFamily(Field& f) {
    f.o.family = f.key == '4' ? AF_INET : AF_INET6;
    return true;
}

// countGiven tells a typed 100 from the default 100, which --mtu needs. Setting it before the
// number is parsed does no harm: on failure ParseArguments returns without handing its options to
// the caller.
bool SetCount(Field& f) {
    f.o.countGiven = true;
    return ParseNumber(f.arg, 0, kNoEnd, &f.o.count) ||
           Invalid(f, "a whole number from 0 to 18446744073709551614; 0: no end");
}

bool SetErrorLimit(Field& f) {
    return ParseNumber(f.arg, 0, kNoEnd, &f.o.errorLimit) ||
           Invalid(f, "a whole number from 0 to 18446744073709551614; 0: no limit");
}

// Checks against the larger IPv6 limit, as the targets are not read yet. For example, 65520 passes
// here, and SizeFits later refuses it for a HOST that is neither an IPv6 literal nor used with -6.
bool SetSize(Field& f) {
    // Over IPv4 at most kMaxPayload: checked once HOST is known.
    if (!ping::ParseSize(f.value, ping::kMaxPayload6, &f.o.payload.minSize, &f.o.payload.maxSize)) {
        return Invalid(f, "N or MIN-MAX bytes, from 0 to 65507, to 65527 over IPv6");
    }
    // Kept so that SizeFits can quote the value and the option as typed, long after this Field is
    // gone.
    f.given.sizeValue = f.value;
    f.given.sizeTyped = f.typed;
    return true;
}

bool SetPattern(Field& f) {
    // Parsed into a copy, from which only kind and hex are taken: the sizes set by -s stay as they
    // are in either order of the two options.
    ping::PayloadSpec spec = f.o.payload;
    if (!ping::ParsePattern(f.value, &spec)) {
        return Invalid(f, "random, zeros, ones, alt, walk, prbs7, prbs15, prbs31 or hex bytes");
    }
    f.o.payload.kind = spec.kind;
    f.o.payload.hex = spec.hex;
    f.o.pattern = f.value;
    return true;
}

// A bare number under 10 for an option in milliseconds was most likely meant as seconds, as
// ping reads it: said once, and taken as typed.
void NoteMilliseconds(Field& f) {
    // "-i 5" gets the note and still means 5 ms; "-i 10" and "-i 5ms" get none. Zero is the same
    // in both units, so it is left out.
    if (IsBareNumber(f.value) && f.value != "0" && std::strtod(f.value.c_str(), nullptr) < 10) {
        f.result.notes.push_back(f.typed + " " + f.value +
                                 " is in milliseconds; for seconds write " + f.typed + " " +
                                 f.value + "s");
    }
}

bool SetInterval(Field& f) {
    const auto wait = ParseDuration(f.value, std::chrono::milliseconds(1), kMaxWait);
    if (!wait) {
        return Invalid(f, "a time such as 200ms, 1s or 250us, up to 1 hour; a bare number is ms");
    }
    f.o.interval = *wait;
    // With --rate, Finish sets the interval to 0 unless this flag says that the user asked for a
    // pause.
    f.given.interval = true;
    NoteMilliseconds(f);
    return true;
}

bool SetTimeout(Field& f) {
    const auto wait = ParseDuration(f.value, std::chrono::milliseconds(1), kMaxWait);
    // The duration is in microseconds and timeoutMs holds whole milliseconds, so a remainder is
    // refused, not rounded: 1500us leaves 500 and fails, 2s is 2000000 and becomes 2000. Zero is
    // refused too, unlike for -i.
    if (!wait || wait->count() == 0 || wait->count() % 1000 != 0) {
        return Invalid(f,
                       "whole milliseconds such as 500ms or 2s, 1ms to 1 hour; "
                       "a bare number is ms");
    }
    f.o.timeoutMs = static_cast<uint32_t>(wait->count() / 1000);
    NoteMilliseconds(f);
    return true;
}

bool SetSummaryEvery(Field& f) {
    const auto every =
        ParseDuration(f.value, std::chrono::seconds(1), std::chrono::seconds(kMaxSummarySeconds));
    // Whole seconds only, counted in microseconds: 1500ms leaves 500000 and fails, 1m is 60000000
    // and becomes 60. Zero is refused because in Options it stands for no periodic summary, which
    // is had by leaving -Q out.
    if (!every || every->count() == 0 || every->count() % 1000000 != 0) {
        return Invalid(f, "whole seconds such as 10s or 1m, 1s to 24 hours; a bare number is s");
    }
    f.o.summaryEverySeconds = static_cast<uint32_t>(every->count() / 1000000);
    return true;
}

// The number is read into 64 bits and narrowed only after the range check, so the cast loses
// nothing; the other bounded counts below do the same. The message and the help text repeat the
// bound and must follow kMaxWindow.
bool SetWindow(Field& f) {
    uint64_t n = 0;
    if (!ParseNumber(f.arg, 1, ping::kMaxWindow, &n)) {
        return Invalid(f, "probes in flight, 1 to 1024");
    }
    f.o.window = static_cast<uint32_t>(n);
    return true;
}

bool SetRate(Field& f) {
    uint64_t n = 0;
    // Zero is refused: it is the stored default for no cap and is had by leaving --rate out.
    if (!ParseNumber(f.arg, 1, kMaxRate, &n)) {
        return Invalid(f, "probes per second, 1 to 10000000");
    }
    f.o.rate = static_cast<uint32_t>(n);
    return true;
}

bool SetTtl(Field& f) {
    uint64_t n = 0;
    // The upper bound is also the largest value that the uint8_t field can hold.
    if (!ParseNumber(f.arg, 1, 255, &n)) {
        return Invalid(f, "a hop count, 1 to 255");
    }
    f.o.ttl = static_cast<uint8_t>(n);
    return true;
}

bool SetPmtu(Field& f) {
    if (f.value != "do" && f.value != "dont") {
        return Invalid(f, "do or dont");
    }
    f.o.dontFragment = f.value == "do";
    return true;
}

bool SetTimestamps(Field& f) {
    f.o.timestamps = true;
    return true;
}

bool SetQuiet(Field& f) {
    f.o.quiet = true;
    return true;
}

bool SetJson(Field& f) {
    f.o.json = true;
    return true;
}

// Shared by the options that name a file. It only records the name and opens nothing. An empty
// name is an error, since an empty string in Options means that the option was not given.
bool SetFile(Field& f, std::string* file) {
    *file = f.value;
    return !f.value.empty() || Invalid(f, "a file name");
}

// Finish reads the file once all options are parsed, with the HOSTs of the command line already in
// the list.
bool SetTargetsFile(Field& f) {
    return SetFile(f, &f.o.targetsFile);
}

bool SetConfig(Field& f) {
    return SetFile(f, &f.o.configFile);
}

bool SetEvents(Field& f) {
    return SetFile(f, &f.o.eventsFile);
}

bool SetLog(Field& f) {
    return SetFile(f, &f.o.logFile);
}

bool SetIntervals(Field& f) {
    return SetFile(f, &f.o.intervalsFile);
}

bool SetMetricsFile(Field& f) {
    return SetFile(f, &f.o.metricsFile);
}

// The lower bound is exclusive: 0 is refused, 100 is accepted.
bool SetSesThreshold(Field& f) {
    return ParsePercent(f.arg, &f.o.sesThresholdPercent) ||
           Invalid(f, "a percentage above 0, at most 100");
}

bool SetSocket(Field& f) {
    if (f.value == "auto") {
        f.o.socket = platform::EchoSocketKind::Automatic;
    } else if (f.value == "dgram") {
        f.o.socket = platform::EchoSocketKind::Datagram;
    } else if (f.value == "raw") {
        f.o.socket = platform::EchoSocketKind::Raw;
    } else {
        return Invalid(f, "auto, dgram or raw");
    }
    return true;
}

bool SetMetricsListen(Field& f) {
    // The null result pointer makes this a check of the form only; the text itself is stored, not
    // a parsed address.
    if (!ParseListenAddress(f.value, nullptr)) {
        return Invalid(f, "ADDR:PORT, an IPv4 address and a port from 1, such as 127.0.0.1:9474");
    }
    f.o.metricsListen = f.value;
    return true;
}

// Only sets the flag. Finish refuses a second HOST or --config beside it, as those may come later
// on the command line.
bool SetPath(Field& f) {
    f.o.path = true;
    return true;
}

bool SetHopRate(Field& f) {
    uint64_t n = 0;
    // Zero is refused, as a stored hopRate of 0 means no limit.
    if (!ParseNumber(f.arg, 1, 100000, &n)) {
        return Invalid(f, "answers a second, 1 to 100000");
    }
    f.o.hopRate = static_cast<double>(n);
    return true;
}

bool SetFlows(Field& f) {
    uint64_t n = 0;
    // The message and the help text spell out the bound of kMaxFlows and must change with it.
    if (!ParseNumber(f.arg, 1, ping::kMaxFlows, &n)) {
        return Invalid(f, "flows, 1 to 16");
    }
    f.o.flows = static_cast<unsigned>(n);
    return true;
}

bool SetUntilSure(Field& f) {
    f.o.untilSure = true;
    return true;
}

bool SetMaxHops(Field& f) {
    uint64_t n = 0;
    if (!ParseNumber(f.arg, 1, 255, &n)) {
        return Invalid(f, "a hop count, 1 to 255");
    }
    f.o.maxHops = static_cast<unsigned>(n);
    return true;
}

// The criteria's own parser says what is wrong with the text.
bool SetAccept(Field& f) {
    std::string error;
    // A repeated --accept replaces the earlier criteria as a whole; the two lists are not merged.
    f.o.accept = stats::ParseCriteria(f.value, &error);
    if (!f.o.accept) {
        f.valid = error;
        return false;
    }
    return true;
}

bool SetMtu(Field& f) {
    f.o.mtu = true;
    // The old value is kept in the "or" so that "--mtu-frag --mtu" still asks for the fragmented
    // search: a plain --mtu must not clear it.
    f.o.mtuFragmented = f.o.mtuFragmented || f.key == kMtuFrag;
    return true;
}

// Any status but Run makes ParseArguments return at once, so later options are not read and a
// missing HOST is no error. A bad option typed before this one is still reported instead.
bool SetHelp(Field& f) {
    f.result.status = ParseStatus::Help;
    return true;
}

// Ends the parsing early in the same way as SetHelp.
bool SetVersion(Field& f) {
    f.result.status = ParseStatus::Version;
    return true;
}

// In --help's order: what the run does, how it reports, then the program itself.
constexpr OptionRow kRows[] = {
    {"ipv4", no_argument, '4', nullptr, "IPv4 only: HOST must be or resolve to an IPv4 address",
     SetFamily},
    {"ipv6", no_argument, '6', nullptr, "IPv6 only: HOST must be or resolve to an IPv6 address",
     SetFamily},
    {"file", required_argument, 'f', "FILE",
     "probe the targets FILE lists too, one a line ('#' starts a comment)", SetTargetsFile},
    {"count", required_argument, 'c', "N",
     "probes (default 100; 0 = until interrupted or the error limit)", SetCount},
    {"error-limit", required_argument, 'e', "N", "stop after N errors (default 100; 0 = no limit)",
     SetErrorLimit},
    {"size", required_argument, 's', "N|MIN-MAX",
     "payload size or random range (default 0-1023; at most 65507, 65527 over IPv6)", SetSize},
    {"pattern", required_argument, 'p', "P",
     "random (default), zeros, ones, alt, walk, prbs7, prbs15, prbs31, or HEX bytes", SetPattern},
    {"interval", required_argument, 'i', "TIME",
     "wait between probes (default 2ms; 0 = none; a bare number is ms)", SetInterval},
    {"timeout", required_argument, 'W', "TIME",
     "reply deadline (default 1000ms = 1s; a bare number is ms)", SetTimeout},
    {"window", required_argument, 'w', "W",
     "probes in flight at once, 1 to 1024 (default 1); above 1 it floods the path", SetWindow},
    {"rate", required_argument, kRate, "N",
     "at most N probes per second (default no cap; no pause unless -i)", SetRate},
    {"ttl", required_argument, 't', "N",
     "time-to-live (IPv4) or hop limit (IPv6), 1 to 255 (default 255)", SetTtl},
    {"pmtu", required_argument, 'M', "do|dont",
     "Don't-Fragment on (to test the path's MTU) or off (default)", SetPmtu},
    {"timestamps", no_argument, 'D', nullptr, "prefix failure lines with [seconds.microseconds]",
     SetTimestamps},
    {"quiet", no_argument, 'q', nullptr, "only the summary", SetQuiet},
    {"summary-every", required_argument, 'Q', "TIME",
     "print the summary so far every TIME (10s, 1m; a bare number is s)", SetSummaryEvery},
    {"json", no_argument, kJson, nullptr,
     "the summary as one JSON object on standard output, nothing else there", SetJson},
    {"events", required_argument, kEvents, "FILE",
     "append one JSON object per failure (JSON Lines) to FILE", SetEvents},
    {"log", required_argument, kLog, "FILE", "append failure lines to FILE", SetLog},
    {"intervals", required_argument, kIntervals, "FILE",
     "append one JSON object per -Q interval (default 10s) to FILE (JSON Lines)", SetIntervals},
    {"ses-threshold", required_argument, kSesThreshold, "P",
     "a second is severely errored when P % of its tries failed (default 30)", SetSesThreshold},
    {"socket", required_argument, kSocket, "KIND", "auto (default), dgram or raw", SetSocket},
    {"metrics-file", required_argument, kMetricsFile, "FILE",
     "Prometheus metrics, rewritten whole every -Q TIME (default 15s) and at the end",
     SetMetricsFile},
    {"metrics-listen", required_argument, kMetricsListen, "ADDR:PORT",
     "serve Prometheus metrics at http://ADDR:PORT/metrics (IPv4, or [IPv6]), /probe and /",
     SetMetricsListen},
    {"path", no_argument, kPath, nullptr,
     "ask every hop to HOST with TTL-limited probes: where damage and loss happen, which way",
     SetPath},
    {"hop-rate", required_argument, kHopRate, "N",
     "--path: at most N answers a second from each hop (default: as fast as it answers)",
     SetHopRate},
    {"flows", required_argument, kFlows, "N",
     "--path: spread over N flows (1 to 16), each keeping its identifier and checksum", SetFlows},
    {"max-hops", required_argument, kMaxHops, "N",
     "--path: hops to look for, 1 to 255 (default 30)", SetMaxHops},
    {"until-sure", no_argument, kUntilSure, nullptr,
     "--path: ask on past -c until the verdict names a link at 99 % (or a signal ends it)",
     SetUntilSure},
    {"accept", required_argument, kAccept, "CRITERIA",
     "judge the run: PASS, FAIL or INCONCLUSIVE against CRITERIA such as loss<=0.1%,p99<=5ms",
     SetAccept},
    {"mtu", no_argument, kMtu, nullptr,
     "find the path MTU to HOST with verified echoes (-c probes per size, -W the wait)", SetMtu},
    {"mtu-frag", no_argument, kMtuFrag, nullptr,
     "--mtu, and the largest packet that crosses intact fragmented (to 65535 bytes)", SetMtu},
    {"config", required_argument, kConfig, "FILE",
     "the service's targets, their settings and labels, and the metrics address (YAML); "
     "SIGHUP reads it again",
     SetConfig},
    {"help", no_argument, 'h', nullptr, "show this text and exit", SetHelp},
    {"version", no_argument, 'V', nullptr, "show the version and exit", SetVersion},
};

}  // namespace

// The span refers to a constant array with static storage, so rows and pointers to them stay valid
// for the whole run.
std::span<const OptionRow> OptionTable() {
    return kRows;
}

std::string OptionName(const OptionRow& row) {
    return std::string("--") + row.name;
}

// The first row with the key wins, so keys must be unique. ParseArguments uses the result
// unchecked, which holds because getopt_long's own tables are built from these rows; GetoptError
// passes on whatever optopt holds and tests for null.
const OptionRow* RowFor(int key) {
    for (const auto& row : OptionTable()) {
        if (row.key == key) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace cli
