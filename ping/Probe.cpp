/*
 * Sends one echo and turns what the facility reports into a verdict. ProbeEcho takes this thread's
 * reply area, times the exchange and hands both to OutcomeOfExchange. That sorts a missing reply
 * into timeout, ICMP error or local failure, and passes a readable echo to JudgeEcho, which
 * compares it with what was sent. The reply area is reused from probe to probe, so a result must
 * be read before the same thread probes again. EchoService owns a handle for callers that want one
 * of their own.
 */
#include "ping/Probe.h"

#include <algorithm>
#include <cstring>

namespace ping {
namespace {

using platform::ICMP_ECHO_REPLY;

// The reply area: the record, then room for the request's size and more, so a longer echo is
// seen as longer rather than cut to the request's size. At least what Ping has always passed.
constexpr uint32_t kMinReplyArea = 2048;

// A request of 1024 bytes gets the 2048 minimum; one of 2000 gets 3024 plus the size of the
// record.
uint32_t ReplyAreaFor(uint32_t size) {
    return size <= 1024 ? kMinReplyArea
                        : std::max<uint32_t>(kMinReplyArea, sizeof(ICMP_ECHO_REPLY) + size + 1024);
}

uint8_t* AreaOf(uint32_t bytes) {
    // One per thread: the window's run, the tool and benchmarks may probe from their own.
    thread_local std::vector<uint64_t> area;
    // Rounds up to whole words: 2049 bytes need 257. Words rather than bytes keep the start of the
    // area aligned for 64-bit access.
    const size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    // The area only grows, and growing may move it, so a pointer from an earlier call on this
    // thread may no longer be valid.
    if (area.size() < words) {
        area.resize(words);
    }
    return reinterpret_cast<uint8_t*>(area.data());
}

// Fractions are dropped: 1999 ns counts as 1 microsecond.
int64_t Micros(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

uint8_t* ReplyArea(uint32_t size, uint32_t* areaSize) {
    *areaSize = ReplyAreaFor(size);
    return AreaOf(*areaSize);
}

const char* KindName(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::Ok:
            return "ok";
        case OutcomeKind::Mismatch:
            return "mismatch";
        case OutcomeKind::Timeout:
            return "timeout";
        case OutcomeKind::IcmpError:
            return "icmp_error";
        // Leaves the switch for the shared return, which also gives any value outside the enum a
        // name.
        case OutcomeKind::Local:
            break;
    }
    return "local";
}

void ListDifferingBytes(const uint8_t* sent, uint32_t sentSize, const uint8_t* echoed,
                        uint32_t echoedSize, std::vector<ByteDiff>* differing) {
    // With 10 bytes sent and 8 echoed, offsets 0 to 7 are compared.
    const uint32_t common = std::min(sentSize, echoedSize);
    for (uint32_t i = 0; i < common; ++i) {
        if (echoed[i] != sent[i]) {
            differing->push_back({i, sent[i], echoed[i]});
        }
    }
}

uint32_t MaxPayload(int family) {
    return family == AF_INET6 ? kMaxPayload6 : kMaxPayload;
}

void JudgeEcho(const uint8_t* sent, uint32_t size, const uint8_t* echoed, uint32_t echoedSize,
               bool checksumOk, ProbeOutcome* out) {
    // Sizes are compared first, so memcmp cannot read past a shorter echo. An empty request skips
    // memcmp, since the echo's pointer may then be unusable.
    const bool equal = echoedSize == size && (size == 0 || std::memcmp(echoed, sent, size) == 0);
    out->status = platform::IP_SUCCESS;
    out->replySize = echoedSize;
    out->checksumFailed = !checksumOk;
    out->kind = equal && checksumOk ? OutcomeKind::Ok : OutcomeKind::Mismatch;
    // The list can stay empty on a mismatch: 4 bytes sent and 6 echoed with the same first 4
    // differ only in size.
    if (!equal) {
        ListDifferingBytes(sent, size, echoed, echoedSize, &out->differing);
    }
}

ProbeOutcome ProbeEcho(platform::IcmpHandle handle, const platform::IpAddress& destination,
                       const uint8_t* payload, uint32_t size, const ProbeOptions& options) {
    ProbeOutcome out;
    out.requestSize = size;
    // The defaults of `out` are the answer here. The size limit also keeps the cast to uint16_t
    // below from cutting anything off.
    if (handle == 0 || handle == platform::INVALID_HANDLE_VALUE ||
        size > MaxPayload(destination.Family())) {
        return out;
    }
    uint32_t areaSize = 0;
    uint8_t* reply = ReplyArea(size, &areaSize);
    // The area still holds the previous probe's record, which must not pass for this one's.
    std::memset(reply, 0, sizeof(ICMP_ECHO_REPLY));
    platform::IP_OPTION_INFORMATION ip{
        options.ttl, 0, options.dontFragment ? platform::IP_FLAG_DF : uint8_t{0}, 0, nullptr};

    // Started after the area is ready, so allocating it does not count towards the duration.
    const auto start = Clock::now();
    const platform::EchoExchange x = platform::GetIcmpApi().IcmpSendEchoEx(
        handle, destination, payload, static_cast<uint16_t>(size), &ip, reply, areaSize,
        options.timeoutMs);
    // The elapsed time is taken before the call is entered, so comparing the payload is not part
    // of it.
    return OutcomeOfExchange(x, reply, areaSize, payload, size, Micros(Clock::now() - start));
}

ProbeOutcome OutcomeOfExchange(const platform::EchoExchange& x, const uint8_t* reply,
                               uint32_t areaSize, const uint8_t* payload, uint32_t size,
                               int64_t durationUs) {
    ProbeOutcome out;
    out.requestSize = size;
    out.durationUs = durationUs;
    out.late = x.late;
    out.duplicates = x.duplicates;
    out.damagedDuplicates = x.damagedDuplicates;
    out.unmatchedDamaged = x.unmatchedDamaged;
    out.mtu = x.mtu;
    out.from = x.from;
    out.status = x.status;

    // No reply record was stored, so `reply` is not read. The timeout status is tested before the
    // ICMP error flag, and what fits neither is Local.
    if (x.stored == 0) {
        out.kind = x.status == platform::IP_REQ_TIMED_OUT ? OutcomeKind::Timeout
                   : x.icmpError                          ? OutcomeKind::IcmpError
                                                          : OutcomeKind::Local;
        if (out.kind == OutcomeKind::IcmpError) {
            out.quoteDamaged = x.quoteDamaged;
            out.differing = x.quoted;
        }
        return out;
    }

    ICMP_ECHO_REPLY record;
    std::memcpy(&record, reply, sizeof record);
    out.status = platform::IP_SUCCESS;
    // A negative time means the exchange carries none; the whole duration stands in for it.
    out.roundTripUs = x.roundTripUs >= 0 ? x.roundTripUs : out.durationUs;
    out.replySize = record.DataSize;
    // Believe the record's data only as far as it lies inside the reply area; addresses are
    // compared as numbers, since a stray pointer cannot be ordered against the area.
    const auto at = reinterpret_cast<uintptr_t>(record.Data);
    const auto begin = reinterpret_cast<uintptr_t>(reply);
    // The order matters: each test keeps the next subtraction from wrapping. In an area of 2048
    // with data at offset 40, a DataSize of 2008 passes and 2009 does not.
    const bool inside =
        at >= begin && at - begin <= areaSize && record.DataSize <= areaSize - (at - begin);
    const auto* echoed = static_cast<const uint8_t*>(record.Data);
    // An empty echo is judged wherever its pointer leads, because JudgeEcho then reads no byte
    // through it.
    if (inside || record.DataSize == 0) {
        JudgeEcho(payload, size, echoed, record.DataSize, !x.checksumFailed, &out);
        return out;
    }
    // Nothing of the echo can be read: no byte was compared.
    out.kind = OutcomeKind::Mismatch;
    // Replaces the size taken from the record, which the area does not bear out.
    out.replySize = 0;
    out.checksumFailed = x.checksumFailed;
    return out;
}

EchoService::~EchoService() {
    Close();
}

bool EchoService::Open(std::string* reason, int family) {
    // An open handle is kept whatever `family` asks for; call Close first to change family.
    if (handle != 0) {
        return true;
    }
    std::string why;
    platform::IcmpApi& api = platform::GetIcmpApi();
    const platform::IcmpHandle h =
        family == AF_INET6 ? api.Icmp6CreateFile(&why) : api.IcmpCreateFile(&why);
    if (h == 0 || h == platform::INVALID_HANDLE_VALUE) {
        if (reason != nullptr) {
            *reason = why.empty() ? std::string("no ICMP socket could be opened") : why;
        }
        return false;
    }
    handle = h;
    return true;
}

void EchoService::Close() {
    if (handle != 0) {
        platform::GetIcmpApi().IcmpCloseHandle(handle);
        // Zeroing the handle lets the destructor run after an explicit Close without closing
        // twice.
        handle = 0;
    }
}

}  // namespace ping
