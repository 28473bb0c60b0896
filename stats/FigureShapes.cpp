/*
 * Words the figures that do not fit in one number, mostly in two forms: a JSON value that keeps
 * the structure and a text for the report. The functions are stateless and read the summary,
 * header or parameters they are given. The table in stats/Figures.cpp pairs the two forms of a
 * figure in one row, so a change to one form usually needs its counterpart changed too.
 */
#include "stats/FigureShapes.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace stats {
namespace {

Json::Value Number(uint64_t v) {
    return Json::Value(static_cast<Json::UInt64>(v));
}

Json::Value NumberOrNull(bool has, uint64_t value) {
    return has ? Number(value) : Json::Value(Json::nullValue);
}

// kUnbounded marks the absence of a limit, so the caller's word replaces the number: "until
// stopped" for a count, "none" for an error limit.
std::string Bound(uint64_t value, const char* unbounded) {
    return value == ping::kUnbounded ? std::string(unbounded) : std::to_string(value);
}

// 0.25, 2, 12.5: as few digits as say the value.

std::string Shortest(double value) {
    char text[32];
    // to_chars without a precision writes the shortest text that reads back as the same double. It
    // adds no terminating zero, so the returned end pointer bounds the string; 32 characters hold
    // the longest such form.
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// "count 4, size 100, pause 0 ms": the parameters that are not at their defaults.

std::string NonDefaults(const RunParameters& p) {
    // A default-constructed RunParameters is the yardstick, so a changed default needs no edit
    // here, but a new parameter needs its own add call below.
    const RunParameters d;
    std::vector<std::string> items;
    auto add = [&items](bool differs, std::string text) {
        if (differs) {
            items.push_back(std::move(text));
        }
    };
    add(p.count != d.count, "count " + Bound(p.count, "until stopped"));
    add(p.errorLimit != d.errorLimit, "error limit " + Bound(p.errorLimit, "none"));
    // Either bound off its default shows the whole range: 64 and 128 give "size 64-128", 64 and 64
    // give "size 64".
    add(p.minSize != d.minSize || p.maxSize != d.maxSize,
        "size " + std::to_string(p.minSize) +
            (p.minSize != p.maxSize ? "-" + std::to_string(p.maxSize) : std::string()));
    add(p.pattern != d.pattern, "pattern " + p.pattern);
    add(p.pauseMs != d.pauseMs, "pause " + Shortest(p.pauseMs) + " ms");
    add(p.timeoutMs != d.timeoutMs, "timeout " + std::to_string(p.timeoutMs) + " ms");
    add(p.window != d.window, "window " + std::to_string(p.window));
    add(p.rate != d.rate, "rate " + std::to_string(p.rate) + "/s");
    add(p.dontFragment != d.dontFragment, "don't fragment on");
    add(p.ttl != d.ttl, "ttl " + std::to_string(p.ttl));
    add(p.sesThresholdPercent != d.sesThresholdPercent,
        "ses threshold " + Shortest(p.sesThresholdPercent) + " %");
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text.empty() ? std::string("defaults") : text;
}

}  // namespace

bool Started(const ReportMeta& meta) {
    // A startedAt still at its default, the clock's epoch, means no start was recorded.
    return meta.startedAt != ReportMeta::WallTime{};
}

std::string EndedByText(const FigureInput& in) {
    if (in.header.running) {
        return "running";
    }
    std::string text = ping::EndReasonName(in.header.endedBy);
    // The reason's name joins its words with underscores; in a sentence they become spaces.
    for (char& c : text) {
        if (c == '_') {
            c = ' ';
        }
    }
    return "ended by " + text;
}

std::string ParametersText(const FigureInput& in) {
    const RunParameters& p = in.header.meta.parameters;
    return NonDefaults(p) + "; socket " + p.socket;
}

Json::Value ParametersJson(const RunParameters& p) {
    Json::Value v(Json::objectValue);
    // Null says there is no limit, so a consumer does not meet the huge sentinel as if it were a
    // real count.
    v["count"] = NumberOrNull(p.count != ping::kUnbounded, p.count);
    v["error_limit"] = NumberOrNull(p.errorLimit != ping::kUnbounded, p.errorLimit);
    v["size_min"] = Json::UInt(p.minSize);
    v["size_max"] = Json::UInt(p.maxSize);
    v["pattern"] = p.pattern;
    // Whole milliseconds as the count they were before a pause could be a part of one.
    v["pause_ms"] = p.pauseMs == static_cast<double>(static_cast<uint32_t>(p.pauseMs))
                        ? Json::Value(Json::UInt(p.pauseMs))
                        : Json::Value(p.pauseMs);
    v["timeout_ms"] = Json::UInt(p.timeoutMs);
    v["window"] = Json::UInt(p.window);
    // Here null stands for a rate of 0, not for kUnbounded as in the two limits above.
    v["rate"] = NumberOrNull(p.rate != 0, p.rate);
    v["socket"] = p.socket;
    v["dont_fragment"] = p.dontFragment;
    v["ttl"] = Json::UInt(p.ttl);
    v["ses_threshold_percent"] = p.sesThresholdPercent;
    return v;
}

Json::Value StatusCodesJson(const Summary& s) {
    Json::Value codes(Json::objectValue);
    for (const auto& [code, count] : s.statusCodes) {
        codes[std::to_string(code)] = Number(count);
    }
    return codes;
}

std::string OffsetList(const Offsets& offsets) {
    if (offsets.empty()) {
        // The leading space belongs to the result, since the report's template has none after
        // "offsets:".
        return " -";
    }
    std::string out;
    for (size_t i = 0; i < offsets.size(); ++i) {
        out += (i == 0 ? " " : ", ") + std::to_string(offsets[i].first) + " x" +
               std::to_string(offsets[i].second);
    }
    return out;
}

Json::Value OffsetsJson(const Offsets& offsets) {
    Json::Value list(Json::arrayValue);
    for (const auto& [offset, count] : offsets) {
        Json::Value pair(Json::arrayValue);
        pair.append(Json::Value(static_cast<Json::UInt>(offset)));
        pair.append(Number(count));
        list.append(pair);
    }
    return list;
}

Json::Value BitPositionsJson(const Summary::Corruption& c) {
    Json::Value positions(Json::arrayValue);
    for (uint64_t n : c.bitPositions) {
        positions.append(Number(n));
    }
    return positions;
}

std::string BitPositionsText(const FigureInput& in) {
    std::string out;
    for (uint64_t n : in.summary.corruption.bitPositions) {
        out += " " + std::to_string(n);
    }
    return out;
}

// Damage to our requests before the hop that answered, by hop: the form a path's forward damage

// takes too.

Json::Value QuotedDamageJson(const Summary::Corruption& c) {
    Json::Value q(Json::objectValue);
    q["count"] = Number(c.quotedDamage);
    // A reference to the array inside q, so the appends below land in q itself; a copy would leave
    // q's list empty.
    Json::Value& hops = q["hops"] = Json::Value(Json::arrayValue);
    for (const Summary::Corruption::QuotedHop& h : c.quotedHops) {
        Json::Value hop(Json::objectValue);
        hop["address"] = h.address.Text();
        hop["count"] = Number(h.count);
        hop["differing_bytes"] = Number(h.differingBytes);
        hop["bits"] = Number(h.bits);
        hops.append(std::move(hop));
    }
    return q;
}

std::string QuotedDamageText(const FigureInput& in) {
    const Summary::Corruption& c = in.summary.corruption;
    std::string out = std::to_string(c.quotedDamage) + ", as quoted by";
    for (const Summary::Corruption::QuotedHop& h : c.quotedHops) {
        // Only a space parts one hop from the next; the commas belong to the figures inside the
        // parentheses.
        out += " " + h.address.Text() + " (" + std::to_string(h.count) + ", " +
               std::to_string(h.differingBytes) + " bytes, " + std::to_string(h.bits) + " bits)";
    }
    return out;
}

}  // namespace stats
