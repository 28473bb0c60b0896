#include "cli/Options.h"

#include <getopt.h>

#include <cstring>
#include <limits>

#include "cli/Metrics.h"
#include "ping/InFlight.h"
#include "ping/Probe.h"

namespace cli {
namespace {

// Options without a short form get keys above any character.
enum LongOnlyKey : int {
    kJson = 256,
    kEvents,
    kLog,
    kSocket,
    kRate,
    kMetricsFile,
    kMetricsListen,
};

struct OptionRow {
    const char* name;
    int hasArg;
    int key;              // the short option's character, or a LongOnlyKey
    const char* argName;  // for --help; nullptr without an argument
    const char* help;
};

// In --help's order: what the run does, how it reports, then the program itself.
constexpr OptionRow kRows[] = {
    {"count", required_argument, 'c', "N",
     "probes (default 100; 0 = until interrupted or the error limit)"},
    {"error-limit", required_argument, 'e', "N", "stop after N errors (default 100; 0 = no limit)"},
    {"size", required_argument, 's', "N|MIN-MAX",
     "payload size or random range (default 0-1023; at most 65507)"},
    {"pattern", required_argument, 'p', "P",
     "random (default), zeros, ones, alt, walk, prbs7, prbs15, prbs31, or HEX bytes"},
    {"interval", required_argument, 'i', "MS", "wait between probes (default 2; 0 = none)"},
    {"timeout", required_argument, 'W', "MS", "reply deadline (default 1000)"},
    {"window", required_argument, 'w', "W",
     "probes in flight at once, 1 to 1024 (default 1); above 1 it floods the path"},
    {"rate", required_argument, kRate, "N", "at most N probes per second (default no cap)"},
    {"pmtu", required_argument, 'M', "do|dont",
     "Don't-Fragment on (to test the path's MTU) or off (default)"},
    {"timestamps", no_argument, 'D', nullptr, "prefix failure lines with [seconds.microseconds]"},
    {"quiet", no_argument, 'q', nullptr, "only the summary"},
    {"summary-every", required_argument, 'Q', "S",
     "print the summary so far every S seconds while the run goes on"},
    {"json", no_argument, kJson, nullptr,
     "the summary as one JSON object on standard output, nothing else there"},
    {"events", required_argument, kEvents, "FILE",
     "append one JSON object per failure (JSON Lines) to FILE"},
    {"log", required_argument, kLog, "FILE", "append failure lines to FILE"},
    {"socket", required_argument, kSocket, "KIND", "auto (default), dgram or raw"},
    {"metrics-file", required_argument, kMetricsFile, "FILE",
     "write Prometheus metrics to FILE atomically every -Q seconds (default 15) and at the end"},
    {"metrics-listen", required_argument, kMetricsListen, "ADDR:PORT",
     "serve Prometheus metrics on http://ADDR:PORT/metrics (an IPv4 address of this host)"},
    {"help", no_argument, 'h', nullptr, "show this text and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};

constexpr uint32_t kMaxMs = 3600 * 1000;
constexpr uint32_t kMaxSummarySeconds = 24 * 3600;
constexpr uint64_t kMaxRate = 10000000;

// Decimal digits only: no sign, no blanks, no suffix.
bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(*p - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (value < min || value > max) {
        return false;
    }
    *out = value;
    return true;
}

std::string OptionName(const OptionRow& row) {
    return std::string("--") + row.name;
}

const OptionRow* RowFor(int key) {
    for (const auto& row : kRows) {
        if (row.key == key) {
            return &row;
        }
    }
    return nullptr;
}

ParseResult Usage(std::string error) {
    return {ParseStatus::Usage, std::move(error)};
}

}  // namespace

std::string HelpText() {
    std::string text =
        "Usage: korvander-cli [options] HOST\n"
        "Sends ICMP echo requests to HOST (an IPv4 address or a name) and checks every echo\n"
        "byte for byte; prints the failures and a summary of the run.\n\n";
    for (const auto& row : kRows) {
        std::string line = row.key < 256 ? std::string("  -") + static_cast<char>(row.key) + ", "
                                         : std::string("      ");
        line += OptionName(row);
        if (row.argName != nullptr) {
            line += std::string(" ") + row.argName;
        }
        constexpr size_t kHelpColumn = 25;
        line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
        text += line + row.help + "\n";
    }
    text +=
        "\nExit status: 0 no probe failed, 1 some failed but no echo came back corrupt, 3 at\n"
        "least one echo came back corrupt, 2 usage error, unknown host, no ICMP socket or an\n"
        "output that could not be written.\n";
    return text;
}

ParseResult ParseArguments(const std::vector<std::string>& args, Options* options) {
    std::vector<option> longOptions;
    std::string shortOptions = ":";  // ':' reports a missing value apart from an unknown option
    for (const auto& row : kRows) {
        longOptions.push_back({row.name, row.hasArg, nullptr, row.key});
        if (row.key < 256) {
            shortOptions += static_cast<char>(row.key);
            if (row.hasArg == required_argument) {
                shortOptions += ':';
            }
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes its vector; it gets a copy of its own.
    std::vector<std::string> words =
        args.empty() ? std::vector<std::string>{"korvander-cli"} : args;
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Options o;
    optind = 0;  // GNU: start over, as for a new program
    opterr = 0;
    for (;;) {
        int index = -1;
        const int key =
            getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), &index);
        if (key == -1) {
            break;
        }
        // The word getopt looked at last, for messages about long options.
        const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (key == '?') {
            return Usage(optopt != 0
                             ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                             : "unknown option '" + word + "'");
        }
        if (key == ':') {
            return Usage("option '" +
                         (word.rfind("--", 0) == 0 ? word.substr(0, word.find('='))
                                                   : std::string("-") + static_cast<char>(optopt)) +
                         "' needs a value");
        }
        const OptionRow* row = RowFor(key);
        const std::string value = optarg != nullptr ? optarg : "";
        auto bad = [&](const char* what) {
            return Usage("invalid value '" + value + "' for " + OptionName(*row) + " (" + what +
                         ")");
        };
        uint64_t n = 0;
        switch (key) {
            case 'c':
                if (!ParseNumber(optarg, 0, std::numeric_limits<uint64_t>::max() - 1, &n)) {
                    return bad("a whole number, 0 for no end");
                }
                o.count = n;
                break;
            case 'e':
                if (!ParseNumber(optarg, 0, std::numeric_limits<uint64_t>::max() - 1, &n)) {
                    return bad("a whole number, 0 for no limit");
                }
                o.errorLimit = n;
                break;
            case 's':
                if (!engine::ParseSize(value, engine::kMaxPayload, &o.payload.minSize,
                                       &o.payload.maxSize)) {
                    return bad("N or MIN-MAX bytes, at most 65507");
                }
                break;
            case 'p': {
                engine::PayloadSpec spec = o.payload;
                if (!engine::ParsePattern(value, &spec)) {
                    return bad(
                        "random, zeros, ones, alt, walk, prbs7, prbs15, prbs31 or hex bytes");
                }
                o.payload.kind = spec.kind;
                o.payload.hex = spec.hex;
                break;
            }
            case 'i':
                if (!ParseNumber(optarg, 0, kMaxMs, &n)) {
                    return bad("milliseconds, 0 to 3600000");
                }
                o.intervalMs = static_cast<uint32_t>(n);
                break;
            case 'W':
                if (!ParseNumber(optarg, 1, kMaxMs, &n)) {
                    return bad("milliseconds, 1 to 3600000");
                }
                o.timeoutMs = static_cast<uint32_t>(n);
                break;
            case 'w':
                if (!ParseNumber(optarg, 1, engine::kMaxWindow, &n)) {
                    return bad("probes in flight, 1 to 1024");
                }
                o.window = static_cast<uint32_t>(n);
                break;
            case kRate:
                if (!ParseNumber(optarg, 1, kMaxRate, &n)) {
                    return bad("probes per second, 1 to 10000000");
                }
                o.rate = static_cast<uint32_t>(n);
                break;
            case 'M':
                if (value != "do" && value != "dont") {
                    return bad("do or dont");
                }
                o.dontFragment = value == "do";
                break;
            case 'D':
                o.timestamps = true;
                break;
            case 'q':
                o.quiet = true;
                break;
            case 'Q':
                if (!ParseNumber(optarg, 1, kMaxSummarySeconds, &n)) {
                    return bad("seconds, 1 to 86400");
                }
                o.summaryEverySeconds = static_cast<uint32_t>(n);
                break;
            case kJson:
                o.json = true;
                break;
            case kEvents:
                if (value.empty()) {
                    return bad("a file name");
                }
                o.eventsFile = value;
                break;
            case kLog:
                if (value.empty()) {
                    return bad("a file name");
                }
                o.logFile = value;
                break;
            case kSocket:
                if (value == "auto") {
                    o.socket = platform::EchoSocketKind::Automatic;
                } else if (value == "dgram") {
                    o.socket = platform::EchoSocketKind::Datagram;
                } else if (value == "raw") {
                    o.socket = platform::EchoSocketKind::Raw;
                } else {
                    return bad("auto, dgram or raw");
                }
                break;
            case kMetricsFile:
                if (value.empty()) {
                    return bad("a file name");
                }
                o.metricsFile = value;
                break;
            case kMetricsListen:
                if (!ParseListenAddress(value, nullptr)) {
                    return bad(
                        "ADDR:PORT, an IPv4 address and a port from 1, such as 127.0.0.1:9474");
                }
                o.metricsListen = value;
                break;
            case 'h':
                return {ParseStatus::Help, {}};
            case 'V':
                return {ParseStatus::Version, {}};
            default:
                return Usage("unhandled option '" + word + "'");
        }
    }
    if (optind >= argc) {
        return Usage("no HOST given");
    }
    if (optind + 1 < argc) {
        return Usage("more than one HOST given: '" + std::string(argv[optind]) + "', '" +
                     argv[optind + 1] + "'");
    }
    o.host = argv[optind];
    if (o.host.empty()) {
        return Usage("an empty HOST");
    }
    *options = std::move(o);
    return {};
}

}  // namespace cli
