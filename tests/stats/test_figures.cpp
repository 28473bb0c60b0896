// The table of figures against the faces in stats/: each figure reaches the text summary, the
// JSON, the damage's anatomy and an interval's line it names, with its value, and no line or key of
// theirs is one the table does not name; the docs' key list and metrics table name every key and
// family of the table.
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
#include "support/EveryFigure.h"
#include "support/FigureKeys.h"

namespace {

using stats::Figure;
using stats::Reading;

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

// The JSON member holds the figure's value: null where it has none.
void ExpectValue(const Json::Value& member, const Reading& r) {
    EXPECT_EQ(member.isNull(), !r.Has());
    if (r.kind == Reading::Kind::Count || r.kind == Reading::Kind::Real) {
        EXPECT_EQ(member.asDouble(), r.Number());
    } else if (r.kind == Reading::Kind::Word) {
        EXPECT_EQ(member.asString(), r.word);
    } else if (r.kind == Reading::Kind::Json) {
        EXPECT_EQ(member, r.json);
    }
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
        const stats::Summary s = every_figure::Summary(c.berMeasured);
        stats::ReportHeader h = every_figure::Header(c.datagram);
        h.running = c.running;
        const stats::FigureInput in{h, s};
        const std::string text = stats::FormatSummary(h, s);
        const Json::Value json = stats::SummaryJson(h, s);
        const Json::Value anatomy = stats::CorruptionJson(s.corruption);
        const Json::Value interval = stats::IntervalJson({}, s);
        for (const Figure& f : stats::Figures()) {
            SCOPED_TRACE(f.name);
            const Reading r = stats::Read(f, in);
            if ((f.faces & stats::kText) != 0 && (r.Has() || f.text != nullptr)) {
                EXPECT_TRUE(HasToken(text, stats::SummaryText(f, in))) << text;
            }
            const Json::Value* member = At(json, f.name);
            ASSERT_EQ(member != nullptr, (f.faces & stats::kJson) != 0);
            if (member != nullptr) {
                ExpectValue(*member, r);
            }
            const Json::Value* inInterval = At(interval, f.name);
            ASSERT_EQ(inInterval != nullptr, (f.faces & stats::kInterval) != 0);
            if (inInterval != nullptr) {
                ExpectValue(*inInterval, r);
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
        // An interval's line has its span besides.
        auto spanned = figure_keys::TablePaths(stats::kInterval);
        spanned.insert({"start", "end", "start_s", "end_s"});
        EXPECT_EQ(figure_keys::JsonPaths(interval, spanned), spanned);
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

std::string ReadSource(const char* path) {
    std::ifstream in(std::string(KORVANDER_SOURCE_DIR) + "/" + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The paragraph from `from` to the next that starts with `next`.
std::string Paragraph(const std::string& text, const std::string& from, const std::string& next) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? std::string() : text.substr(at, text.find(next, at) - at);
}

// The docs and the manual page name each key of the JSON and each metric family, as `key`
// (Markdown) or \fBkey\fR (roff).
TEST(Figures, TheDocsNameEveryKeyAndFamily) {
    const std::string man = ReadSource("cli/korvander-cli.1");
    const std::string json[] = {
        Paragraph(ReadSource("docs/cli.md"), "`--json` prints the summary", "\n- "),
        Paragraph(man, "With \\fB\\-\\-json\\fR the same figures", "\n.PP")};
    for (const std::string& path : figure_keys::TablePaths(stats::kJson)) {
        const std::string key = path.substr(0, path.find('.'));
        EXPECT_NE(json[0].find('`' + key + '`'), std::string::npos) << key;
        EXPECT_NE(json[1].find("\\fB" + key + "\\fR"), std::string::npos) << key;
    }
    const std::string operations = ReadSource("docs/operations.md");
    const std::string metrics = Paragraph(man, ".SH METRICS", "\n.SH ");
    for (const stats::MetricFamily& m : stats::MetricFamilies()) {
        EXPECT_NE(operations.find(std::string("`") + m.name), std::string::npos) << m.name;
        EXPECT_NE(metrics.find(std::string("\\fB") + m.name), std::string::npos) << m.name;
    }
}

}  // namespace
