#include "LabEnv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log/Log.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "support/TestEnv.h"

namespace lab {

namespace {
std::string Get(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}
}  // namespace

// An empty skipReason means the lab is usable. The early returns leave the later fields at their
// defaults, so callers must test it before they use anything else.
Env Env::FromEnvironment() {
    Env e;
    if (!testenv::IsRoot()) {
        e.skipReason = testenv::RootSkipReason();
        return e;
    }
    e.target = Get("LAB_TARGET");
    if (e.target.empty()) {
        e.skipReason = "not inside the echo lab: run it through lab_fixture.sh (ctest -L lab)";
        return e;
    }
    e.source2 = Get("LAB_SOURCE2");
    e.pathName = Get("LAB_PATH");
    // Other texts, an unset LAB_PATH included, select Automatic.
    e.path = e.pathName == "raw"        ? platform::EchoSocketKind::Raw
             : e.pathName == "datagram" ? platform::EchoSocketKind::Datagram
                                        : platform::EchoSocketKind::Automatic;
    e.responderLog = Get("LAB_RESPONDER_LOG");
    e.address = platform::IpAddress::Parse(e.target).value_or(platform::IpAddress());
    // Unset or not a number gives 0.
    e.maxRequests = static_cast<unsigned>(std::atoi(Get("LAB_MAX_REQUESTS").c_str()));
    const std::string error = ParseOptions(SplitWords(Get("LAB_OPTIONS")), &e.options, nullptr);
    if (!error.empty()) {
        e.skipReason = "bad LAB_OPTIONS: " + error;
    }
    // Set after ParseOptions, so LAB_FAMILY has the last word on the family. Anything but "6"
    // means IPv4.
    e.options.family = Get("LAB_FAMILY") == "6" ? 6 : 4;
    return e;
}

// Reads the whole file anew every 20 ms until it has `count` lines or the time is up. It may
// return fewer lines, or more, so callers check the size.
std::vector<ResponderLine> ReadResponderLog(const std::string& path, size_t count, int waitMs) {
    std::vector<ResponderLine> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Without this each round would add the earlier lines again.
        lines.clear();
        std::ifstream in(path);
        std::string text;
        while (std::getline(in, text)) {
            std::istringstream s(text);
            ResponderLine l;
            s >> l.sequence >> l.size >> l.ttl >> l.action >> l.ipFlags >> l.bits >> l.delayMs >>
                l.identifier >> l.checksum;
            lines.push_back(l);
        }
        // Checked after reading, so the file is read at least once even with waitMs 0.
        if (lines.size() >= count || std::chrono::steady_clock::now() >= until) {
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// By request, the key holds the identifier above the 16-bit sequence: identifier 2, sequence 5
// gives 131077. By sequence alone, requests that share one fall together and the first line's time
// stays. A file that cannot be opened gives an empty map.
std::map<unsigned, long> ReadSentLog(const std::string& responderLog, bool byRequest) {
    std::map<unsigned, long> sent;
    std::ifstream in(responderLog + ".sent");
    unsigned sequence = 0, identifier = 0;
    long ms = 0;
    while (in >> sequence >> ms >> identifier) {
        sent.emplace(byRequest ? identifier << 16 | sequence : sequence, ms);
    }
    return sent;
}

std::map<unsigned, long long> ReadForgedLog(const std::string& responderLog) {
    std::map<unsigned, long long> forged;
    std::ifstream in(responderLog + ".forged");
    unsigned sequence = 0;
    long long ns = 0;
    while (in >> sequence >> ns) {
        // emplace keeps the first time logged for a sequence and ignores later ones.
        forged.emplace(sequence, ns);
    }
    return forged;
}

// The order of the tests is the rule: loss beats all else, then come the cases where a fault has
// nothing to work on, then the mode's own name. Requests count from 1.
std::string ExpectedAction(const Options& o, unsigned request, unsigned faultsBefore,
                           unsigned size) {
    if (o.Lost(request)) {
        return "drop";
    }
    // Without loss beside it: a lost partner would leave the held reply waiting for the next.
    if (o.mode == Fault::Swap && request > 1 && o.Hits(request - 1)) {
        // With request 4 hit, request 5 gets this, while 4 itself falls through to the mode's name
        // unless 3 was hit too.
        return "swapped";
    }
    if ((o.mode == Fault::Stale && request == 1) ||
        (o.mode == Fault::DuplicateDamaged && size == 0)) {
        return "echo";
    }
    if (!o.Hits(request) || o.mode == Fault::Echo) {
        return "echo";
    }
    // An empty payload has no bit to flip and nothing to cut off. FlipAt needs a byte at its
    // offset: offset 10 is beyond a payload of 10 bytes but inside one of 11.
    if ((size == 0 && (o.mode == Fault::Flip || o.mode == Fault::Short)) ||
        (o.mode == Fault::FlipAt && size <= o.offset)) {
        return "echo";
    }
    std::string action = Name(o.mode);
    if (o.mode == Fault::Unreachable || o.mode == Fault::TimeExceeded ||
        o.mode == Fault::ForeignError) {
        // Gives names such as "unreachable/3", the keys of the status tables in ExpectedVerdicts.
        action += "/" + std::to_string(o.Code(faultsBefore));
    }
    return action;
}

std::vector<Verdict> ExpectedVerdicts(const Options& o, const std::string& action,
                                      unsigned requestSize, platform::EchoSocketKind path) {
    auto noReply = [requestSize](unsigned status) {
        char line[96];
        std::snprintf(line, sizeof line, "PING Error: icmpEcho.Status=%u (requestSize = %u)\n",
                      status, requestSize);
        return Verdict{-1, {line}};
    };
    // The status each ICMP error must be reported with, by the error's type and code.
    static const std::map<std::string, unsigned> errorStatus = {
        {"unreachable/0", 11002}, {"unreachable/1", 11003},   {"unreachable/2", 11004},
        {"unreachable/3", 11005}, {"time-exceeded/0", 11013}, {"time-exceeded/1", 11014},
    };
    // ICMPv6's codes: no route, administratively prohibited, beyond scope, address and port
    // unreachable, policy, reject route.
    static const std::map<std::string, unsigned> error6Status = {
        {"unreachable/0", 11002}, {"unreachable/1", 11004},   {"unreachable/2", 11004},
        {"unreachable/3", 11003}, {"unreachable/4", 11005},   {"unreachable/5", 11004},
        {"unreachable/6", 11004}, {"time-exceeded/0", 11013}, {"time-exceeded/1", 11014},
    };
    const auto& statusOf = o.family == 6 ? error6Status : errorStatus;
    if (action == "echo") {
        return {{0, {}}};
    }
    // Whatever it was, it came after the probe had given up waiting.
    if (o.faultDelayMs >= 1000) {
        return {noReply(11010)};
    }
    if (action == "duplicate" || action == "duplicate-damaged" || action == "forge-next" ||
        action.starts_with("flood-")) {
        return {{0, {}}};
    }
    if (action == "flip" || action == "short" || action == "long" || action == "flip-at" ||
        action == "stuck" || action == "seq-damage") {
        return {{-2, {"PING error: echoed data mismatch\n"}}};
    }
    // Damaged in its ICMP header only: a raw socket sees an echo whose checksum fails, a
    // datagram socket's kernel drops it.
    if (action == "bad-checksum") {
        return {path == platform::EchoSocketKind::Raw
                    ? Verdict{-2, {"PING error: echoed data mismatch\n"}}
                    : noReply(11010)};
    }
    if (action == "drop" || action == "late" || action == "wrong-id" || action == "wrong-seq" ||
        action == "wrong-source" || action.starts_with("foreign-error/")) {
        return {noReply(11010)};
    }
    // An error about another request under our sequence (--quote-stale: a longer one) is not
    // about ours; one that quotes our request's header with other payload bytes is, as damage.
    if (o.quoteStale && o.family != 6 &&
        (action.starts_with("unreachable/") ||
         (action.starts_with("time-exceeded/") && requestSize == 0))) {
        return {noReply(11010)};
    }
    // Some kernels (6.18 here) never pass a reassembly time exceeded on to a ping socket, so the
    // probe can only time out; a raw socket sees every ICMP message.
    if (action == "time-exceeded/1" && path == platform::EchoSocketKind::Datagram) {
        return {noReply(11014), noReply(11010)};
    }
    // A packet too big names the MTU; an IPv4 "fragmentation needed" is about no request of
    // ours sent without Don't-Fragment.
    // A packet too big whose MTU the request fits is not about it.
    if (action == "too-big") {
        if (!TooBigConcerns(o, requestSize, false)) {
            return {noReply(11010)};
        }
        char line[96];
        std::snprintf(line, sizeof line,
                      "PING Error: icmpEcho.Status=11009 (requestSize = %u), MTU %u\n", requestSize,
                      o.tooBigMtu);
        return {{-1, {line}}};
    }
    if (const auto it = statusOf.find(action); it != statusOf.end()) {
        return {noReply(it->second)};
    }
    // Anything else (e.g. "bad-request": our request arrived broken) has no right verdict.
    return {{99, {"no verdict for " + action}}};
}

std::vector<Verdict> ExpectedVerdicts(const Options& o, const ResponderLine& line,
                                      unsigned requestSize, platform::EchoSocketKind path) {
    if ((line.action == "stuck" && line.bits == 0) ||
        (line.action == "seq-damage" && line.checksum == "ok")) {
        return {{0, {}}};
    }
    std::vector<Verdict> v = ExpectedVerdicts(o, line.action, requestSize, path);
    if (line.checksum == "bad" && path == platform::EchoSocketKind::Datagram && !v.empty() &&
        v.front().result == -2) {
        v = ExpectedVerdicts(o, "drop", requestSize, path);
    }
    // Round trips scatter by a few ms at most; near the deadline either verdict is right.
    const int answerMs = line.delayMs + (line.action == "echo" ? o.slowMs : 0);
    if (answerMs >= 950 && line.action != "drop") {
        char timeout[96];
        std::snprintf(timeout, sizeof timeout,
                      "PING Error: icmpEcho.Status=11010 (requestSize = %u)\n", requestSize);
        if (answerMs > 1050) {
            v.clear();
        }
        v.push_back({-1, {timeout}});
    }
    return v;
}

int PingTarget(const std::string& target, unsigned size, ping::ProbeOutcome* outcome) {
    const auto address = platform::IpAddress::Parse(target);
    if (!address.has_value() || !address->IsV6()) {
        return Ping(target.c_str(), size, outcome);
    }
    std::string why;
    if (!PingStart6(&why)) {
        ADD_FAILURE() << "no ICMPv6 echo service: " << why;
    }
    return Ping(*address, size, outcome);
}

// The callback is a plain function pointer, so the lambda captures nothing and gets `lines`
// through the context argument. The object must therefore stay where it is while it captures.
LogCapture::LogCapture() {
    CLog::Instance()->SetCallback(
        [](void* context, char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        &lines);
}

// Clears the callback, which would otherwise write to a destroyed vector. It does not restore an
// earlier one, so captures do not nest.
LogCapture::~LogCapture() {
    CLog::Instance()->SetCallback(nullptr, nullptr);
}

MessageCapture::MessageCapture() {
    // The hook holds `this`, so the object must not move while the hook is set.
    platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });
}

MessageCapture::~MessageCapture() {
    // An empty hook replaces the one that points at this object.
    platform::SetShowMessageHook({});
}

HostCounts CountsOf(const std::vector<ResponderLine>& lines, size_t tries) {
    HostCounts c;
    for (size_t i = 0; i < tries && i < lines.size(); ++i) {
        if (lines[i].action == "drop") {
            ++c.timeout;
        } else if (lines[i].bits != 0) {
            ++c.mismatch;
            c.bits += lines[i].bits;
        } else {
            ++c.ok;
            continue;
        }
        c.failedTries.insert(i + 1);
    }
    return c;
}

}  // namespace lab
