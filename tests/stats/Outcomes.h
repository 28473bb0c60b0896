#pragma once

// Outcomes as the run hands them to the statistics, built in one line each.
#include <utility>
#include <vector>

#include "ping/Probe.h"

namespace testoutcomes {

using ping::OutcomeKind;

inline ping::ProbeOutcome Reply(OutcomeKind kind, int64_t sentAtUs, int64_t rttUs,
                                  uint32_t requestSize, uint32_t replySize,
                                  std::vector<ping::ByteDiff> differing = {}) {
    ping::ProbeOutcome o;
    o.kind = kind;
    o.status = platform::IP_SUCCESS;
    o.sentAtUs = sentAtUs;
    o.roundTripUs = rttUs;
    o.durationUs = rttUs;
    o.requestSize = requestSize;
    o.replySize = replySize;
    o.differing = std::move(differing);
    return o;
}

inline ping::ProbeOutcome Ok(int64_t sentAtUs, int64_t rttUs, uint32_t size = 100) {
    return Reply(OutcomeKind::Ok, sentAtUs, rttUs, size, size);
}

inline ping::ProbeOutcome Fail(OutcomeKind kind, uint32_t status, int64_t sentAtUs,
                                 int64_t durationUs, uint32_t size = 100) {
    ping::ProbeOutcome o;
    o.kind = kind;
    o.status = status;
    o.sentAtUs = sentAtUs;
    o.durationUs = durationUs;
    o.requestSize = size;
    return o;
}

inline ping::ProbeOutcome Timeout(int64_t sentAtUs, int64_t durationUs = 1000000) {
    return Fail(OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, sentAtUs, durationUs);
}

// Every kind of fact at once: 8 tries, two outages (the first of three tries over 2003.117 ms,
// the last still open), two corrupt echoes (one short), a late reply and two duplicates.
inline std::vector<ping::ProbeOutcome> MixedRun() {
    std::vector<ping::ProbeOutcome> run;
    run.push_back(Ok(0, 100));
    run.push_back(Timeout(1000));
    run.push_back(Timeout(1002000));
    run.push_back(Fail(OutcomeKind::IcmpError, platform::IP_DEST_HOST_UNREACHABLE, 2004000, 117));
    // Bit 3 set at offset 17, cleared at 18.
    run.push_back(
        Reply(OutcomeKind::Mismatch, 2005000, 200, 100, 100, {{17, 0x00, 0x08}, {18, 0xFF, 0xF7}}));
    run.push_back(Ok(2006000, 150, 50));
    run.back().late = 1;
    run.back().duplicates = 2;
    // 60 of 64 bytes came back; bit 3 set again at 17.
    run.push_back(Reply(OutcomeKind::Mismatch, 2007000, 250, 64, 60, {{17, 0x10, 0x18}}));
    run.push_back(Fail(OutcomeKind::Local, platform::IP_GENERAL_FAILURE, 2008000, 5));
    return run;
}

}  // namespace testoutcomes
