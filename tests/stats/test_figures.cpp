// The table of figures against the faces in stats/: each figure reaches the text summary and the
// JSON it names, with its value, and no line or key of theirs is one the table does not name;
// the docs' key list and metrics table name every key and family of the table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stats/Figures.h"
#include "stats/JsonText.h"
#include "stats/Report.h"
#include "support/FigureKeys.h"

namespace {

using stats::Figure;
using stats::Reading;

// A run where every line applies, each figure's value set apart from the others' so that a
// figure shown in another's place is caught.
stats::Summary EveryFigure(bool berMeasured) {
    stats::Summary s;
    s.tries = 1009;
    s.ok = 911;
    s.errors = 98;
    s.timeout = 41;
    s.mismatch = 23;
    s.icmpError = 19;
    s.local = 15;
    s.statusCodes = {{0, 23}, {11010, 41}};
    s.lossPercent = 7.77;
    s.lateReplies = 13;
    s.duplicates = 17;
    s.socketDrops = 29;
    s.hasRtt = true;
    s.rttMinMs = 0.011;
    s.rttAvgMs = 0.022;
    s.rttMaxMs = 0.933;
    s.rttMdevMs = 0.044;
    s.rttP50Ms = 0.055;
    s.rttP90Ms = 0.066;
    s.rttP99Ms = 0.777;
    s.hasJitter = true;
    s.jitterMs = 0.088;
    auto& c = s.corruption;
    c.replies = 31;
    c.sizeMismatch = 37;
    c.bytes = 43;
    c.bits = 47;
    c.zeroToOne = 53;
    c.oneToZero = 59;
    c.bitPositions = {61, 0, 0, 67, 0, 0, 0, 71};
    c.offsets = {{173, 3}, {179, 2}};
    c.offsetsFromEnd = {{181, 5}};
    c.checksumFailed = 73;
    c.damagedDuplicates = 79;
    c.unmatchedDamaged = 83;
    c.quotedDamage = 89;
    c.quotedHops = {{platform::IpAddress::V4(0x0A6433C6), 89, 97, 101}};
    s.bitsCompared = 811520;
    s.berMeasured = berMeasured;
    s.bitErrorRate = 4.7e-5;
    s.bitErrorRateUpper95 = 3.7e-6;
    s.outages = 103;
    s.longestOutageTries = 107;
    s.longestOutageMs = 3002.117;
    auto& f = s.seconds;
    f.observed = 109;
    f.errorFree = 113;
    f.errored = 127;
    f.severelyErrored = 131;
    f.unavailable = 137;
    f.hasAvailability = true;
    f.availabilityPercent = 98.76;
    f.hasRatios = true;
    f.esr = 0.1234;
    f.sesr = 0.2345;
    f.hasBber = true;
    f.bber = 0.3456;
    auto& y = s.y1540;
    y.hasIplr = y.hasIper = true;
    y.iplr = 2.3e-2;
    y.iper = 3.4e-3;
    y.iptdMs = 0.123;
    y.ipdvMs = 0.456;
    return s;
}

stats::ReportHeader Header(bool datagram) {
    stats::ReportHeader h{"lab-host", "fd00::2", ping::EndReason::ErrorLimit};
    h.meta.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1798221600));
    h.meta.durationS = 60.123;
    h.meta.endedAt = h.meta.startedAt + std::chrono::microseconds(60123000);
    h.meta.version = "9.8.7";
    h.meta.parameters.count = 4000;
    h.meta.parameters.timeoutMs = 789;
    h.hostChecksumErrors = 139;
    h.reassemblyDrops = 149;
    h.datagramSocket = datagram;
    return h;
}

// `token` stands in `text` with no digit or point running on from either side.
bool HasToken(const std::string& text, const std::string& token) {
    const auto joins = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    };
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
        const size_t end = at + token.size();
        if ((at == 0 || !joins(text[at - 1]) || !joins(token.front())) &&
            (end == text.size() || !joins(text[end]) || !joins(token.back()))) {
            return true;
        }
    }
    return false;
}

// The member at a figure's dotted path; null when there is none.
const Json::Value* At(const Json::Value& v, const std::string& path) {
    const Json::Value* at = &v;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '.');) {
        if (!at->isObject() || !at->isMember(part)) {
            return nullptr;
        }
        at = &(*at)[part];
    }
    return at;
}

std::vector<std::string> Placeholders(const std::string& format) {
    std::vector<std::string> names;
    static const std::regex braces(R"(\{([^}]*)\})");
    for (std::sregex_iterator i(format.begin(), format.end(), braces), end; i != end; ++i) {
        names.push_back((*i)[1]);
    }
    return names;
}

// The line's format as a pattern that any figure's words fill.
std::regex LinePattern(const std::string& format) {
    std::string pattern;
    for (char c : std::regex_replace(format, std::regex(R"(\{[^}]*\})"), "\x01")) {
        if (c == '\x01') {
            pattern += ".*";
        } else {
            pattern += std::strchr(".^$|()[]{}*+?\\", c) != nullptr ? std::string("\\") + c
                                                                    : std::string(1, c);
        }
    }
    return std::regex(pattern);
}

struct Case {
    const char* what;
    bool berMeasured, datagram, running;
};

const Case kCases[] = {
    {"a measured bit error rate, on a datagram socket, ended", true, true, false},
    {"a bound on the bit error rate, on a raw socket, running", false, false, true},
};

TEST(Figures, EachReachesTheTextAndTheJsonItNames) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const stats::Summary s = EveryFigure(c.berMeasured);
        stats::ReportHeader h = Header(c.datagram);
        h.running = c.running;
        const stats::FigureInput in{h, s};
        const std::string text = stats::FormatSummary(h, s);
        const Json::Value json = stats::SummaryJson(h, s);
        const Json::Value anatomy = stats::CorruptionJson(s.corruption);
        for (const Figure& f : stats::Figures()) {
            SCOPED_TRACE(f.name);
            const Reading r = stats::Read(f, in);
            if ((f.faces & stats::kText) != 0 && (r.Has() || f.text != nullptr)) {
                EXPECT_TRUE(HasToken(text, stats::SummaryText(f, in))) << text;
            }
            const Json::Value* member = At(json, f.name);
            ASSERT_EQ(member != nullptr, (f.faces & stats::kJson) != 0);
            if (member != nullptr) {
                EXPECT_EQ(member->isNull(), !r.Has());
                if (r.kind == Reading::Kind::Count || r.kind == Reading::Kind::Real) {
                    EXPECT_EQ(member->asDouble(), r.Number());
                } else if (r.kind == Reading::Kind::Word) {
                    EXPECT_EQ(member->asString(), r.word);
                } else if (r.kind == Reading::Kind::Json) {
                    EXPECT_EQ(*member, r.json);
                }
            }
            const std::string_view name = f.name;
            EXPECT_EQ(
                (f.faces & stats::kAnatomy) != 0,
                name.starts_with("corruption.") && anatomy.isMember(std::string(name.substr(11))));
        }
        // Nothing the table does not name.
        const auto paths = figure_keys::TablePaths(stats::kJson);
        EXPECT_EQ(figure_keys::JsonPaths(json, paths), paths);
        const auto parts = figure_keys::TablePaths(stats::kAnatomy, "corruption.");
        EXPECT_EQ(figure_keys::JsonPaths(anatomy, parts), parts);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            bool named = false;
            for (const stats::TextLine& l : stats::TextLines()) {
                named = named || std::regex_match(line, LinePattern(l.format));
            }
            EXPECT_TRUE(named) << line;
        }
    }
}

// The text's lines name figures of the text, and each such figure has its line.
TEST(Figures, TheLinesNameTheTextsFigures) {
    std::set<std::string> named;
    for (const stats::TextLine& line : stats::TextLines()) {
        for (const std::string& name : Placeholders(line.format)) {
            const Figure* f = stats::FindFigure(name);
            ASSERT_NE(f, nullptr) << name << " in " << line.format;
            EXPECT_NE(f->faces & stats::kText, 0u) << name;
            named.insert(name);
        }
    }
    EXPECT_EQ(named, figure_keys::TablePaths(stats::kText));
}

// Each metric family has its figures, and each figure's family is in the list.
TEST(Figures, MetricSeriesNameTheirFamilies) {
    std::set<std::string> families;
    for (const Figure& f : stats::Figures()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ((f.faces & stats::kMetrics) != 0, f.metric.family != nullptr);
        if (f.metric.family != nullptr) {
            EXPECT_NE(stats::FindMetricFamily(f.metric.family), nullptr);
            families.insert(f.metric.family);
        }
    }
    for (const stats::MetricFamily& m : stats::MetricFamilies()) {
        EXPECT_EQ(families.count(m.name), 1u) << m.name;
    }
}

std::string ReadDoc(const char* name) {
    std::ifstream in(std::string(KORVANDER_SOURCE_DIR) + "/docs/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Figures, TheDocsNameEveryKeyAndFamily) {
    const std::string cli = ReadDoc("cli.md");
    const size_t from = cli.find("`--json` prints the summary");
    ASSERT_NE(from, std::string::npos);
    const std::string paragraph = cli.substr(from, cli.find("\n- ", from) - from);
    for (const std::string& path : figure_keys::TablePaths(stats::kJson)) {
        const std::string key = path.substr(0, path.find('.'));
        EXPECT_NE(paragraph.find('`' + key + '`'), std::string::npos) << key;
    }
    const std::string operations = ReadDoc("operations.md");
    for (const stats::MetricFamily& m : stats::MetricFamilies()) {
        EXPECT_NE(operations.find(std::string("`") + m.name), std::string::npos) << m.name;
    }
}

}  // namespace
