// Many malformed and hostile settings files, made by mutating good ones: the read never
// crashes, answers 0, 1 or 2, changes nothing unless it answers 0, and never leaves a field
// outside its rule. Bounded in count; KORVANDER_FUZZ_SEED and KORVANDER_FUZZ_ITERATIONS
// replay or widen a run.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "platform/Screen.h"
#include "settings/Settings.h"

using namespace settingstest;

namespace {

// An unset or empty variable gives the fallback. Otherwise strtoul decides: text with no leading
// number yields 0 and a value too large yields ULONG_MAX, neither reported as an error.
unsigned long EnvNumber(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// Inserted into files by Mutate and used as a whole value by AnyValue. They are read as C strings,
// so an entry cannot hold a raw NUL byte; Mutate adds those itself. Some numbers sit just past a
// limit, such as 1048576001 against the 1048576000 that BrokenRule allows for maxFileSize.
const char* const kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "//",
    "/*",
    "*/",
    "\n",
    " ",
    "-",
    "0",
    "-0",
    "1e999",
    "-1e999",
    "1.5",
    "99999999999999999999",
    "-2147483649",
    "2147483648",
    "4294967296",
    "1048576001",
    "-5",
    "7",
    "null",
    "true",
    "false",
    "tru",
    "\"frmMain\"",
    "\"logging\"",
    "\"width\"",
    "\"height\"",
    "\"positionX\"",
    "\"positionY\"",
    "\"maximized\"",
    "\"alwaysOnTop\"",
    "\"logToFile\"",
    "\"flush\"",
    "\"maxFileSize\"",
    "\"maxUiLogLines\"",
    "\"\\u0000\"",
    "\"\\ud800\"",
    "\xef\xbb\xbf",
    "\xff\xfe",
    "\xc3\x28",
    "NaN",
    "Infinity",
};

// Keys of both groups in one list. Document draws from it without regard to the group it is
// filling, so "width" can turn up under "logging".
const char* const kKeys[] = {"width",       "height",       "positionX", "positionY",
                             "maximized",   "alwaysOnTop",  "logToFile", "flush",
                             "maxFileSize", "maxUiLogLines"};

// Every choice comes from the one generator, so adding, removing or reordering a draw changes all
// files after it for a given seed. Replaying a seed also needs the same standard library, because
// the way uniform_int_distribution maps bits to a range is left to the implementation.
class Fuzzer {
  public:
    explicit Fuzzer(uint64_t seed) : rng(seed) {}

    // Gives 0 to n - 1. Without the test for zero, n - 1 would wrap to the largest size_t and the
    // result could be used as a huge index.
    size_t Below(size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    }
    bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }

    // Any JSON value, small or hostile, for the place of a settings value.
    std::string AnyValue() {
        // Cases 10 and 11 both fall to the default, so plain integers near the useful range come
        // up twice as often as the other kinds.
        switch (Below(12)) {
            case 0:
                // The cast keeps 32 bits of the draw, so the whole int range is covered, negative
                // values included.
                return std::to_string(static_cast<int>(rng()));
            case 1:
                return std::to_string(static_cast<int64_t>(rng()) * (Chance(50) ? 1 : -1));
            case 2:
                return std::to_string(Below(3000)) + (Chance(50) ? ".5" : ".0");
            case 3:
                return Chance(50) ? "true" : "false";
            case 4:
                return "null";
            case 5:
                return "\"" + std::to_string(Below(2000)) + "\"";
            case 6:
                return "[" + std::to_string(Below(2000)) + "]";
            case 7:
                return "{\"v\": " + std::to_string(Below(2000)) + "}";
            case 8:
                // A token may be a lone brace or quote, so a document can be malformed before
                // Mutate touches it.
                return kTokens[Below(std::size(kTokens))];
            case 9:
                // Reaches up to 1999e399, beyond the largest double, as well as small values such
                // as 5e2.
                return std::to_string(Below(2000)) + "e" + std::to_string(Below(400));
            default:
                // Runs from -100 to 2099, which straddles the lower limits and the upper ones of
                // the screens in use.
                return std::to_string(static_cast<long>(Below(2200)) - 100);
        }
    }

    // A settings-shaped document: the real groups and keys, values of every kind, comments,
    // unknown and repeated keys.
    std::string Document() {
        std::string text = Chance(20) ? "// settings\n{" : "{";
        // Zero to three groups, where zero gives "{}". Names are drawn independently, so the same
        // group can appear twice in one document.
        const int groups = static_cast<int>(Below(4));
        for (int g = 0; g < groups; ++g) {
            text += g == 0 ? "" : ",";
            text += Chance(50) ? "\"frmMain\":" : (Chance(80) ? "\"logging\":" : "\"other\":");
            // One group in ten holds an arbitrary value where an object is expected.
            if (Chance(10)) {
                text += AnyValue();
                continue;
            }
            text += "{";
            // Up to 11 members from 10 keys, so repeated keys are common and certain at 11.
            const int members = static_cast<int>(Below(12));
            for (int m = 0; m < members; ++m) {
                text += m == 0 ? "" : (Chance(10) ? " /* c */ ," : ",");
                text += std::string("\"") + kKeys[Below(std::size(kKeys))] + "\" : " + AnyValue();
            }
            text += "}";
        }
        return text + "}";
    }

    // Works on its own copy, so the seed strings in the test stay intact for later iterations.
    // Edits are applied in turn, each to the result of the one before.
    std::string Mutate(std::string text) {
        const int edits = 1 + static_cast<int>(Below(8));
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length, which insert, erase and resize all accept as the
            // end of the text.
            const size_t at = Below(text.size() + 1);
            switch (Below(7)) {
                case 0:
                    // An earlier edit can leave the text empty, and Below(0) returns 0, which
                    // would not be the index of a character.
                    if (!text.empty()) {
                        text[Below(text.size())] = static_cast<char>(rng());
                    }
                    break;
                case 1:
                    text.insert(at, 1, static_cast<char>(rng()));
                    break;
                case 2:
                    text.erase(at, Below(16));
                    break;
                case 3:
                    text.insert(at, kTokens[Below(std::size(kTokens))]);
                    break;
                case 4:
                    // substr builds a separate string first, so the insert does not read from the
                    // buffer it is shifting. Both substr and erase stop at the end of the text
                    // when the count runs past it.
                    text.insert(at, text.substr(Below(text.size() + 1), Below(32)));
                    break;
                case 5:
                    text.resize(at);
                    break;
                default:
                    // The length is given explicitly because a "\0" literal passed as a C string
                    // would insert nothing.
                    text.insert(at, std::string(1, '\0'));
                    break;
            }
        }
        return text;
    }

    // Whole files that strain one thing each: nesting depth, objects left open, a huge string or
    // number, thousands of repeated keys, or plain random bytes.
    std::string Hostile() {
        switch (Below(6)) {
            case 0:
                // 900 to 1199 opening brackets against 0 to 1199 closing ones, so the nesting is
                // usually unbalanced in one direction or the other.
                return std::string(900 + Below(300), '[') + std::string(Below(1200), ']');
            case 1: {
                std::string text;
                for (size_t i = 0, n = 900 + Below(300); i < n; ++i) {
                    text += "{\"frmMain\":";
                }
                return text;
            }
            case 2:
                return "{\"frmMain\": {\"width\": \"" + std::string(200000, 'x') + "\"}}";
            case 3:
                return "{\"logging\": {\"maxFileSize\": " + std::string(5000, '9') + "}}";
            case 4: {
                std::string text = "{\"frmMain\": {";
                for (int i = 0; i < 2000; ++i) {
                    text += "\"width\": " + std::to_string(i) + ",";
                }
                return text + "\"height\": 300}}";
            }
            default: {
                // A length of 0 is possible, which tests an empty file.
                std::string text(Below(512), '\0');
                for (char& c : text) {
                    c = static_cast<char>(rng());
                }
                return text;
            }
        }
    }

    std::mt19937_64 rng;
};

struct Screen {
    int width;
    int height;
};

// Whether each field is either what it was or within its read rule.
std::string BrokenRule(const Settings& before, const Settings& after, Screen screen, bool read) {
    // The vertical limits start from this reduced height: a screen 1080 high gives 1048, so height
    // may reach 1068 and positionY 948.
    const int work = screen.height - 32;
    // An unchanged value passes even outside the range, since the starting record may not fit the
    // screen. On a tiny screen the range can be empty: width 0 gives 250 to 20, so only the old
    // value is accepted.
    const auto check = [](int was, int now, int min, int max) {
        return now == was || (now >= min && now <= max);
    };
    if (!check(before.frmMain.width, after.frmMain.width, 250, screen.width + 20)) {
        return "width";
    }
    if (!check(before.frmMain.height, after.frmMain.height, 200, work + 20)) {
        return "height";
    }
    if (!check(before.frmMain.positionX, after.frmMain.positionX, 0, screen.width - 100)) {
        return "positionX";
    }
    if (!check(before.frmMain.positionY, after.frmMain.positionY, 0, work - 100)) {
        return "positionY";
    }
    if (!check(before.logging.maxFileSize, after.logging.maxFileSize, 0, 1048576000)) {
        return "maxFileSize";
    }
    // Never left outside its bounds by a read, even when it was outside before.
    if (read && (after.logging.maxUiLogLines < 1 || after.logging.maxUiLogLines > 1000000)) {
        return "maxUiLogLines";
    }
    return {};
}

// Makes a file printable in a failure message: the first 400 bytes, with anything outside
// printable ASCII as a hex escape.
std::string Shown(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 400)) {
        // Where char is signed, a byte such as 0xff would otherwise be widened to a negative int
        // and print as ffffffff.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return text.size() > 400 ? out + "..." : out;
}

}  // namespace

TEST(SettingsFuzz, HostileFilesNeverBreakTheReadOrTheRecord) {
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.Valid());
    const uint64_t seed = EnvNumber("KORVANDER_FUZZ_SEED", 20240611);
    const unsigned long iterations = EnvNumber("KORVANDER_FUZZ_ITERATIONS", 6000);
    std::printf("seed %llu, %lu files\n", static_cast<unsigned long long>(seed), iterations);
    Fuzzer fuzz(seed);

    Settings odd;
    // A start that differs from the defaults and breaks rules: width 1940 fits a 1920 screen but
    // exceeds the 1044 allowed at 1024, and maxUiLogLines 0 is below its minimum of 1.
    odd.frmMain = {5, 6, 250, 1940, true, false};
    odd.logging = {false, true, 0, 0};
    const Settings starts[] = {Settings(), odd};
    const Screen screens[] = {{1920, 1080}, {1024, 768}, {0, 0}, {100, 50}};
    // Well-formed seeds: the program's own file and one written by hand.
    const std::string seeds[] = {kDefaultFile,
                                 "// by hand\n{ \"frmMain\" : { /* x */ \"width\" : 700 },\n"
                                 "  \"logging\" : { \"maxUiLogLines\" : 7 } }\n"};

    const std::string file = sandbox.Path("fuzz.json");
    int counts[3] = {0, 0, 0};
    for (unsigned long i = 0; i < iterations; ++i) {
        std::string text;
        // Of ten draws, one gives a hostile file, three an unedited document, three a mutated
        // document and three a mutated seed.
        switch (fuzz.Below(10)) {
            case 0:
                text = fuzz.Hostile();
                break;
            case 1:
            case 2:
            case 3:
                text = fuzz.Document();
                break;
            case 4:
            case 5:
            case 6:
                text = fuzz.Mutate(fuzz.Document());
                break;
            default:
                text = fuzz.Mutate(seeds[fuzz.Below(std::size(seeds))]);
                break;
        }
        const Screen screen = screens[fuzz.Below(std::size(screens))];
        // Set before the read, and the same screen goes to BrokenRule, so both work from one size.
        platform::SetScreenSizeForTesting(screen.width, screen.height);
        WriteText(file, text);
        const Settings before = starts[fuzz.Below(std::size(starts))];
        Settings s = before;
        const int result = s.Read(file);
        // Must come before the count below, which uses the result as an index into three elements.
        ASSERT_TRUE(result >= 0 && result <= 2)
            << "iteration " << i << " result " << result << " for " << Shown(text);
        ++counts[result];
        if (result != 0) {
            ASSERT_EQ(s, before) << "iteration " << i << " changed on " << result << " for "
                                 << Shown(text);
        }
        const std::string broken = BrokenRule(before, s, screen, result == 0);
        ASSERT_TRUE(broken.empty())
            << "iteration " << i << ": " << broken << " " << Describe(s) << " for " << Shown(text);
    }
    std::printf("results: 0 x%d, 1 x%d, 2 x%d\n", counts[0], counts[1], counts[2]);
    // The inputs reached every outcome, so the run checked more than the parser's refusals.
    EXPECT_GT(counts[0], 0);
    // These need enough iterations to hold; a run of zero files fails all three.
    EXPECT_GT(counts[1], 0);
    EXPECT_GT(counts[2], 0);
}

TEST(SettingsFuzz, AnyRecordWithinTheRulesSurvivesWriteAndRead) {
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.Valid());
    std::mt19937_64 rng(EnvNumber("KORVANDER_FUZZ_SEED", 20240611));
    // Both ends are included, so the exact limits are tried too.
    const auto in = [&](int min, int max) {
        return std::uniform_int_distribution<int>(min, max)(rng);
    };
    const std::string file = sandbox.Path("roundtrip.json");
    for (int i = 0; i < 500; ++i) {
        Settings written;
        // The upper limits are those BrokenRule works out for a 1920 by 1080 screen, in the order
        // positionX, positionY, height, width. A braced list is evaluated left to right, which
        // keeps the draws in a fixed order.
        written.frmMain = {in(0, 1820),   in(0, 948),    in(200, 1068),
                           in(250, 1940), in(0, 1) == 1, in(0, 1) == 1};
        // The cast is needed because braces reject the narrowing from a run-time int to unsigned.
        written.logging = {in(0, 1) == 1, in(0, 1) == 1, in(0, 1048576000),
                           static_cast<unsigned>(in(1, 1000000))};
        ASSERT_EQ(written.Write(file), 0);
        // A fresh record each time, so values left from the previous round cannot make the
        // comparison pass.
        Settings read;
        ASSERT_EQ(read.Read(file), 0);
        ASSERT_EQ(read, written) << i;
    }
}
