#pragma once

// The command line of korvander-cli: one table gives getopt_long its options, --help its text
// and each option the setter that reads its value.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "ping/Payload.h"
#include "platform/IcmpApi.h"
#include "stats/Acceptance.h"

namespace cli {

constexpr uint32_t kDefaultIntervalSeconds = 10;

struct Options {
    std::string host;                // as typed; the first of hosts
    std::vector<std::string> hosts;  // every HOST, then -f FILE's, each probed on its own
    std::string targetsFile;         // -f
    std::string configFile;          // --config: the service's targets and settings
    // The options as given, each as "--name" and its value, without -f and --config: what a
    // --config target's own settings are read after.
    std::vector<std::string> optionWords;
    uint64_t count = 100;       // 0: until interrupted or the error limit
    uint64_t errorLimit = 100;  // 0: no limit
    ping::PayloadSpec payload;
    std::string pattern = "random";            // as typed, for the report
    std::chrono::microseconds interval{2000};  // between probes
    uint32_t timeoutMs = 1000;
    uint32_t window = 1;  // probes in flight at once; 1: one after the other, as the window
    uint32_t rate = 0;    // probes per second at most; 0: no cap
    bool dontFragment = false;
    int family = AF_UNSPEC;  // -4: AF_INET, -6: AF_INET6, else whichever HOST resolves to first
    uint8_t ttl = 255;       // time-to-live / hop limit
    bool timestamps = false;
    bool quiet = false;
    uint32_t summaryEverySeconds = 0;  // 0: only the final summary
    bool json = false;
    std::string eventsFile;
    std::string logFile;
    // JSON Lines, one object per interval of summaryEverySeconds (kDefaultIntervalSeconds
    // without it).
    std::string intervalsFile;
    double sesThresholdPercent = 30;
    platform::EchoSocketKind socket = platform::EchoSocketKind::Automatic;
    // Prometheus metrics: rewritten every summaryEverySeconds (15 s without it) and at the end;
    // served on ADDR:PORT (checked when parsed).
    std::string metricsFile;
    std::string metricsListen;
    // --path: every hop to HOST asked with TTL-limited probes; count is then answers per hop.
    bool path = false;
    bool untilSure = false;  // --path: ask on until the verdict names a link for sure
    double hopRate = 0;      // answers a second each hop is asked for at most; 0: as it allows
    unsigned flows = 1;
    unsigned maxHops = 30;
    // --accept: the run judged against these; the exit status is then the verdict's.
    std::optional<stats::Criteria> accept;
    // --mtu: the path MTU to HOST instead of a run; -c (when given) probes per size.
    bool mtu = false;
    bool mtuFragmented = false;  // --mtu-frag: also the largest packet that crosses fragmented
    bool countGiven = false;
};

enum class ParseStatus { Run, Help, Version, Usage };

struct ParseResult {
    ParseStatus status = ParseStatus::Run;
    std::string error;  // Usage: what is wrong, one line without the program name
    // Run: lines for standard error about how a value was read, without the program name.
    std::vector<std::string> notes;
};

// args[0] is the program name, as in argv.
ParseResult ParseArguments(const std::vector<std::string>& args, Options* options);

// The --help text.
std::string HelpText();

}  // namespace cli
