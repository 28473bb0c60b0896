/*
 * Turns one failed probe outcome into a JSON object for the saved failure lists. EventJson writes
 * the fields common to all kinds first, then adds the keys of an ICMP error or of a mismatch, so
 * the set of keys depends on the outcome. FailureTime supplies the time written there, and
 * DifferingJson the byte listings of both kinds.
 */
#include "stats/Events.h"

#include "stats/Report.h"

namespace stats {
namespace {

// [[offset, sent, received], ...]
Json::Value DifferingJson(const std::vector<ping::ByteDiff>& bytes) {
    Json::Value differing(Json::arrayValue);
    for (const auto& d : bytes) {
        Json::Value byte(Json::arrayValue);
        byte.append(Json::UInt(d.offset));
        byte.append(Json::UInt(d.sent));
        byte.append(Json::UInt(d.received));
        differing.append(std::move(byte));
    }
    return differing;
}

}  // namespace

std::chrono::system_clock::time_point FailureTime(std::chrono::system_clock::time_point start,
                                                  const ping::ProbeOutcome& o) {
    // sentAtUs counts microseconds from the run's start: 2500000 is start plus 2.5 s.
    return start + std::chrono::microseconds(o.sentAtUs);
}

Json::Value EventJson(const ping::ProbeOutcome& o, std::chrono::system_clock::time_point start,
                      uint32_t differingOmitted) {
    Json::Value e(Json::objectValue);
    e["time"] = IsoTime(FailureTime(start, o));
    e["seq"] = Json::UInt64(o.seq);
    e["kind"] = ping::KindName(o.kind);
    e["status"] = Json::UInt(o.status);
    e["size"] = Json::UInt(o.requestSize);
    // A negative round trip is written as null, so the key is present either way; 0 counts as a
    // measured value.
    e["rtt_us"] = o.roundTripUs >= 0 ? Json::Value(Json::Int64(o.roundTripUs)) : Json::Value();
    // Both zero is taken as no numbers to report and leaves the keys out; one nonzero value writes
    // both.
    if (o.identifier != 0 || o.sequence != 0) {
        // With many in flight, the request on the wire: each socket numbers its own.
        e["identifier"] = Json::UInt(o.identifier);
        e["sequence"] = Json::UInt(o.sequence);
    }
    if (o.kind == ping::OutcomeKind::IcmpError) {
        e["from"] = o.from.Text();
        if (o.mtu != 0) {
            e["mtu"] = Json::UInt(o.mtu);  // the packet too big's
        }
        if (o.quoteDamaged) {
            // The hop quoted our request with other bytes: damaged before it.
            e["quote"] = "damaged";
            e["quoted_differing"] = DifferingJson(o.differing);
        }
    }
    if (o.kind == ping::OutcomeKind::Mismatch) {
        e["reply_size"] = Json::UInt(o.replySize);
        e["checksum"] = o.checksumFailed ? "bad" : "ok";
        e["differing"] = DifferingJson(o.differing);
        // Tells a reader that the listing above was cut short.
        if (differingOmitted != 0) {
            e["differing_omitted"] = Json::UInt(differingOmitted);
        }
    }
    return e;
}

}  // namespace stats
