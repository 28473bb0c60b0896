#pragma once

// The tool's own words for what the engine returns: the failure lines (standard output and the
// --log file alike), the live progress line, and the colours a terminal shows them in.
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ping/Probe.h"
#include "stats/RunStats.h"

namespace cli {

// A failed try as ping users read it, ending in '\n': the window's words for it, then the try's
// number and, for an ICMP error, who sent it:
//   PING error: echoed data mismatch icmp_seq=3
//   PING Error: icmpEcho.Status=11010 (requestSize = 100) icmp_seq=4
//   PING Error: icmpEcho.Status=11013 (requestSize = 100) icmp_seq=7 from 198.18.2.2
//   PING Error: icmpEcho.Status=11009 (requestSize = 1400), MTU 1280 icmp_seq=9 from fd00::2
// Empty for an ok try.
std::string FailureLine(const ping::ProbeOutcome& o);

// "[1767225600.123456] ", for -D.
std::string TimeStamp(const timeval& tv);

struct Progress {
    uint64_t tries = 0, errors = 0;
    uint64_t count = 0;  // the run's, 0 when it has none
    double lossPercent = 0;
    int64_t lastRttUs = -1;  // -1: no reply yet
};
// "92 of 100 tries, 3 errors, 3.26 % loss, last rtt 5.158 ms" ("92 tries, ..." without a
// count), the errors coloured when there are some.
std::string ProgressLine(const Progress& p, bool colour);

// A terminal's colours: the text in them and the reset after, or the text alone.
enum class Tone { Good, Failed, Corrupt };
std::string Paint(std::string_view text, Tone tone, bool colour);
Tone ToneOf(ping::OutcomeKind kind);
Tone VerdictTone(const stats::Summary& s);

// The summary with its verdict line ("N tries, N ok, N errors ...") in the verdict's colour.
std::string PaintVerdict(const std::string& summaryText, const stats::Summary& s, bool colour);

}  // namespace cli
