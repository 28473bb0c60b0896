// The command line: what each option sets, and every way of getting it wrong ends in a usage
// error (status 2) that names the problem.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Duration.h"
#include "cli/Options.h"

namespace {

using cli::Options;
using cli::ParseStatus;
using ping::PatternKind;
using platform::EchoSocketKind;

// Puts the program's name first, because the parser gets a whole argument vector, name included.
// The literals are copied into strings here, so the vector may outlive the list it was built from.
std::vector<std::string> Words(std::initializer_list<const char*> rest) {
    std::vector<std::string> words{"korvander-cli"};
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

// Only a HOST is given, so each figure below is what a run uses when its option is left out. A
// changed default shows up here before it changes what users measure.
TEST(CliOptions, DefaultsAreTheWindowsRun) {
    Options o;
    ASSERT_EQ(cli::ParseArguments(Words({"127.0.0.1"}), &o).status, ParseStatus::Run);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.count, 100u);
    EXPECT_EQ(o.errorLimit, 100u);
    EXPECT_EQ(o.payload.kind, PatternKind::Random);
    EXPECT_EQ(o.payload.minSize, 0u);
    EXPECT_EQ(o.payload.maxSize, 1023u);
    EXPECT_EQ(o.interval, std::chrono::milliseconds(2));
    EXPECT_EQ(o.timeoutMs, 1000u);
    EXPECT_EQ(o.window, 1u);
    EXPECT_EQ(o.rate, 0u);
    EXPECT_FALSE(o.dontFragment);
    EXPECT_FALSE(o.json);
    EXPECT_EQ(o.socket, EchoSocketKind::Automatic);
}

// One command line mixes the forms the parser must take: a short option with its value in the next
// word, a long one with = or with the next word, and flags without a value. The numbers differ
// from the defaults checked above, so an option that was read but not stored would fail.
TEST(CliOptions, EveryOptionSetsItsField) {
    Options o;
    const auto r = cli::ParseArguments(Words({"-c",          "0",        "--error-limit=7",
                                              "-s",          "64-1472",  "-p",
                                              "prbs15",      "-i",       "0",
                                              "-W",          "250",      "-M",
                                              "do",          "-D",       "-q",
                                              "-Q",          "5",        "--json",
                                              "--events",    "ev.jsonl", "--log",
                                              "f.log",       "--socket", "raw",
                                              "-w",          "64",       "--rate=5000",
                                              "host.example"}),
                                       &o);
    ASSERT_EQ(r.status, ParseStatus::Run) << r.error;
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.errorLimit, 7u);
    // A size written as two numbers with a dash sets both ends, 64 and 1472 here. A single number
    // sets both ends to itself, as the test of -s 9 below shows.
    EXPECT_EQ(o.payload.minSize, 64u);
    EXPECT_EQ(o.payload.maxSize, 1472u);
    EXPECT_EQ(o.payload.kind, PatternKind::Prbs15);
    EXPECT_EQ(o.interval.count(), 0);
    EXPECT_EQ(o.timeoutMs, 250u);
    EXPECT_TRUE(o.dontFragment);
    EXPECT_TRUE(o.timestamps);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.summaryEverySeconds, 5u);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.eventsFile, "ev.jsonl");
    EXPECT_EQ(o.logFile, "f.log");
    EXPECT_EQ(o.socket, EchoSocketKind::Raw);
    EXPECT_EQ(o.window, 64u);
    EXPECT_EQ(o.rate, 5000u);
    EXPECT_EQ(o.host, "host.example");
}

// The same Options goes through three parses, so each round must overwrite the threshold the one
// before it left. The two checks before the loop hold the defaults and have to come before the
// first parse.
TEST(CliOptions, SesThresholdAndIntervals) {
    Options o;
    EXPECT_EQ(o.sesThresholdPercent, 30);
    EXPECT_EQ(o.intervalsFile, "");
    // The first entry names std::pair because it fixes the element type, a C string and a double.
    // The braced entries after it only convert to that type.
    for (const auto& [text, value] : {std::pair{"100", 100.0}, {"12.5", 12.5}, {"0.01", 0.01}}) {
        ASSERT_EQ(
            cli::ParseArguments(
                Words({"--ses-threshold", text, "--intervals", "iv.jsonl", "-p", "0xA5", "h"}), &o)
                .status,
            ParseStatus::Run)
            << text;
        // Compared exactly, not within a tolerance: the text must give the same double as the
        // literal in the table. 100 is also the highest threshold taken, as the usage table
        // further down refuses 100.5.
        EXPECT_EQ(o.sesThresholdPercent, value);
        EXPECT_EQ(o.intervalsFile, "iv.jsonl");
        EXPECT_EQ(o.pattern, "0xA5");  // as typed, for the report
    }
}

// Both options write into the same payload member, one its kind and bytes, the other its sizes. If
// either replaced the whole payload instead of its own fields, one of the two orders would lose
// the other's setting.
TEST(CliOptions, PatternAndSizeDoNotUndoEachOther) {
    for (const auto& words :
         {Words({"-s", "9", "-p", "0xa5c3", "h"}), Words({"-p", "0xa5c3", "-s", "9", "h"})}) {
        Options o;
        ASSERT_EQ(cli::ParseArguments(words, &o).status, ParseStatus::Run);
        EXPECT_EQ(o.payload.kind, PatternKind::Hex);
        // The hex digits become bytes in the order written, two digits each: 0xa5c3 gives A5, then
        // C3. Lower case digits are taken too.
        EXPECT_EQ(o.payload.hex, (std::vector<uint8_t>{0xA5, 0xC3}));
        EXPECT_EQ(o.payload.minSize, 9u);
        EXPECT_EQ(o.payload.maxSize, 9u);
    }
}

// The highest values taken. The usage table below refuses the next one up for several of them:
// 65508 for -s, 1025 for -w, 10000001 for --rate. Move a bound and both places have to change.
TEST(CliOptions, LimitsAreAccepted) {
    Options o;
    ASSERT_EQ(cli::ParseArguments(
                  Words({"-s", "65507", "-W", "3600000", "-M", "dont", "--socket", "dgram", "-c",
                         "18446744073709551614", "--window", "1024", "--rate", "10000000", "h"}),
                  &o)
                  .status,
              ParseStatus::Run);
    // The largest echo payload an IPv4 packet can carry: 65535 bytes less 20 of IP header and 8 of
    // ICMP header.
    EXPECT_EQ(o.payload.maxSize, 65507u);
    // This is 2^64 - 2, one below the largest 64-bit value, which the usage table refuses. The
    // count therefore has to be read as a full unsigned 64-bit number, without passing through a
    // double or a signed type.
    EXPECT_EQ(o.count, 18446744073709551614u);
    EXPECT_EQ(o.socket, EchoSocketKind::Datagram);
    EXPECT_EQ(o.window, 1024u);
    EXPECT_EQ(o.rate, 10000000u);
}

TEST(CliDuration, EveryUnitExactToTheMicrosecond) {
    using std::chrono::microseconds;
    // The unit a number without a suffix is taken in. The same text "5" gives 5000 microseconds
    // with kMs and 5000000 with kS.
    constexpr microseconds kMs(1000), kS(1000000);
    // A result has to be a whole number of microseconds or it is refused, not rounded: 1.25m is
    // 75000000 and passes, 0.0005ms is half a microsecond and does not. 18446744073709551615m
    // still fits 64 bits as a number, but not once it is multiplied by the 60000000 microseconds
    // of a minute.
    const struct {
        const char* text;
        microseconds bare;
        std::optional<microseconds> value;  // nullopt: refused
    } cases[] = {
        {"1s", kMs, kS},
        {"0.5s", kMs, microseconds(500000)},
        {"200ms", kMs, microseconds(200000)},
        {"250us", kMs, microseconds(250)},
        {"1m", kMs, microseconds(60000000)},
        {"1.25m", kS, microseconds(75000000)},
        {"5", kMs, microseconds(5000)},  // bare: the option's own unit
        {"5", kS, microseconds(5000000)},
        {"0.5", kMs, microseconds(500)},
        {"0", kMs, microseconds(0)},
        {"1.000000000000000000000s", kMs, kS},  // trailing zeros are not precision
        {"0.0005ms", kMs, std::nullopt},        // a part of a microsecond
        {"1x", kMs, std::nullopt},
        {"1 s", kMs, std::nullopt},
        {"1S", kMs, std::nullopt},
        {"-1s", kMs, std::nullopt},
        {"+1s", kMs, std::nullopt},
        {"s", kMs, std::nullopt},
        {"", kMs, std::nullopt},
        {".5s", kMs, std::nullopt},
        {"5.s", kMs, std::nullopt},
        {"1e3ms", kMs, std::nullopt},
        {"99999999999999999999s", kMs, std::nullopt},  // beyond 64 bits
        {"18446744073709551615m", kMs, std::nullopt},  // the product overflows
        {"366d", kMs, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::ParseDuration(c.text, c.bare), c.value) << "'" << c.text << "'";
    }
    // The third argument is the longest duration allowed, itself included: 61m is over one hour
    // and refused, 60m is exactly one hour and passes.
    EXPECT_EQ(cli::ParseDuration("61m", kMs, std::chrono::hours(1)), std::nullopt);
    EXPECT_EQ(cli::ParseDuration("60m", kMs, std::chrono::hours(1)), std::chrono::hours(1));
}

// Every duration option reads units; a bare -W or -i under 10 is taken as milliseconds, as
// before, with a note on how to write seconds.
TEST(CliOptions, DurationsTakeUnitsAndBareSmallMillisecondsAreNoted) {
    using std::chrono::microseconds;
    // Each row expects all three durations, also those its words leave out: then the defaults
    // stand, 2000 microseconds of interval, 1000 ms of timeout and 0 for no periodic summary. The
    // fields keep different units, so 0.5s is 500000 as an interval and 500 as a timeout.
    const struct {
        std::vector<std::string> words;
        microseconds interval;
        uint32_t timeoutMs;
        uint32_t summaryS;
        // Expected in the order of the options on the command line, each naming its option as it
        // was typed, --timeout and not -W. The values 1, 2 and 5 are noted, 0 and 10 are not.
        std::vector<std::string> notes;
    } cases[] = {
        {{"-W", "1s", "-i", "200ms", "-Q", "10s"}, microseconds(200000), 1000, 10, {}},
        {{"-W", "0.5s", "-i", "250us", "-Q", "1m"}, microseconds(250), 500, 60, {}},
        {{"--timeout=1.5s", "--interval=0.5s"}, microseconds(500000), 1500, 0, {}},
        {{"-W", "1"},
         microseconds(2000),
         1,
         0,
         {"-W 1 is in milliseconds; for seconds write -W 1s"}},
        {{"-i", "5", "--timeout", "2"},
         microseconds(5000),
         2,
         0,
         {"-i 5 is in milliseconds; for seconds write -i 5s",
          "--timeout 2 is in milliseconds; for seconds write --timeout 2s"}},
        {{"-i", "0", "-W", "10", "-Q", "5"}, microseconds(0), 10, 5, {}},  // 0: no pause
        {{"-i", "1ms"}, microseconds(1000), 1000, 0, {}},  // a unit says what was meant
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"korvander-cli"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // A HOST is required, so without this word each row would end in a usage error instead of
        // a run.
        words.push_back("h");
        // Made anew for each row, so that a value set by one row cannot pass for a default in the
        // next.
        Options o;
        const cli::ParseResult r = cli::ParseArguments(words, &o);
        ASSERT_EQ(r.status, ParseStatus::Run) << r.error;
        EXPECT_EQ(o.interval, c.interval) << c.words[1];
        EXPECT_EQ(o.timeoutMs, c.timeoutMs) << c.words[1];
        EXPECT_EQ(o.summaryEverySeconds, c.summaryS) << c.words[1];
        // Compares the whole list, so a note too many fails as well as one that is missing. The
        // rows with an empty list rely on this.
        EXPECT_EQ(r.notes, c.notes) << c.words[1];
    }
}

// One wrong command line, without the program's name, and the text the error must contain. The
// text is searched for, not compared whole, so a row may give just the part that matters.
struct UsageCase {
    std::vector<std::string> args;
    const char* message;  // part of the error text
};

class CliUsageError : public testing::TestWithParam<UsageCase> {};

// Each case through the whole program: status 2, nothing on stdout, the reason on stderr.
TEST_P(CliUsageError, ExitsTwoAndSaysWhy) {
    // The tool writes to the FILE streams it is handed, so temporary files capture both outputs
    // inside this process. They are opened for update, which lets the test read back what was
    // written.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    std::vector<std::string> args{"korvander-cli"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    EXPECT_EQ(cli::Run(args, {out, err, false}), cli::kExitUsage);
    // The stream started empty, so its position is the number of bytes written, and 0 means
    // nothing was printed. The same reading on the error stream gives the size of the buffer
    // below.
    EXPECT_EQ(std::ftell(out), 0L);
    std::string text(static_cast<size_t>(std::ftell(err)), '\0');
    // Besides going back to the start, this is what C requires between writing to an update stream
    // and reading from it.
    std::rewind(err);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), err), text.size());
    EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
    // Every usage error also has to point to the help, whatever its cause.
    EXPECT_NE(text.find("--help"), std::string::npos) << text;
    std::fclose(out);
    std::fclose(err);
}

// Rows in related groups show which name the message must use. In a cluster of short options only
// the wrong letter is named: -qx gives '-x'. An abbreviation is named as typed with the full name
// beside it, --cou (--count), and one that fits several options lists them all. Other rows lie
// just past a limit, such as 65508 for -s or 0 for -w. A row that works through a prefix also
// proves that the prefix was resolved before its value was read.
INSTANTIATE_TEST_SUITE_P(
    Table, CliUsageError,
    testing::Values(
        UsageCase{{"--frobnicate", "h"}, "unknown option '--frobnicate'"},
        UsageCase{{"--frobnicate=1", "h"}, "unknown option '--frobnicate'"},
        UsageCase{{"-x", "h"}, "unknown option '-x'"},
        UsageCase{{"-qx", "h"}, "unknown option '-x'"},
        // Long options the user got wrong are named as typed, whole.
        UsageCase{{"--json=1", "h"}, "option '--json' takes no value"},
        UsageCase{{"--quiet=yes", "h"}, "option '--quiet' takes no value"},
        UsageCase{{"--qui=yes", "h"}, "option '--qui (--quiet)' takes no value"},
        UsageCase{{"--s", "1", "h"},
                  "option '--s' is ambiguous: it may be --size, --summary-every, "
                  "--ses-threshold, --socket"},
        UsageCase{{"h", "-c"}, "option '-c' needs a value (N)"},
        UsageCase{{"h", "--count"}, "option '--count' needs a value (N)"},
        UsageCase{{"-c", "ten", "h"}, "invalid value 'ten' for -c (a whole number"},
        UsageCase{{"--count", "ten", "h"}, "invalid value 'ten' for --count ("},
        UsageCase{{"--count=ten", "h"}, "invalid value 'ten' for --count ("},
        UsageCase{{"--cou", "ten", "h"}, "invalid value 'ten' for --cou (--count) ("},
        UsageCase{{"-qc", "ten", "h"}, "invalid value 'ten' for -c ("},
        UsageCase{{"-cten", "h"}, "invalid value 'ten' for -c ("},
        UsageCase{{"-c", "-5", "h"}, "invalid value '-5' for -c"},
        UsageCase{{"-c", "5x", "h"}, "invalid value '5x' for -c"},
        UsageCase{{"-c", "", "h"}, "invalid value '' for -c"},
        UsageCase{{"-c", "18446744073709551615", "h"},
                  "for -c (a whole number from 0 to 18446744073709551614; 0: no end)"},
        UsageCase{{"-c", "99999999999999999999", "h"}, "for -c"},
        UsageCase{{"-e", "1.5", "h"}, "for -e"},
        UsageCase{{"-i", "3600001", "h"},
                  "for -i (a time such as 200ms, 1s or 250us, up to 1 hour"},
        UsageCase{{"-i", "1x", "h"}, "invalid value '1x' for -i"},
        UsageCase{{"-W", "1.5ms", "h"}, "for -W (whole milliseconds"},
        UsageCase{{"-W", "2h", "h"}, "invalid value '2h' for -W"},
        UsageCase{{"-Q", "1.5s", "h"}, "for -Q (whole seconds"},
        UsageCase{{"-Q", "25h", "h"}, "for -Q"}, UsageCase{{"-W", "0", "h"}, "for -W"},
        UsageCase{{"-Q", "0", "h"}, "for -Q"},
        UsageCase{{"-s", "65508", "h"}, "invalid value '65508' for -s"},
        UsageCase{{"-s", "0-65508", "h"}, "for -s"}, UsageCase{{"-s", "10-5", "h"}, "for -s"},
        UsageCase{{"-s", "abc", "h"}, "for -s"},
        UsageCase{{"-p", "stripes", "h"}, "invalid value 'stripes' for -p"},
        UsageCase{{"-p", "abc", "h"}, "for -p"}, UsageCase{{"-M", "maybe", "h"}, "for -M"},
        UsageCase{{"--socket", "icmp", "h"}, "for --socket"},
        UsageCase{{"-w", "0", "h"}, "invalid value '0' for -w"},
        UsageCase{{"-w", "1025", "h"}, "for -w"},
        UsageCase{{"--rate", "0", "h"}, "invalid value '0' for --rate"},
        UsageCase{{"--rate", "10000001", "h"}, "for --rate"},
        UsageCase{{"--events=", "h"}, "for --events"},
        UsageCase{{"--intervals=", "h"}, "for --intervals"},
        UsageCase{{"--ses-threshold", "0", "h"}, "invalid value '0' for --ses-threshold"},
        UsageCase{{"--ses-threshold", "100.5", "h"}, "for --ses-threshold"},
        UsageCase{{"--ses-threshold", "-5", "h"}, "for --ses-threshold"},
        UsageCase{{"--ses-threshold", "30%", "h"}, "for --ses-threshold"},
        UsageCase{{"--ses-threshold", "1e1", "h"}, "for --ses-threshold"},
        UsageCase{{"--ses-threshold", ".5", "h"}, "for --ses-threshold"},
        UsageCase{{"--ses-threshold", "5.", "h"}, "for --ses-threshold"},
        // The criteria's parser says what is wrong, whole.
        UsageCase{{"--accept", "loss<=x", "h"},
                  "invalid value 'loss<=x' for --accept (\"loss<=x\": a ratio is a percentage"},
        UsageCase{{"--accept", "p99<=5", "h"}, "a duration is a number with its unit"},
        UsageCase{{"--accept", "", "h"}, "for --accept (no criterion given)"},
        UsageCase{{"--accept=loss<1%,,p99<1ms", "h"}, "an empty criterion"},
        UsageCase{{"--accept", "lost<1%", "h"}, "unknown criterion \"lost\" (known: loss,"},
        UsageCase{{"--accept", "loss<1%,loss<2%", "h"}, "loss given twice"},
        UsageCase{{"--accept", "min-tries<5", "h"}, "min-tries takes ="},
        UsageCase{{"--accept", "loss", "h"}, "no operator"},
        UsageCase{{"--accept", "loss<=1%", "--path", "h"}, "--accept judges a run of echoes"},
        UsageCase{{"--mtu", "--accept", "loss<=1%", "h"}, "--accept judges a run of echoes"},
        UsageCase{{"--mtu", "--path", "h"}, "--mtu and --path are two different runs"},
        UsageCase{{"--mtu", "-c", "0", "h"}, "for -c with --mtu (probes per size, 1 to 100)"},
        UsageCase{{"--mtu-frag", "-c", "101", "h"}, "for -c with --mtu"},
        UsageCase{{"--mtu=1", "h"}, "option '--mtu' takes no value"},
        UsageCase{{}, "no HOST given"}, UsageCase{{""}, "an empty HOST"},
        UsageCase{{"--path", "a", "b"}, "--path takes one HOST"},
        UsageCase{{"-f", "/nonexistent/targets", "h"},
                  "cannot read -f file '/nonexistent/targets'"},
        UsageCase{{"-f", "/dev/null"}, "no HOST given, and -f file '/dev/null' lists none"}));

// The HOSTs in their order, then -f FILE's: blank lines, comments and the blanks around a
// target left out; more than one target on a line is refused, not split.
TEST(CliOptions, TargetsFromTheCommandLineThenTheFile) {
    // A writable array and not a pointer to a literal, because mkstemp puts the name it made in
    // place of the six X's.
    char path[] = "/tmp/korvander-targets-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Seven kinds of line in one text: a comment, an empty line, a target with blanks before it
    // and a comment after it, a bare target, a tab before a lone #, and a line with a Windows
    // ending. Three targets remain.
    const std::string text = "# lab\n\n  198.51.100.10  # first\n::1\n\t#\nhost.example\r\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Options o;
    ASSERT_EQ(cli::ParseArguments(Words({"a", "-f", path, "b"}), &o).status, ParseStatus::Run);
    // The file's targets come after both HOSTs although -f stood between them, so the file is not
    // spliced in where the option stands.
    EXPECT_EQ(o.hosts, (std::vector<std::string>{"a", "b", "198.51.100.10", "::1", "host.example"}));
    // The single host field holds the first entry of the list.
    EXPECT_EQ(o.host, "a");

    // Mode "w" empties the file first, so the targets of the first half are gone and the one line
    // written here is all the parser sees.
    std::FILE* f = std::fopen(path, "w");
    std::fputs("198.51.100.10 198.51.100.11\n", f);
    std::fclose(f);
    const auto r = cli::ParseArguments(Words({"-f", path}), &o);
    EXPECT_EQ(r.status, ParseStatus::Usage);
    EXPECT_NE(r.error.find("more than one target on a line: '198.51.100.10 198.51.100.11'"),
              std::string::npos)
        << r.error;
    // An IPv4 target among IPv6 ones still bounds the size.
    EXPECT_EQ(cli::ParseArguments(Words({"-s", "65527", "::1", "127.0.0.1"}), &o).status,
              ParseStatus::Usage);
    std::remove(path);
}

// Criteria as written reach the run in base units, with the defaults after them; --mtu-frag is
// --mtu as well, and -c says whether it was given (it is probes per size there).
TEST(CliOptions, AcceptAndMtuSetTheirFields) {
    Options o;
    auto r =
        cli::ParseArguments(Words({"--accept", " loss<=0.1% , p99<5ms,min-tries=50", "h"}), &o);
    ASSERT_EQ(r.status, ParseStatus::Run) << r.error;
    // Fatal on purpose: the loop below dereferences the optional.
    ASSERT_TRUE(o.accept.has_value());
    std::vector<std::string> names, texts;
    for (const auto& c : o.accept->items) {
        names.push_back(c.name);
        texts.push_back(c.text);
    }
    // The criteria keep the order in which they were written, and corrupt=0 is added at the end
    // though nobody asked for it. The texts beside them have lost the blanks around the commas.
    EXPECT_EQ(names, (std::vector<std::string>{"loss", "p99", "min-tries", "corrupt"}));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"loss<=0.1%", "p99<5ms", "min-tries=50", "corrupt=0"}));
    // Limits are kept as plain ratios and seconds: 0.1 % becomes 0.001 and 5 ms becomes 0.005. The
    // comparison leaves room for the rounding of that conversion.
    EXPECT_DOUBLE_EQ(o.accept->items[0].limit, 0.001);
    EXPECT_DOUBLE_EQ(o.accept->items[1].limit, 0.005);
    EXPECT_EQ(o.accept->minTries, 50u);
    EXPECT_FALSE(o.mtu);
    EXPECT_FALSE(o.countGiven);

    // The last row puts --mtu after --mtu-frag: the plain option must not switch the fragmented
    // run off again.
    for (const auto& [words, fragmented] :
         {std::pair{Words({"--mtu", "-c", "5", "h"}), false},
          {Words({"--mtu-frag", "-c", "5", "h"}), true},
          {Words({"--mtu-frag", "--mtu", "-c", "5", "h"}), true}}) {
        Options m;
        r = cli::ParseArguments(words, &m);
        ASSERT_EQ(r.status, ParseStatus::Run) << r.error;
        EXPECT_TRUE(m.mtu);
        EXPECT_EQ(m.mtuFragmented, fragmented) << words[1];
        EXPECT_TRUE(m.countGiven);
        EXPECT_FALSE(m.accept.has_value());
    }
}

TEST(CliOptions, HelpAndVersionPrintAndExitZero) {
    // No HOST is given with any of these words, so they have to be acted on before a missing HOST
    // is reported.
    for (const char* word : {"--help", "-h", "--version", "-V"}) {
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        EXPECT_EQ(cli::Run({"korvander-cli", word}, {out, err, false}), cli::kExitClean) << word;
        std::string text(static_cast<size_t>(std::ftell(out)), '\0');
        std::rewind(out);
        ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
        const bool help = std::string(word) == "--help" || std::string(word) == "-h";
        // The help is known by one of its option lines and the version by the string built into
        // the program, so each word is checked for its own text and not just for some output.
        EXPECT_NE(text.find(help ? "--error-limit N" : KORVANDER_VERSION), std::string::npos)
            << text;
        EXPECT_EQ(std::ftell(err), 0L);
        std::fclose(out);
        std::fclose(err);
    }
}

}  // namespace
