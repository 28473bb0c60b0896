#pragma once

// One ICMP echo socket and what it takes to trust what it reads: the facility's IcmpSendEcho
// is built on it, and so is a run that keeps several requests in flight.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/EchoBuffers.h"
#include "platform/EchoClassify.h"
#include "platform/EchoStamps.h"
#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"

namespace platform {

// One request of a batch; the payload is read where it lies.
struct EchoRequest {
    uint16_t sequence = 0;
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
};

// One ICMP socket with an identifier of its own, chosen at random so that other processes on
// the host are unlikely to share it. On the raw path a kernel filter passes only echo replies
// with our identifier and ICMP errors, so other programs' traffic cannot fill its queue. ICMPv6
// (family AF_INET6) has the same defences; its raw socket checks the checksum itself.
// Requests leave with type of service 0 and fragmentable unless SetOptions asks for
// Don't-Fragment. Not thread-safe: one user at a time.
// Gives back a datagram socket's identifier to the process's book once the socket is closed.
void ReleaseDatagramIdentifier(int family, uint16_t id);

class EchoChannel {
  public:
    // Messages read per wake-up before the clock is looked at again.
    static constexpr int kBatch = 64;
    // Messages Discard drops at most, so that a flood cannot hold it.
    static constexpr int kDiscardLimit = 1024;
    // Messages one system call reads ahead at most.
    static constexpr unsigned kReadAhead = ReadAhead::kSlots;

    // With buffers of its own.
    EchoChannel();
    // Reads into and sends from `shared`, which outlives it: sockets that one thread uses in turn
    // need only one set. What one socket read ahead is handed out before another of them reads
    // (ReadQueued; a read meanwhile finds nothing), and Discard drops only what it can read then.
    explicit EchoChannel(EchoBuffers& shared);
    ~EchoChannel();
    EchoChannel(const EchoChannel&) = delete;
    EchoChannel& operator=(const EchoChannel&) = delete;

    // Automatic: a raw socket where the process may open one, else a datagram one; family
    // AF_INET or AF_INET6 (ICMPv6). false with *reason (for the user, says how to allow ICMP)
    // when none could be opened.
    bool Open(EchoSocketKind kind, int family, std::string* reason);
    // Takes `rawFd`, a raw ICMP socket of `family` opened earlier (OpenRawEchoSocketAhead), and
    // sets it up as Open sets up a raw socket of its own. false with *reason, the socket closed,
    // when it is not one or cannot be set up.
    bool Adopt(int rawFd, int family, std::string* reason);
    void Close();
    bool IsOpen() const { return fd >= 0; }
    EchoSocketKind Kind() const { return kind; }
    int Family() const { return family; }
    uint16_t Identifier() const { return id; }  // host order
    // The socket, for a caller that waits on several things at once (POLLIN, POLLERR).
    int Fd() const { return fd; }
    // The bytes of queued messages the kernel lets this socket hold, as it reports them.
    int ReceiveBufferBytes() const;
    // Asks for `bytes` of receive queue, past net.core.rmem_max where the process may.
    void GrowReceiveBuffer(int bytes);
    // Messages the kernel dropped at this socket since it opened, its queue being full.
    uint32_t Drops() const;
    // Messages one read takes at most (1..kReadAhead): no more than may be out on the socket, so
    // that a long run touches no more of the read-ahead buffers than its first moments did.
    void SetReadBatch(unsigned messages);

    // Applied to the following requests; a call that changes nothing costs nothing.
    void SetOptions(uint8_t ttl, bool dontFragment);
    // IPv6: the flow label Send's requests carry (0: the kernel's own), once the socket may
    // send one (LeaseFlowLabel, platform/FlowLabel.h).
    void SetFlowLabel(uint32_t label) { flowLabel = label; }
    // ICMP errors whose checksum fails are handed on too (checksumOk false) rather than dropped:
    // a raw socket's way to see a hop's answer damaged on its way back.
    void AcceptDamagedErrors(bool accept) { damagedErrors = accept; }

    // Drops what is queued (replies, errors, a pending socket error), at most kDiscardLimit
    // messages. Each dropped reply or error that Receive(expected, ...) would have returned is
    // shown to `seen` first, so a caller can count late replies and duplicates.
    void Discard(const IpAddress& expected = {},
                 const std::function<void(const EchoEvent&)>& seen = {});

    // sentUs: steady-clock microseconds just before the send. On failure SendStatus() says
    // why, as an IP_STATUS code. While ICMP errors from outside keep failing the attempts, it
    // goes on trying until retryUntilUs (steady µs; the default: a few attempts only).
    bool Send(const IpAddress& to, uint16_t sequence, const uint8_t* payload, uint32_t size,
              int64_t* sentUs, int64_t retryUntilUs = 0);
    uint32_t SendStatus() const { return sendStatus; }
    // Sends `n` requests in order, as many per system call as the kernel takes (a datagram
    // socket; one at a time on a raw one). sentUs[i], sent[i] and status[i] as Send gives them;
    // the requests of one call share their clock reading. A request the batch could not send
    // is tried alone as Send tries it.
    void SendBatch(const IpAddress& to, const EchoRequest* requests, unsigned n, int64_t* sentUs,
                   bool* sent, uint32_t* status, int64_t retryUntilUs);
    static constexpr unsigned kSendBatch = SendScratch::kBatch;

    // The next event that passes every check (an echo reply from `expected` with our
    // identifier, its checksum holding or not, or an error about a request of ours to
    // `expected`), whatever its sequence; None once deadlineUs (steady µs) has passed. Never
    // waits past the deadline; what is already queued is read in batches of kBatch, the clock
    // looked at between them.
    EchoEvent Receive(const IpAddress& expected, int64_t deadlineUs);
    // The next event already queued, without waiting: from what the last read took ahead, else
    // a system call for a batch, unless the last batch came back short (the queue was empty),
    // nothing was sent since and the caller has no news (`readable`: poll said POLLIN since). The
    // error queue too when `errors` (poll said POLLERR), or when a read here failed on the socket's
    // pending error (which the kernel sets for each error it queues). None once nothing more is
    // known to be queued.
    EchoEvent ReadQueued(const IpAddress& expected, bool readable, bool errors);
    // After ReadQueued's None: it stopped at its bound with messages read ahead, or with more
    // perhaps queued, rather than at an empty queue.
    bool MayHaveMore() const;
    // Messages this socket read ahead are still to be handed out.
    bool HoldsReadAhead() const;

    // The steady clock in microseconds, as sentUs, receivedUs and deadlines use it.
    static int64_t NowUs();
    // A kernel's wall-clock stamp of a reply to this socket's requests in steady µs (with the
    // offset taken at the last send), given the steady clock and the wall clock's offset from
    // it when it was read; *trusted false (the read's time given) where the stamp says nothing.
    int64_t StampToSteady(bool haveStamp, int64_t stampNs, int64_t steadyNs, int64_t offsetNowNs,
                          bool* trusted) const;

  private:
    enum class Read : uint8_t { Event, Skip, Empty };
    // The setup of a raw socket (its filters), then of every socket; a failed one closes it.
    bool SetUpRaw4(std::string* reason);
    bool SetUpRaw6(std::string* reason);
    void SetUpCommon();
    Read ReadQueue(const IpAddress& expected, EchoEvent* event);
    // A system call for the next batch: Event once it read some, Empty when the queue was
    // empty, Skip after a pending error.
    Read Refill();
    // The event a message read ahead makes, if it is ours.
    Read Decode(const ReadAhead::Message& message, const IpAddress& expected, EchoEvent* event);
    // What the bytes say, and whether they concern our traffic with `expected`.
    bool Classify(const ReadAhead::Message& message, const IpAddress& expected, IcmpMessage* m,
                  uint32_t* mtu) const;
    Read ReadErrorQueue(const IpAddress& expected, EchoEvent* event);
    // Up to a batch of the error queue: Event (in *event), Skip once the deadline passed, Empty
    // when the caller goes on.
    Read ReadErrorBatch(const IpAddress& expected, int64_t deadlineUs, bool clearWhenEmpty,
                        EchoEvent* event);
    // Waits on the socket until deadlineUs at most (now being nowUs): Empty once something may
    // be queued, an error queue's Event, or Skip when the wait failed or the deadline passed.
    Read WaitForQueue(const IpAddress& expected, int64_t nowUs, int64_t deadlineUs,
                      EchoEvent* event);
    // Whether an error was pending.
    bool ClearPendingError();
    // Whether an error is pending or queued (a datagram socket's error queue).
    bool ErrorQueued() const;
    // Whether a send that failed with err may have been failed by an earlier request's ICMP
    // error (or a full send buffer), not refused by our own host.
    bool WorthRetry(int err) const;
    // After a batch stopped short: whether our own host refused the request it stopped at.
    void SettlePendingError();
    bool RefusedInBatch() const;
    // Every kBatch reads, true: time to look at the clock.
    bool DueForClock();
    // A batch's requests in the scratch: as many of requests[0..n) as it takes, from the first.
    unsigned FillBatch(const EchoRequest* requests, unsigned n, sockaddr_storage* dest,
                       socklen_t destLength);
    // A raw socket's checksum of our making (over IPv6 with the source address it is made
    // for, given in `control`). false with SendStatus() when there is no route to `to`.
    bool FillChecksum(const IpAddress& to, uint8_t* request, size_t length, msghdr* message,
                      uint8_t* control);
    // One request until it went out or its failure lasts (as Send says).
    bool SendRetrying(const msghdr& message, int64_t* sentUs, int64_t retryUntilUs);

    int fd = -1;
    EchoSocketKind kind = EchoSocketKind::Automatic;
    int family = AF_INET;
    uint16_t id = 0;       // host order
    bool holdsId = false;  // a datagram socket's identifier, in the process's book until closed
    int ttl = -1;
    int dontFragment = -1;
    uint32_t flowLabel = 0;
    uint32_t sendStatus = IP_SUCCESS;
    int readsSinceClock = 0;
    unsigned readBatch = kReadAhead;
    StampClock stamps;
    std::unique_ptr<EchoBuffers> ownBuffers;  // null when they are shared
    EchoBuffers* buffers;
    // The last recvmmsg got fewer messages than it asked for, and nothing was sent since.
    bool shortRead = false;
    bool errorSeen = false;
    bool damagedErrors = false;  // a read failed on a pending error: the error queue holds news
    // An error was taken off the queue since the last send: its socket error may still be set.
    bool errorDequeued = false;
};

// The MTU of the route to `to` as the kernel knows it (the path's, where it learnt one); 0 when
// it cannot say. A reply larger than it comes in fragments.
uint32_t RouteMtu(const IpAddress& to);

// A raw ICMP socket of `family`, opened while the process may (before it drops cap_net_raw), for
// EchoChannel::Adopt; it passes nothing until then, so nothing queues on it. -1 when it cannot be
// opened.
int OpenRawEchoSocketAhead(int family);

}  // namespace platform
