// The MTU search's result as people and scripts read it.
#include <cstdio>

#include "ping/MtuSearch.h"

namespace ping {
namespace {

Json::Value Address(const platform::IpAddress& a) {
    return a.Valid() ? Json::Value(a.Text()) : Json::Value(Json::nullValue);
}

// Callers pass `has` where 0 could be mistaken for a reading: a first offset of 0 is a real place
// in the payload, while null says that there was nothing to measure.
Json::Value Count(uint32_t n, bool has = true) {
    return has ? Json::Value(Json::UInt(n)) : Json::Value(Json::nullValue);
}

Json::Value SizeJson(const MtuSizeResult& r) {
    Json::Value v(Json::objectValue);
    v["size"] = Json::UInt(r.size);
    v["fragmented"] = r.fragmented;
    v["control"] = r.control;
    v["sent"] = Json::UInt(r.sent);
    v["ok"] = Json::UInt(r.ok);
    v["lost"] = Json::UInt(r.lost);
    v["damaged"] = Json::UInt(r.damaged);
    v["truncated"] = Json::UInt(r.truncated);
    v["too_big"] = Json::UInt(r.tooBig);
    // With several Packet Too Big answers at one size, the search keeps the last one believed, so
    // this and told_by come from the same answer.
    v["mtu_named"] = Count(r.mtuNamed, r.tooBig != 0);
    v["told_by"] = Address(r.toldBy);
    v["ignored_too_big"] = Json::UInt(r.ignoredTooBig);
    v["shortest_reply"] = Count(r.shortestReply, r.truncated != 0);
    // The damage key is there either way, null for a row without damage, so a reader of the JSON
    // need not test for it.
    if (r.damaged == 0) {
        v["damage"] = Json::Value(Json::nullValue);
        return v;
    }
    Json::Value& d = v["damage"] = Json::Value(Json::objectValue);
    d["bytes"] = Json::UInt64(r.damage.bytes);
    d["bits"] = Json::UInt64(r.damage.bits);
    // A reply can be damaged with no byte differing, as when only its checksum failed; bytes is
    // then 0 and both offsets are null.
    d["first_offset"] = Count(r.damage.firstOffset, r.damage.bytes != 0);
    d["last_offset"] = Count(r.damage.lastOffset, r.damage.bytes != 0);
    d["checksum_failed"] = Json::UInt(r.damage.checksumFailed);
    return v;
}

// Each remark brings its own two leading spaces, so they join in any combination, and a row with
// nothing to tell ends right after its columns.
std::string Note(const MtuSizeResult& r) {
    std::string note = r.control ? "  control" : "";
    char text[160];
    if (r.tooBig != 0) {
        std::snprintf(text, sizeof text, "  MTU %u named by %s", r.mtuNamed,
                      r.toldBy.Text().c_str());
        note += text;
    }
    if (r.damaged != 0) {
        std::snprintf(text, sizeof text,
                      "  %llu bytes, %llu bits differ (offsets %u-%u), %u failed their checksum",
                      static_cast<unsigned long long>(r.damage.bytes),
                      static_cast<unsigned long long>(r.damage.bits), r.damage.firstOffset,
                      r.damage.lastOffset, r.damage.checksumFailed);
        note += text;
    }
    if (r.truncated != 0) {
        std::snprintf(text, sizeof text, "  shortest echo %u bytes", r.shortestReply);
        note += text;
    }
    if (r.ignoredTooBig != 0) {
        std::snprintf(text, sizeof text, "  %u Packet Too Big not believed", r.ignoredTooBig);
        note += text;
    }
    return note;
}

}  // namespace

Json::Value MtuJson(const MtuResult& r) {
    Json::Value v(Json::objectValue);
    v["verdict"] = r.verdict;
    v["mtu"] = Count(r.mtu, r.mtu != 0);
    v["told_by"] = Address(r.toldBy);
    v["hop"] = Count(r.hop, r.hop != 0);
    v["hop_address"] = Address(r.hopAddress);
    v["probes"] = Json::UInt64(r.probes);
    // Two cases stay apart here: no key when fragmented sizes were not searched, null when they
    // were and none crossed.
    if (r.fragmentedSearched) {
        v["largest_fragmented"] = Count(r.largestFragmented, r.largestFragmented != 0);
    }
    Json::Value& sizes = v["sizes"] = Json::Value(Json::arrayValue);
    // The rows come sorted from the search's map: unfragmented sizes ascending, then the
    // fragmented ones.
    for (const MtuSizeResult& s : r.sizes) {
        sizes.append(SizeJson(s));
    }
    return v;
}

std::string MtuText(const MtuResult& r) {
    std::string out = " size  df  sent    ok  lost  damaged  truncated  too big\n";
    char line[512];
    for (const MtuSizeResult& s : r.sizes) {
        // The widths match the header's columns. The df column is the inverse of `fragmented`: a
        // row that may be fragmented reads "off".
        std::snprintf(line, sizeof line, "%5u %3s %5u %5u %5u %8u %10u %8u%s\n", s.size,
                      s.fragmented ? "off" : "on", s.sent, s.ok, s.lost, s.damaged, s.truncated,
                      s.tooBig, Note(s).c_str());
        out += line;
    }
    if (r.fragmentedSearched) {
        out += "largest fragmented packet intact: " +
               (r.largestFragmented != 0 ? std::to_string(r.largestFragmented) : "none") + "\n";
    }
    out += r.verdict + "\n";
    if (r.hop != 0) {
        // The hop scan runs only for a told MTU or a black hole, so anything but Told means the
        // last hop that still answered at the size too big.
        const char* what = r.finding == MtuFinding::Told ? "said by hop" : "lost past hop";
        out += std::string(what) + " " + std::to_string(r.hop) + " (" + r.hopAddress.Text() + ")\n";
    }
    return out;
}

}  // namespace ping
