/*
 * Turns the command line into an Options value, or into a usage message that quotes what the user
 * typed. One table, kRows, feeds getopt_long's long and short option lists, the help text and the
 * error messages, so they cannot disagree about names or arguments. ParseArguments collects values
 * in a local Options and hands it over after the last check; on an error, --help or --version the
 * caller's object stays untouched. Checks that depend on HOST or on a combination of options wait
 * until the loop is done. getopt's state is global to the process, so two parses must not run at
 * the same time.
 */
#include "cli/Options.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "cli/Metrics.h"
#include "ping/InFlight.h"
#include "ping/Probe.h"

namespace cli {
namespace {

// Options without a short form get keys above any character.
enum LongOnlyKey : int {
    // HelpText and ParseArguments take a key below 256 for a short option's character, so no key
    // here may fall below that.
    kJson = 256,
    kEvents,
    kLog,
    kSocket,
    kRate,
    kMetricsFile,
    kMetricsListen,
    kSesThreshold,
    kIntervals,
};

// A new option needs a row here and a case in ParseArguments' switch; help, abbreviations and
// error messages follow from the row.
struct OptionRow {
    const char* name;
    int hasArg;
    int key;              // the short option's character, or a LongOnlyKey
    const char* argName;  // for --help; nullptr without an argument
    const char* help;
};

// In --help's order: what the run does, how it reports, then the program itself.
constexpr OptionRow kRows[] = {
    {"ipv4", no_argument, '4', nullptr, "IPv4 only: HOST must be or resolve to an IPv4 address"},
    {"ipv6", no_argument, '6', nullptr, "IPv6 only: HOST must be or resolve to an IPv6 address"},
    {"count", required_argument, 'c', "N",
     "probes (default 100; 0 = until interrupted or the error limit)"},
    {"error-limit", required_argument, 'e', "N", "stop after N errors (default 100; 0 = no limit)"},
    {"size", required_argument, 's', "N|MIN-MAX",
     "payload size or random range (default 0-1023; at most 65507, 65527 over IPv6)"},
    {"pattern", required_argument, 'p', "P",
     "random (default), zeros, ones, alt, walk, prbs7, prbs15, prbs31, or HEX bytes"},
    {"interval", required_argument, 'i', "MS", "wait between probes (default 2; 0 = none)"},
    {"timeout", required_argument, 'W', "MS", "reply deadline (default 1000)"},
    {"window", required_argument, 'w', "W",
     "probes in flight at once, 1 to 1024 (default 1); above 1 it floods the path"},
    {"rate", required_argument, kRate, "N",
     "at most N probes per second (default no cap; no pause unless -i)"},
    {"ttl", required_argument, 't', "N",
     "time-to-live (IPv4) or hop limit (IPv6), 1 to 255 (default 255)"},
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
    {"intervals", required_argument, kIntervals, "FILE",
     "append one JSON object per -Q interval (default 10 s) to FILE (JSON Lines)"},
    {"ses-threshold", required_argument, kSesThreshold, "P",
     "a second is severely errored when P % of its tries failed (default 30)"},
    {"socket", required_argument, kSocket, "KIND", "auto (default), dgram or raw"},
    {"metrics-file", required_argument, kMetricsFile, "FILE",
     "Prometheus metrics, rewritten whole every -Q S (default 15) and at the end"},
    {"metrics-listen", required_argument, kMetricsListen, "ADDR:PORT",
     "serve Prometheus metrics at http://ADDR:PORT/metrics (IPv4)"},
    {"help", no_argument, 'h', nullptr, "show this text and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};

// One hour. The messages in ParseArguments spell these limits out as digits, so a change here must
// be made there too.
constexpr uint32_t kMaxMs = 3600 * 1000;
constexpr uint32_t kMaxSummarySeconds = 24 * 3600;
// Must stay within uint32_t, to which ParseArguments casts the rate.
constexpr uint64_t kMaxRate = 10000000;

// A percentage above 0 and at most 100: digits with an optional fraction, nothing else.
bool ParsePercent(const char* text, double* out) {
    // Demanding a digit first refuses what strtod would take: blanks, signs, "inf" and "nan". It
    // also refuses ".5"; "0.5" is the accepted form.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    // A point needs a digit after it: "30.5" passes, "30." does not.
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') {
            return false;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
    }
    // The scan must have reached the end, so "30%" and "1e2" fail here. The second test caps the
    // length at 20 characters.
    if (*p != '\0' || p - text > 20) {
        return false;
    }
    const double value = std::strtod(text, nullptr);
    // Zero has to be caught by value, as "0" and "0.00" are well formed.
    if (!(value > 0 && value <= 100)) {
        return false;
    }
    *out = value;
    return true;
}

// Decimal digits only: no sign, no blanks, no suffix.
bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
    // A null text is refused like an empty one. *out is written on success alone.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 still fits and gives the largest
        // uint64_t, while a 6 is refused.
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

// Returns nullptr for a key without a row, which the missing-value message in ParseArguments
// allows for.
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

// The option as the user typed it: "-c", "--count", or an abbreviation such as "--cou" with the
// name it stands for. `word` is the argument it was in (its value after '=' left out).
std::string Typed(const OptionRow& row, bool longForm, const std::string& word) {
    if (!longForm) {
        return std::string("-") + static_cast<char>(row.key);
    }
    // Without '=' find gives npos and the whole word is kept. "--cou=5" becomes "--cou (--count)",
    // "--count=5" just "--count".
    const std::string typed = word.substr(0, word.find('='));
    return typed == OptionName(row) ? typed : typed + " (" + OptionName(row) + ")";
}

// What getopt_long calls '?' for a word starting with "--": no such option, more than one that
// it abbreviates, or a value for an option that takes none.
std::string LongOptionError(const std::string& word) {
    // Skips the two dashes and stops before '=': for "--cou=5" the '=' is at 5, so three
    // characters, "cou", are taken. Without '=' the length is huge and substr cuts it to the rest
    // of the word.
    const std::string name = word.substr(2, word.find('=') - 2);
    std::vector<const OptionRow*> matches;
    for (const auto& row : kRows) {
        // An exact name beats the longer ones it begins: "--interval" means itself although
        // "--intervals" starts the same way. Matches gathered earlier are dropped.
        if (name == row.name) {
            matches.assign(1, &row);
            break;
        }
        // An empty name, as in "--=5", would be a prefix of every row and is kept from matching.
        if (!name.empty() && std::strncmp(row.name, name.c_str(), name.size()) == 0) {
            matches.push_back(&row);
        }
    }
    const std::string typed = "--" + name;
    // Names every candidate: "--metrics" may be --metrics-file or --metrics-listen.
    if (matches.size() > 1) {
        std::string names;
        for (const OptionRow* row : matches) {
            names += (names.empty() ? "" : ", ") + OptionName(*row);
        }
        return "option '" + typed + "' is ambiguous: it may be " + names;
    }
    // With a single match the name was fine, so the value must be the trouble: "--quiet=1" gives
    // "option '--quiet' takes no value".
    if (matches.size() == 1 && word.find('=') != std::string::npos &&
        matches[0]->hasArg == no_argument) {
        return "option '" + Typed(*matches[0], true, word) + "' takes no value";
    }
    return "unknown option '" + word.substr(0, word.find('=')) + "'";
}

}  // namespace

// Formats one line per row of kRows, in the table's order, between a fixed head and the exit
// statuses.
std::string HelpText() {
    std::string text =
        "Usage: korvander-cli [options] HOST\n"
        "Sends ICMP echo requests to HOST (an IPv4 or IPv6 address, or a name) and checks\n"
        "every echo byte for byte; prints the failures and a summary of the run.\n\n";
    for (const auto& row : kRows) {
        // "  -c, " and the blanks for an option without a short form are both six characters, so
        // the long names line up.
        std::string line = row.key < 256 ? std::string("  -") + static_cast<char>(row.key) + ", "
                                         : std::string("      ");
        line += OptionName(row);
        if (row.argName != nullptr) {
            line += std::string(" ") + row.argName;
        }
        constexpr size_t kHelpColumn = 25;
        // "  -c, --count N" has 15 characters and gets 10 blanks to reach the column. A longer
        // one, such as --metrics-listen with its argument at 32, is followed by two blanks and its
        // help starts further right.
        line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
        text += line + row.help + "\n";
    }
    text +=
        "\nExit status: 0 no probe failed, 1 some failed but no echo came back corrupt, 3 at\n"
        "least one echo came back corrupt, 2 usage error, unknown host, no ICMP socket or an\n"
        "output that could not be written.\n";
    return text;
}

// Runs in three stages: build getopt's tables from kRows, read the options one by one, then check
// HOST and what depends on it. The first error ends the parse and is returned as a Usage result.
// When an option is repeated, its last value counts.
ParseResult ParseArguments(const std::vector<std::string>& args, Options* options) {
    std::vector<option> longOptions;
    std::string shortOptions = ":";  // ':' reports a missing value apart from an unknown option
    for (const auto& row : kRows) {
        // With a null flag pointer getopt_long returns the row's key itself, so long and short
        // forms meet in the same case below.
        longOptions.push_back({row.name, row.hasArg, nullptr, row.key});
        if (row.key < 256) {
            // A row with an argument adds its character and a colon, such as "c:"; one without
            // adds the character alone.
            shortOptions += static_cast<char>(row.key);
            if (row.hasArg == required_argument) {
                shortOptions += ':';
            }
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes its vector; it gets a copy of its own.
    std::vector<std::string> words =
        args.empty() ? std::vector<std::string>{"korvander-cli"} : args;
    // The pointers lead into `words`, which must not be changed or moved while argv is in use.
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Options o;
    // Tells an -i given by the user from the default interval, which --rate has to distinguish
    // after the loop.
    bool intervalGiven = false;
    // Kept from -s, so that the size can be refused in the user's own words once HOST is known.
    std::string sizeValue, sizeTyped;
    optind = 0;  // GNU: start over, as for a new program
    // Keeps getopt from printing messages of its own; errors go back to the caller in the result.
    opterr = 0;
    for (;;) {
        // getopt_long sets this for long options alone, so -1 afterwards means the short form was
        // used.
        int index = -1;
        const int key =
            getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), &index);
        if (key == -1) {
            break;
        }
        // The word getopt looked at last; a value of its own word comes after the option's.
        const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (key == '?') {
            return Usage(word.rfind("--", 0) == 0
                             ? LongOptionError(word)
                             : std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        }
        // Comes from the leading ':' in shortOptions. "--count" as the last word gives "option
        // '--count' needs a value (N)".
        if (key == ':') {
            const OptionRow* missing = RowFor(optopt);
            return Usage("option '" +
                         (word.rfind("--", 0) == 0 ? word.substr(0, word.find('='))
                                                   : std::string("-") + static_cast<char>(optopt)) +
                         "' needs a value" +
                         (missing != nullptr ? std::string(" (") + missing->argName + ")" : ""));
        }
        // Not null here: past '?' and ':' getopt_long returns keys that were taken from kRows.
        const OptionRow* row = RowFor(key);
        const std::string value = optarg != nullptr ? optarg : "";
        // Compares pointers, not text. In "-c 5" the value is the whole last word, so the option
        // is the word before it; in "-c5" or "--count=5" the value points into the option's own
        // word.
        const bool separateValue = optarg != nullptr && optind >= 2 && optarg == argv[optind - 1];
        const std::string typed = Typed(*row, index >= 0, separateValue ? argv[optind - 2] : word);
        // Builds the message for the current option, for instance "invalid value '0' for -w
        // (probes in flight, 1 to 1024)". It captures by reference and is used within this round
        // of the loop.
        auto bad = [&](const std::string& what) {
            return Usage("invalid value '" + value + "' for " + typed + " (" + what + ")");
        };
        uint64_t n = 0;
        switch (key) {
            case 'c':
                if (!ParseNumber(optarg, 0, std::numeric_limits<uint64_t>::max() - 1, &n)) {
                    return bad("a whole number from 0 to 18446744073709551614; 0: no end");
                }
                o.count = n;
                break;
            case 'e':
                if (!ParseNumber(optarg, 0, std::numeric_limits<uint64_t>::max() - 1, &n)) {
                    return bad("a whole number from 0 to 18446744073709551614; 0: no limit");
                }
                o.errorLimit = n;
                break;
            case 's':
                // Over IPv4 at most kMaxPayload: checked once HOST is known.
                if (!engine::ParseSize(value, engine::kMaxPayload6, &o.payload.minSize,
                                       &o.payload.maxSize)) {
                    return bad("N or MIN-MAX bytes, from 0 to 65507, to 65527 over IPv6");
                }
                // The limit applied so far is the larger one, for IPv6; the IPv4 limit is applied
                // after the loop with these two strings.
                sizeValue = value;
                sizeTyped = typed;
                break;
            case 'p': {
                // The pattern is parsed into a copy, from which just the kind and the hex bytes
                // are taken. Sizes set by -s so survive whichever of the two options comes first.
                engine::PayloadSpec spec = o.payload;
                if (!engine::ParsePattern(value, &spec)) {
                    return bad(
                        "random, zeros, ones, alt, walk, prbs7, prbs15, prbs31 or hex bytes");
                }
                o.payload.kind = spec.kind;
                o.payload.hex = spec.hex;
                o.pattern = value;
                break;
            }
            case 'i':
                if (!ParseNumber(optarg, 0, kMaxMs, &n)) {
                    return bad("milliseconds, 0 to 3600000");
                }
                o.intervalMs = static_cast<uint32_t>(n);
                intervalGiven = true;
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
            case '4':
            case '6':
                // Given both, the later of -4 and -6 wins.
                o.family = key == '4' ? AF_INET : AF_INET6;
                break;
            case 't':
                if (!ParseNumber(optarg, 1, 255, &n)) {
                    return bad("a hop count, 1 to 255");
                }
                o.ttl = static_cast<uint8_t>(n);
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
                // Also sets how often --metrics-file is rewritten.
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
            case kIntervals:
                if (value.empty()) {
                    return bad("a file name");
                }
                o.intervalsFile = value;
                break;
            case kSesThreshold:
                // Writes straight into `o`, which is fine as a refused value leaves it alone and
                // ends the parse anyway.
                if (!ParsePercent(optarg, &o.sesThresholdPercent)) {
                    return bad("a percentage above 0, at most 100");
                }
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
                // An empty name would count as no file asked for in Metrics::Wanted, and the
                // option would be dropped without a word.
                if (value.empty()) {
                    return bad("a file name");
                }
                o.metricsFile = value;
                break;
            case kMetricsListen:
                // Null asks for a check of the syntax alone. The text is stored and parsed again
                // by Metrics::Start; whether the address can be bound shows there.
                if (!ParseListenAddress(value, nullptr)) {
                    return bad(
                        "ADDR:PORT, an IPv4 address and a port from 1, such as 127.0.0.1:9474");
                }
                o.metricsListen = value;
                break;
            // Ends the parse at once, as does --version: later words are not looked at and no HOST
            // is needed. An error in an earlier option is still reported first.
            case 'h':
                return {ParseStatus::Help, {}};
            case 'V':
                return {ParseStatus::Version, {}};
            // Reached when a row was added to kRows without a case in this switch.
            default:
                return Usage("unhandled option '" + word + "'");
        }
    }
    // getopt_long has moved the words that are not options to the end, from optind on, so HOST may
    // stand before or after the options.
    if (optind >= argc) {
        return Usage("no HOST given");
    }
    if (optind + 1 < argc) {
        return Usage("more than one HOST given: '" + std::string(argv[optind]) + "', '" +
                     argv[optind + 1] + "'");
    }
    // Decided after the loop, so the order of --rate and -i does not matter; an explicit -i is
    // kept beside the rate.
    if (o.rate > 0 && !intervalGiven) {
        // The rate spaces the sends; a pause of its own would only cap it.
        o.intervalMs = 0;
    }
    o.host = argv[optind];
    if (o.host.empty()) {
        return Usage("an empty HOST");
    }
    // Recognises an address written out and looks no name up, so a name gives no literal here.
    const auto literal = platform::IpAddress::Parse(o.host);
    // A name counts as IPv6 just with -6. "-s 65527" therefore passes for "::1" or for a name with
    // -6, but is refused for a name alone, whatever it would resolve to.
    const bool overIpv6 = o.family == AF_INET6 || (literal.has_value() && literal->IsV6());
    // The default size is below the limit, so reaching the message means -s was given and the two
    // strings are filled.
    if (o.payload.maxSize > engine::kMaxPayload && !overIpv6) {
        return Usage("invalid value '" + sizeValue + "' for " + sizeTyped +
                     " (at most 65507 bytes over IPv4, 65527 over IPv6)");
    }
    *options = std::move(o);
    return {};
}

}  // namespace cli
