/*
 * Adds up the summaries of several targets and renders the sums as JSON or as text. SumOf makes a
 * plain Totals value, which TotalsJson and FormatTotals each read without changing it, so one sum
 * can serve both. The text leaves out the size mismatches, failed checksums and quoted damage that
 * the JSON carries.
 */
#include "stats/Totals.h"

namespace stats {
namespace {

// The cast names one constructor of Json::Value; where uint64_t is another type than Json::UInt64,
// the call would be ambiguous without it.
Json::Value Number(uint64_t v) {
    return Json::Value(static_cast<Json::UInt64>(v));
}

std::string N(uint64_t v) {
    return std::to_string(v);
}

}  // namespace

Totals SumOf(const std::vector<Summary>& summaries) {
    Totals t;
    for (const Summary& s : summaries) {
        // Counts a target even if its summary holds no tries; an empty list leaves all sums at
        // zero.
        ++t.targets;
        t.tries += s.tries;
        t.ok += s.ok;
        t.errors += s.errors;
        t.timeout += s.timeout;
        t.mismatch += s.mismatch;
        t.icmpError += s.icmpError;
        t.local += s.local;
        const Summary::Corruption& c = s.corruption;
        t.corruptReplies += c.replies;
        t.sizeMismatch += c.sizeMismatch;
        t.corruptBytes += c.bytes;
        t.corruptBits += c.bits;
        t.zeroToOne += c.zeroToOne;
        t.oneToZero += c.oneToZero;
        t.checksumFailed += c.checksumFailed;
        t.quotedDamage += c.quotedDamage;
        t.bitsCompared += s.bitsCompared;
    }
    return t;
}

Json::Value TotalsJson(const Totals& t) {
    Json::Value v(Json::objectValue);
    v["targets"] = Number(t.targets);
    v["tries"] = Number(t.tries);
    v["ok"] = Number(t.ok);
    v["errors"] = Number(t.errors);
    // The assignment yields the member inside v, so what is set through this reference lands in v
    // itself. A copy instead of a reference would leave the object in v empty.
    Json::Value& failures = v["failures"] = Json::Value(Json::objectValue);
    failures["timeout"] = Number(t.timeout);
    failures["mismatch"] = Number(t.mismatch);
    failures["icmp_error"] = Number(t.icmpError);
    failures["local"] = Number(t.local);
    Json::Value& c = v["corruption"] = Json::Value(Json::objectValue);
    c["replies"] = Number(t.corruptReplies);
    c["size_mismatch"] = Number(t.sizeMismatch);
    c["bytes"] = Number(t.corruptBytes);
    c["bits"] = Number(t.corruptBits);
    c["zero_to_one"] = Number(t.zeroToOne);
    c["one_to_zero"] = Number(t.oneToZero);
    c["checksum_failed"] = Number(t.checksumFailed);
    c["quoted_damage"] = Number(t.quotedDamage);
    v["bits_compared"] = Number(t.bitsCompared);
    return v;
}

// The text ends in a newline, so a caller can print it as it is.
std::string FormatTotals(const Totals& t) {
    return "--- all " + N(t.targets) + " targets ---\n" + N(t.tries) + " tries, " + N(t.ok) +
           " ok, " + N(t.errors) + " errors\nfailures: " + N(t.timeout) + " timeout, " +
           N(t.mismatch) + " mismatch, " + N(t.icmpError) + " icmp error, " + N(t.local) +
           " local\ncorruption: " + N(t.corruptReplies) + " replies, " + N(t.corruptBytes) +
           " bytes, " + N(t.corruptBits) + " bits (" + N(t.zeroToOne) + " 0->1, " + N(t.oneToZero) +
           " 1->0) of " + N(t.bitsCompared) + " bits compared\n";
}

}  // namespace stats
