/*
 * Fills a run summary and a report header with fixed values, with no probe run and no statistics
 * computed. The two functions are independent and share no state; each returns a fresh object that
 * a test may alter. Their flags set one field each and leave the other values as they are.
 */
#pragma once

// A run's figures set by hand for the tests that hold the faces to the table of figures.
#include <chrono>

#include "stats/Report.h"
#include "stats/RunStats.h"

namespace every_figure {

// A run where every line applies, each figure's value set apart from the others' so that a
// figure shown in another's place is caught.
inline stats::Summary Summary(bool berMeasured) {
    // The outcome counts add up: 911 ok and 98 errors make 1009 tries, and 41 + 23 + 19 + 15 = 98.
    // Most other figures are not derived from them, so a face that recomputes a figure instead of
    // showing the stored one gives a different number.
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
    // Both rates below are set even when this is false, so a test can tell whether a face heeds
    // the flag.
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

inline stats::ReportHeader Header(bool datagram) {
    stats::ReportHeader h{"lab-host", "fd00::2", ping::EndReason::ErrorLimit};
    h.meta.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1798221600));
    h.meta.durationS = 60.123;
    // 60,123,000 us is the 60.123 s above, so start, end and duration agree; change them together.
    h.meta.endedAt = h.meta.startedAt + std::chrono::microseconds(60123000);
    h.meta.version = "9.8.7";
    // More than the 1009 tries of the summary, which fits a run ended early by its error limit.
    h.meta.parameters.count = 4000;
    h.meta.parameters.timeoutMs = 789;
    h.hostChecksumErrors = 139;
    h.reassemblyDrops = 149;
    h.datagramSocket = datagram;
    return h;
}

}  // namespace every_figure
