/*
 * Renders a run's figures as text and as JSON, both driven by tables rather than by code for each
 * figure. The JSON functions walk the figure table and keep the entries whose face bits match,
 * while the text functions expand line templates by looking figures up by name. Both read values
 * through the same call, so a figure has one source whatever its form. A separate clock pairs wall
 * time with steady time for a run's start, end and duration, and timestamps are written in UTC
 * with microseconds.
 */
#include "stats/Report.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "stats/Figures.h"

namespace stats {
namespace {

// The cast picks one Json::Value constructor; where uint64_t is a different type from
// Json::UInt64, the overloads would be ambiguous.
Json::Value Number(uint64_t v) {
    return Json::Value(static_cast<Json::UInt64>(v));
}

std::string Printed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

Json::Value JsonOf(const Reading& r) {
    switch (r.kind) {
        case Reading::Kind::Count:
            return Number(r.count);
        case Reading::Kind::Real:
            return r.real;
        case Reading::Kind::Word:
            return r.word;
        case Reading::Kind::Json:
            return r.json;
        case Reading::Kind::None:
            break;
    }
    // A figure without a reading becomes null, so its key still appears in the output.
    return Json::Value();
}

// Each figure of `face` at its key's path, less `prefix`.
Json::Value TableJson(const FigureInput& in, unsigned face, std::string_view prefix = {}) {
    Json::Value v(Json::objectValue);
    for (const Figure& f : Figures()) {
        if ((f.faces & face) == 0) {
            continue;
        }
        std::string_view path = f.name;
        // A name that lacks the prefix keeps its full path.
        path.remove_prefix(path.starts_with(prefix) ? prefix.size() : 0);
        Json::Value* at = &v;
        // Each dot descends one object, created on first use: "a.b.c" lands in v["a"]["b"]["c"]. A
        // name must therefore not also be the parent of another on the same face, as a plain value
        // cannot hold keys.
        for (size_t dot; (dot = path.find('.')) != std::string_view::npos;) {
            at = &(*at)[std::string(path.substr(0, dot))];
            path.remove_prefix(dot + 1);
        }
        (*at)[std::string(path)] = JsonOf(Read(f, in));
    }
    return v;
}

// The line with each {name} replaced by the figure's words.
std::string Line(const TextLine& line, const FigureInput& in) {
    std::string out;
    for (const char* p = line.format; *p != 0;) {
        const char* open = std::strchr(p, '{');
        if (open == nullptr) {
            out += p;
            break;
        }
        const char* close = std::strchr(open, '}');
        out.append(p, open);
        const Figure* f = FindFigure(std::string_view(open + 1, close));
        // An unknown name prints "?" and the rest of the line still comes out.
        out += f != nullptr ? SummaryText(*f, in) : std::string("?");
        p = close + 1;
    }
    return out + "\n";
}

}  // namespace

// Borrows the summary's own template, so the wording stays the same in both places. The line's
// show condition is not asked, so zero drops give text too; the result is empty if no template
// starts with that figure.
std::string SocketDropsText(uint64_t drops) {
    Summary s;
    s.socketDrops = drops;
    const FigureInput in{ReportHeader{}, s};
    for (const TextLine& line : TextLines()) {
        if (std::string_view(line.format).starts_with("{socket_drops}")) {
            std::string text = Line(line, in);
            text.pop_back();
            return text;
        }
    }
    return {};
}

void RunClock::Start() {
    wallStart = std::chrono::system_clock::now();
    steadyStart = std::chrono::steady_clock::now();
    started = true;
    // Clears an earlier stop, so a reused clock does not measure to the old end.
    stopped = false;
}

void RunClock::Stop() {
    steadyStop = std::chrono::steady_clock::now();
    stopped = true;
}

// May be called during a run: until Stop, the duration reaches to now. A clock never started gives
// epoch times and zero.
void RunClock::Stamp(ReportMeta* meta) const {
    if (!started) {
        meta->startedAt = meta->endedAt = {};
        meta->durationS = 0;
        return;
    }
    // The end from the start and the steady duration: a wall clock step during the run moves
    // neither the duration nor the end away from the start.
    const auto took = (stopped ? steadyStop : std::chrono::steady_clock::now()) - steadyStart;
    meta->startedAt = wallStart;
    meta->endedAt = wallStart + std::chrono::duration_cast<std::chrono::microseconds>(took);
    meta->durationS = std::chrono::duration<double>(took).count();
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Floor division, so a time before the epoch still has microseconds in 0..999999.
    const long long seconds = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
    // For -1 microsecond, seconds is -1 and micros is 999999, which prints as
    // 1969-12-31T23:59:59.999999Z.
    const long long micros = us - seconds * 1000000;
    const time_t whole = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // Writes over strftime's terminator at n, joining the fraction to the seconds.
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", micros);
    return text;
}

std::string SummaryText(const Figure& figure, const FigureInput& in) {
    // A figure's own formatter takes precedence over its kind and unit.
    if (figure.text != nullptr) {
        return figure.text(in);
    }
    const Reading r = Read(figure, in);
    switch (r.kind) {
        case Reading::Kind::None:
            return "-";
        case Reading::Kind::Count:
            return std::to_string(r.count);
        case Reading::Kind::Word:
            return r.word;
        case Reading::Kind::Real:
        case Reading::Kind::Json:
            break;
    }
    // The unit only sets the precision, without scaling or a sign: 12.5 as Percent gives "12.50",
    // 0.00012 as Rate gives "1.2e-04".
    switch (figure.unit) {
        case Unit::Percent:
            return Printed("%.2f", r.real);
        case Unit::Rate:
            return Printed("%.1e", r.real);
        case Unit::Ratio:
            return Printed("%.4f", r.real);
        default:
            return Printed("%.3f", r.real);
    }
}

std::string FormatSummary(const ReportHeader& header, const Summary& s) {
    const FigureInput in{header, s};
    std::string out;
    for (const TextLine& line : TextLines()) {
        // A line without a condition is always printed.
        if (line.shows == nullptr || line.shows(in)) {
            out += Line(line, in);
        }
    }
    return out;
}

Json::Value CorruptionJson(const Summary::Corruption& c) {
    Summary s;
    s.corruption = c;
    // Only the corruption part is filled in, and the prefix is cut so that its keys sit at the top
    // level.
    return TableJson({ReportHeader{}, s}, kAnatomy, "corruption.");
}

Json::Value SummaryJson(const ReportHeader& header, const Summary& s) {
    return TableJson({header, s}, kJson);
}

Json::Value IntervalJson(const IntervalSpan& span, const Summary& s) {
    Json::Value v = TableJson({ReportHeader{}, s}, kInterval);
    // Offsets are seconds from the run's start, so 1.5 becomes runStart plus 1500000 microseconds.
    auto at = [&span](double offsetS) {
        return IsoTime(span.runStart + std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::duration<double>(offsetS)));
    };
    v["start"] = at(span.startS);
    v["end"] = at(span.endS);
    v["start_s"] = span.startS;
    v["end_s"] = span.endS;
    return v;
}

}  // namespace stats
