#pragma once

// What lab_fixture.sh hands a test: the target, the socket path, the responder's fault options
// and its log, and what a probe of each kind of fault must make of it.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LabOptions.h"
#include "ping/Probe.h"
#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"

namespace lab {

struct Env {
    std::string skipReason;  // empty when the lab is there
    std::string target;
    platform::IpAddress address;  // the target's, parsed
    std::string source2;
    platform::EchoSocketKind path = platform::EchoSocketKind::Automatic;
    std::string pathName;
    std::string responderLog;
    Options options;
    unsigned maxRequests = 0;

    static Env FromEnvironment();
};

// One line of the responder's log (see echo_responder.cpp).
struct ResponderLine {
    unsigned sequence = 0;
    unsigned size = 0;
    unsigned ttl = 0;
    std::string action;
    std::string ipFlags;  // "DF" or "-"
    unsigned bits = 0;    // payload bits the reply differs in
    int delayMs = 0;      // further delay of the answer (--delay-ms)
    unsigned identifier = 0;
    std::string checksum;  // "ok" when the answer's ICMP checksum held as it left, else "bad"
};

// The responder writes its line before it acts; waits up to waitMs for `count` lines.
std::vector<ResponderLine> ReadResponderLog(const std::string& path, size_t count, int waitMs);

// What a host's first `tries` answers make of the tool's counts: a drop a timeout, a reply with
// bits changed a mismatch, else ok.
struct HostCounts {
    double ok = 0, timeout = 0, mismatch = 0, bits = 0;
    std::set<uint64_t> failedTries;  // from 1
};
HostCounts CountsOf(const std::vector<ResponderLine>& lines, size_t tries);

// When the responder's first answer to each sequence left, in ms after the request came in;
// byRequest: by identifier << 16 | sequence, as many sockets in flight need.
std::map<unsigned, long> ReadSentLog(const std::string& responderLog, bool byRequest = false);
// forge-next: when (CLOCK_REALTIME ns) each forged reply left, by the sequence it forged.
std::map<unsigned, long long> ReadForgedLog(const std::string& responderLog);

// What the responder must have done to request number `request` (from 1), given the faults it
// already made; empty payloads cannot be flipped or cut and are echoed.
std::string ExpectedAction(const Options& o, unsigned request, unsigned faultsBefore,
                           unsigned size);

// The probe's result and its log line for what the host did.
struct Verdict {
    int result = 0;
    std::vector<std::string> log;
    bool operator==(const Verdict&) const = default;
};
// The verdicts a probe on `path` may give; all but one of them only where the kernel decides
// what reaches the socket.
std::vector<Verdict> ExpectedVerdicts(const Options& o, const std::string& action,
                                      unsigned requestSize, platform::EchoSocketKind path);
// The same from the whole log line: a stuck bit that changed nothing is a correct echo, an
// answer delayed past the probe's second a timeout, and an echo damaged after its checksum was
// made a timeout on a datagram socket (its kernel drops it), a mismatch on a raw one.
std::vector<Verdict> ExpectedVerdicts(const Options& o, const ResponderLine& line,
                                      unsigned requestSize, platform::EchoSocketKind path);

// The window's probe (Ping) to `target`: a dotted text as typed, an IPv6 address through the
// ICMPv6 service, started on first use.
int PingTarget(const std::string& target, unsigned size, ping::ProbeOutcome* outcome);

// Gathers every logged line while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines;
};

// Captures message boxes while it lives.
class MessageCapture {
  public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::vector<std::string> messages;
};

}  // namespace lab
