#include "platform/ReplyRules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace platform {
namespace {

uint32_t PacketSize(const IpAddress& destination, uint32_t payload) {
    return payload + kIcmpHeaderSize + (destination.IsV6() ? 40u : 20u);
}

void ListQuoted(const uint8_t* sent, const uint8_t* quoted, uint32_t n,
                std::vector<ByteDiff>* out) {
    for (uint32_t i = 0; i < n; ++i) {
        if (quoted[i] != sent[i]) {
            out->push_back({i, sent[i], quoted[i]});
        }
    }
}

}  // namespace

bool ChecksumHoldsUnder(uint16_t residue, uint16_t carried, uint16_t sequence) {
    // The one's complement sum is linear: take out the sequence it carries (in the order the
    // checksum was summed in: the bytes as they lie), put in the other.
    uint16_t carriedWord, sequenceWord;
    const uint8_t c[2] = {static_cast<uint8_t>(carried >> 8), static_cast<uint8_t>(carried)};
    const uint8_t s[2] = {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    std::memcpy(&carriedWord, c, 2);
    std::memcpy(&sequenceWord, s, 2);
    uint32_t sum = static_cast<uint16_t>(~residue);
    sum += sequenceWord;
    sum += static_cast<uint16_t>(~carriedWord);
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF;
}

std::array<uint16_t, 2> SequencesMadeFor(uint16_t residue, uint16_t carried) {
    // The one's complement sum over what came is ~residue; the sequence whose word puts the sum
    // back to 0xFFFF is the carried one's plus the residue. 0x0000 and 0xFFFF are one number.
    const uint8_t c[2] = {static_cast<uint8_t>(carried >> 8), static_cast<uint8_t>(carried)};
    uint16_t word;
    std::memcpy(&word, c, 2);
    uint32_t sum = uint32_t{word} + residue;
    sum = (sum & 0xFFFF) + (sum >> 16);
    const auto made = static_cast<uint16_t>(sum);
    uint8_t b[2];
    std::array<uint16_t, 2> out{};
    for (int k = 0; k < 2; ++k) {
        const uint16_t w = k == 0 ? made
                                  : static_cast<uint16_t>(made == 0xFFFF ? 0
                                                          : made == 0    ? 0xFFFF
                                                                         : made);
        std::memcpy(b, &w, 2);
        out[k] = static_cast<uint16_t>(b[0] << 8 | b[1]);
    }
    return out;
}

ReplyRules::ReplyRules(const Limits& limits)
    : sockets(std::max(1u, limits.sockets)),
      sequences(std::clamp<uint32_t>(limits.sequences, 1, kMaxSequences)),
      timeoutUs(limits.timeoutUs),
      destination(limits.destination),
      pending(std::clamp<uint32_t>(limits.probes, 1, kMaxProbes)),
      // Taken and touched whole now, so that a run's memory does not creep as it goes through
      // the sequence space.
      uses(size_t{sockets} * sequences),
      books(sockets) {}

void ReplyRules::SetDestination(const IpAddress& to) {
    if (to == destination) {
        return;
    }
    destination = to;
    for (unsigned s = 0; s < sockets; ++s) {
        Reopened(s);
    }
}

bool ReplyRules::Known(unsigned socket, uint16_t sequence) const {
    const SocketBook& b = books[socket];
    return b.used != 0 && static_cast<uint16_t>(b.newest - sequence) < b.used;
}

void ReplyRules::Advance(unsigned socket, uint16_t sequence) {
    SocketBook& b = books[socket];
    if (b.used != 0) {
        const uint16_t ahead = static_cast<uint16_t>(sequence - b.newest);
        if (ahead >= sequences) {
            // Everything known is out of reach now (or the sequence went back).
            std::fill_n(&uses[size_t{socket} * sequences], sequences, Use{});
            b.used = 0;
        } else {
            // Sequences skipped over were never sent: their uses must not answer for them.
            for (uint16_t s = static_cast<uint16_t>(b.newest + 1); s != sequence; ++s) {
                UseOf(socket, s) = Use{};
            }
            b.used = std::min<uint32_t>(b.used + ahead - 1, sequences);
        }
    }
    UseOf(socket, sequence) = Use{};
    b.newest = sequence;
    b.used = std::min<uint32_t>(b.used + 1, sequences);
}

void ReplyRules::Sent(uint16_t probe, uint64_t tag, unsigned socket, uint16_t sequence,
                      int64_t sentUs, const uint8_t* payload, uint32_t size, uint8_t ttl) {
    Advance(socket, sequence);
    pending[probe] = Pending{tag,
                             sentUs,
                             payload,
                             size,
                             PayloadFingerprint(payload, size),
                             static_cast<uint16_t>(socket),
                             sequence,
                             ttl,
                             tail,
                             kNone};
    (tail == kNone ? head : pending[tail].next) = probe;
    tail = probe;
    ++inFlight;
    UseOf(socket, sequence).SetInFlight(probe);
}

void ReplyRules::Skipped(unsigned socket, uint16_t sequence) {
    Advance(socket, sequence);
}

void ReplyRules::Reopened(unsigned socket) {
    std::fill_n(&uses[size_t{socket} * sequences], sequences, Use{});
    books[socket] = SocketBook{};
}

int64_t ReplyRules::OldestDeadline() const {
    return head != kNone ? DeadlineOf(pending[head]) : 0;
}

ReplyCounts ReplyRules::TakeCounts() {
    return std::exchange(counts, ReplyCounts{});
}

void ReplyRules::Echoed(uint16_t probe, const EchoEvent& e, ReplyVerdict* v) {
    Resolve(probe, ReplyVerdict::Kind::Echo, e.receivedUs, State::Answered, v);
    v->from = e.from;
    v->payload = e.payload;
    v->payloadSize = e.payloadSize;
    v->replyTtl = e.ttl;
    v->status = IP_SUCCESS;
}

void ReplyRules::Resolve(uint16_t probe, ReplyVerdict::Kind kind, int64_t atUs, State after,
                         ReplyVerdict* v) {
    const Pending& p = pending[probe];
    (p.prev == kNone ? head : pending[p.prev].next) = p.next;
    (p.next == kNone ? tail : pending[p.next].prev) = p.prev;
    --inFlight;
    UseOf(p.socket, p.sequence).SetDone(after, p.fingerprint);
    v->kind = kind;
    v->probe = probe;
    v->tag = p.tag;
    v->socket = p.socket;
    v->sequence = p.sequence;
    v->ttl = p.ttl;
    v->sentUs = p.sentUs;
    v->sent = p.payload;
    v->size = p.size;
    v->atUs = atUs;
    v->from = IpAddress();
    v->payload = nullptr;
    v->payloadSize = 0;
    v->checksumOk = true;
    v->replyTtl = 0;
    v->status = IP_REQ_TIMED_OUT;
    v->mtu = 0;
    v->local = false;
    v->quoteDamaged = false;
    v->quoted.clear();
}

bool ReplyRules::Expire(int64_t untilUs, ReplyVerdict* v) {
    if (head == kNone || DeadlineOf(pending[head]) > untilUs) {
        return false;
    }
    Resolve(head, ReplyVerdict::Kind::Timeout, DeadlineOf(pending[head]), State::Expired, v);
    return true;
}

bool ReplyRules::Judge(const EchoEvent& e, ReplyVerdict* v) {
    if (e.socket >= sockets) {
        return false;
    }
    switch (e.type) {
        case EchoEvent::Type::Reply:
            if (e.from != destination) {
                return false;
            }
            return e.checksumOk ? JudgeReply(e, v) : JudgeDamaged(e, v);
        case EchoEvent::Type::Error:
            return JudgeError(e, v);
        case EchoEvent::Type::None:
            break;
    }
    return false;
}

// A further reply to a use of a sequence: late when that probe had no reply yet, else a
// duplicate, damaged when its bytes are not what was sent.
void ReplyRules::CountOld(Use& use, const EchoEvent& e) {
    if (use.state() == State::Expired) {
        ++counts.late;
        use.SetState(State::Answered);
    } else if (use.state() == State::Answered) {
        ++counts.duplicates;
        if (!use.SameAs(PayloadFingerprint(e.payload, e.payloadSize))) {
            ++counts.damagedDuplicates;
        }
    }
}

bool ReplyRules::JudgeReply(const EchoEvent& e, ReplyVerdict* v) {
    if (!Known(e.socket, e.sequence)) {
        return false;
    }
    Use& use = UseOf(e.socket, e.sequence);
    if (use.state() != State::InFlight) {
        CountOld(use, e);
        return false;
    }
    const uint16_t probe = use.Probe();
    const Pending& p = pending[probe];
    if (e.receivedUs < p.sentUs) {
        return false;  // stamped before its request left: not its echo, whatever it holds
    }
    if (e.receivedUs > DeadlineOf(p)) {
        // Its deadline passed before it came: the probe timed out, the reply is late.
        Resolve(probe, ReplyVerdict::Kind::Timeout, DeadlineOf(p), State::Answered, v);
        ++counts.late;
        return true;
    }
    Echoed(probe, e, v);
    return true;
}

// Damage may have hit any byte of a reply whose checksum fails, its header too: it is the echo
// of the probe in flight whose payload it carries (the one whose sequence would make its
// checksum hold, where constant payloads leave several), else of the probe under its sequence.
bool ReplyRules::JudgeDamaged(const EchoEvent& e, ReplyVerdict* v) {
    uint16_t chosen = kNone;
    uint16_t under = kNone;  // the probe in flight under its sequence
    if (Known(e.socket, e.sequence) && UseOf(e.socket, e.sequence).state() == State::InFlight) {
        under = UseOf(e.socket, e.sequence).Probe();
    }
    const uint32_t fingerprint = PayloadFingerprint(e.payload, e.payloadSize);
    uint16_t firstEqual = kNone;
    for (uint16_t i = head; i != kNone; i = pending[i].next) {
        const Pending& p = pending[i];
        if (p.socket != e.socket || p.fingerprint != fingerprint || p.size != e.payloadSize ||
            e.receivedUs < p.sentUs ||
            (p.size != 0 && std::memcmp(p.payload, e.payload, p.size) != 0)) {
            continue;
        }
        if (ChecksumHoldsUnder(e.checksumResidue, e.sequence, p.sequence)) {
            chosen = i;
            break;
        }
        if (firstEqual == kNone || i == under) {
            firstEqual = i;
        }
    }
    if (chosen == kNone && firstEqual == kNone && AnsweredCopy(e, fingerprint)) {
        return false;  // a further copy of an earlier probe's echo, its sequence hit
    }
    if (chosen == kNone) {
        chosen = firstEqual != kNone ? firstEqual : under;
    }
    if (chosen == kNone || e.receivedUs < pending[chosen].sentUs ||
        e.receivedUs > DeadlineOf(pending[chosen])) {
        ++counts.unmatchedDamaged;
        return false;
    }
    Echoed(chosen, e, v);
    v->checksumOk = false;
    return true;
}

// Whether a damaged echo carries what an earlier probe, already decided, was sent under the
// sequence its checksum was made for: counted as that probe's further reply.
bool ReplyRules::AnsweredCopy(const EchoEvent& e, uint32_t fingerprint) {
    for (const uint16_t s : SequencesMadeFor(e.checksumResidue, e.sequence)) {
        if (!Known(e.socket, s)) {
            continue;
        }
        Use& use = UseOf(e.socket, s);
        if ((use.state() == State::Answered || use.state() == State::Expired) &&
            use.SameAs(fingerprint)) {
            CountOld(use, e);
            return true;
        }
    }
    return false;
}

bool QuotesRequestOf(const EchoEvent& e, uint32_t size) {
    return (e.quotedSize < 0 || static_cast<uint32_t>(e.quotedSize) == size) &&
           e.payloadSize <= size;
}

bool ReplyRules::QuoteFits(const EchoEvent& e, const Pending& p) const {
    if (!QuotesRequestOf(e, p.size)) {
        return false;  // another request under this sequence: an earlier use, another size
    }
    if (e.receivedUs < p.sentUs) {
        return false;
    }
    // A packet too big about a packet no larger than the MTU it names is not about it.
    return !(e.status == IP_PACKET_TOO_BIG && e.mtu != 0 &&
             e.mtu >= PacketSize(destination, p.size));
}

// An ICMP error is matched by the header it quotes (destination and identifier were checked by
// the socket; sequence and size here); quoted payload bytes that differ are evidence of damage
// on the way out, not of another request.
bool ReplyRules::JudgeError(const EchoEvent& e, ReplyVerdict* v) {
    if (!Known(e.socket, e.sequence)) {
        return false;
    }
    const Use& use = UseOf(e.socket, e.sequence);
    if (use.state() != State::InFlight) {
        return false;
    }
    const uint16_t probe = use.Probe();
    const Pending& p = pending[probe];
    if (!QuoteFits(e, p)) {
        return false;
    }
    if (e.receivedUs > DeadlineOf(p)) {
        Resolve(probe, ReplyVerdict::Kind::Timeout, DeadlineOf(p), State::Expired, v);
        return true;
    }
    Resolve(probe, ReplyVerdict::Kind::Error, e.receivedUs, State::Answered, v);
    v->from = e.from;
    v->checksumOk = e.checksumOk;
    v->status = e.status;
    v->mtu = e.mtu;
    v->local = e.local;
    v->quoteDamaged = e.payloadSize != 0 && std::memcmp(e.payload, v->sent, e.payloadSize) != 0;
    if (v->quoteDamaged) {
        ListQuoted(v->sent, e.payload, e.payloadSize, &v->quoted);
    }
    return true;
}

}  // namespace platform
