#include "ping/EchoSocketsChannel.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ping/DamageWatch.h"
#include "ping/LaneShared.h"
#include "platform/EchoBuffers.h"
#include "platform/EchoSocket.h"
#include "platform/HostCounters.h"

namespace ping::inflight {
namespace {

// Opens one of a lane's sockets as the run needs it: nothing queued before belongs to it, and
// its queue holds what the lane may have out on it.
bool OpenEchoSocket(platform::EchoChannel& socket, platform::EchoSocketKind kind, int family,
                    const ProbeOptions& options, int queueBytes, std::string* reason) {
    if (!socket.Open(kind, family, reason)) {
        return false;
    }
    socket.SetOptions(options.ttl, options.dontFragment);
    if (socket.ReceiveBufferBytes() < queueBytes) {
        socket.GrowReceiveBuffer(queueBytes);
    }
    socket.Discard();
    return true;
}

ChannelEvent FromEchoEvent(const platform::EchoEvent& e, unsigned socket) {
    ChannelEvent out = e;
    out.socket = static_cast<uint16_t>(socket);
    return out;
}

// This host's fragment reassembly, as the run's replies meet it: the route's MTU (a reply larger
// comes in fragments) and the memory the kernel holds them in.
struct Reassembly {
    uint32_t mtu = 0;  // 0: not known, no reply counted as fragmented
    uint32_t header = 20;
    uint64_t room = 0;  // 0: no bound
    uint64_t Cost(uint32_t size) const {
        const uint64_t packet = uint64_t{size} + 8 + header;
        if (mtu <= header + 8 || packet <= mtu) {
            return 0;
        }
        // Each fragment is held in a buffer of about its size and the kernel's overhead.
        const uint64_t perFragment = (mtu - header) & ~uint64_t{7};
        const uint64_t fragments = (packet - header + perFragment - 1) / perFragment;
        return fragments * (uint64_t{mtu} + 768);
    }
};

// What the kernel's reassembly of the replies to `destination` can hold: three quarters of its
// memory, the rest left to the host's other traffic.
Reassembly ReassemblyFor(const platform::IpAddress& destination) {
    Reassembly r;
    r.mtu = platform::RouteMtu(destination);
    r.header = destination.IsV6() ? 48 : 20;  // with IPv6's fragment header
    r.room = platform::ReadReassemblyLimit(destination.IsV6()).value_or(0) / 4 * 3;
    return r;
}

// Identifiers the run's sockets have had: none is taken twice in a run, so an identifier and a
// sequence name one request of it (raw sockets choose theirs at random).
class IdentifierBook {
  public:
    bool Claim(uint16_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        return used.insert(id).second;
    }

  private:
    std::mutex mutex;
    std::set<uint16_t> used;
};

// A lane's echo sockets: `positions` in use at once, each with kTurns - 1 more slots for the
// sockets that replace it while those it replaced may still get replies.
class EchoSocketsChannel final : public ProbeChannel {
  public:
    EchoSocketsChannel(const platform::IpAddress& destination, const ProbeOptions& options,
                       platform::EchoSocketKind kind, unsigned positions, int queueBytes,
                       unsigned perSocket, std::shared_ptr<IdentifierBook> identifiers,
                       const Reassembly& reassembly, std::shared_ptr<DamageWatch> watch)
        : reassembly(reassembly),
          identifiers(std::move(identifiers)),
          watch(std::move(watch)),
          inbox(this->watch ? std::make_unique<WatchInbox>() : nullptr),
          destination(destination),
          options(options),
          wanted(kind),
          positions(positions),
          queueBytes(queueBytes),
          retryUs(int64_t{options.timeoutMs} * 1000),
          sockets(kTurns * positions),
          room(kTurns * positions, 0),
          dropsBefore(kTurns * positions, 0) {
        for (size_t j = 0; j < sockets.size(); ++j) {
            sockets[j] = std::make_unique<platform::EchoChannel>(buffers);
            // One read for the replies out on it and a little more, so that it comes back short
            // (the queue empty) without a further look; more take another.
            sockets[j]->SetReadBatch(perSocket + 4);
        }
    }

    ~EchoSocketsChannel() override {
        for (unsigned j = 0; j < sockets.size(); ++j) {
            Unwatch(j);
        }
        if (waitFd >= 0) {
            close(waitFd);
        }
    }
    EchoSocketsChannel(const EchoSocketsChannel&) = delete;
    EchoSocketsChannel& operator=(const EchoSocketsChannel&) = delete;

    // The sockets in use at first; the spare ones open as their turn comes.
    bool Open(std::string* reason) {
        for (unsigned j = 0; j < positions; ++j) {
            if (!OpenSlot(j, reason)) {
                return false;
            }
        }
        return true;
    }

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }
    unsigned Sockets() const override { return positions; }
    // Beside the watch, datagram sockets see what raw ones would.
    platform::EchoSocketKind Kind() const override {
        return watch ? platform::EchoSocketKind::Raw : sockets.front()->Kind();
    }
    uint64_t ReceiveRoom(unsigned socket) const override { return room[socket]; }
    uint64_t ReassemblyCost(uint32_t size) const override { return reassembly.Cost(size); }
    uint64_t ReassemblyRoom() const override { return reassembly.room; }
    uint16_t Identifier(unsigned socket) const override { return sockets[socket]->Identifier(); }
    int WaitFd() override {
        if (waitFd < 0 && !watch) {
            waitFd = epoll_create1(EPOLL_CLOEXEC);
            for (const auto& s : sockets) {
                AddToWait(*s);
            }
        }
        return waitFd;
    }

    SendResult Send(unsigned socket, uint16_t sequence, const uint8_t* payload,
                    uint32_t size) override {
        SendResult r;
        platform::EchoChannel& s = *sockets[socket];
        // Under a flood of errors about earlier requests, the send tries on for the probe's
        // own deadline.
        r.sent = s.Send(destination, sequence, payload, size, &r.sentUs, NowUs() + retryUs);
        r.status = s.SendStatus();
        return r;
    }

    void SendBatch(unsigned socket, const SendRequest* requests, unsigned n,
                   SendResult* results) override {
        platform::EchoChannel& s = *sockets[socket];
        constexpr unsigned kMost = platform::EchoChannel::kSendBatch;
        for (unsigned k = 0; k < n; k += kMost) {
            const unsigned m = std::min(n - k, kMost);
            platform::EchoRequest batch[kMost];
            int64_t sentUs[kMost];
            bool sent[kMost];
            uint32_t status[kMost];
            for (unsigned i = 0; i < m; ++i) {
                batch[i] = {requests[k + i].sequence, requests[k + i].payload,
                            requests[k + i].size};
            }
            s.SendBatch(destination, batch, m, sentUs, sent, status, NowUs() + retryUs);
            for (unsigned i = 0; i < m; ++i) {
                results[k + i] = {sent[i], sentUs[i], status[i]};
            }
        }
    }

    ChannelEvent ReceiveFrom(unsigned socket) override {
        // What an earlier look left to read goes first, as Receive hands it out.
        if (current >= 0 || readable != 0 || socket >= sockets.size() ||
            !sockets[socket]->IsOpen() || (inbox && inbox->Pending())) {
            return Receive(0);
        }
        for (unsigned j = 0; j < sockets.size(); ++j) {
            if (j != socket && sockets[j]->HoldsReadAhead()) {
                return Receive(0);
            }
        }
        // A system call only when something was sent on it since its last read came back short.
        return FromEchoEvent(
            sockets[socket]->ReadQueued(destination, false, (errors & 1u << socket) != 0), socket);
    }

    ChannelEvent Receive(int64_t deadlineUs) override {
        ChannelEvent out;
        for (;;) {
            if (current >= 0) {
                const unsigned j = static_cast<unsigned>(current);
                const platform::EchoEvent e = sockets[j]->ReadQueued(
                    destination, (fresh & 1u << j) != 0, (errors & 1u << j) != 0);
                fresh &= ~(1u << j);
                if (e.type != platform::EchoEvent::Type::None) {
                    return FromEchoEvent(e, j);
                }
                if (sockets[j]->MayHaveMore()) {
                    // Stopped at its bound under a flood of messages not ours: read on, but
                    // not for ever (then the caller's deadlines end as under a flood). What
                    // it read ahead goes first: the sockets share their buffers.
                    if (!sockets[j]->HoldsReadAhead()) {
                        current = -1;
                        readable |= 1u << j;
                    }
                    lookedAtUs = -1;
                    if (++bounded >= kBoundedReads) {
                        bounded = 0;
                        return out;
                    }
                    continue;
                }
                current = -1;
                errors &= ~(1u << j);
            }
            // What a socket read ahead goes before any other socket is read: they share their
            // buffers (a socket opened meanwhile may have read some as it dropped its queue).
            for (unsigned j = 0; j < sockets.size(); ++j) {
                if (sockets[j]->HoldsReadAhead()) {
                    current = static_cast<int>(j);
                    break;
                }
            }
            if (current >= 0) {
                continue;
            }
            if (inbox && inbox->Pending()) {
                if (TakeWatched(&out)) {
                    return out;
                }
                continue;
            }
            if (readable != 0) {
                current = __builtin_ctz(readable);
                readable &= readable - 1;
                continue;
            }
            // Every socket poll reported was read empty: nothing was queued at that look, so
            // a deadline it had reached may end.
            const int64_t now = NowUs();
            if (lookedAtUs >= deadlineUs) {
                lookedAtUs = -1;
                bounded = 0;
                return out;
            }
            // One look at every open socket, waiting until the deadline at most.
            pollfd fds[kTurns * kMaxPositions + 2];
            unsigned of[kTurns * kMaxPositions];
            nfds_t n = 0;
            for (unsigned j = 0; j < sockets.size(); ++j) {
                if (sockets[j]->IsOpen()) {
                    of[n] = j;
                    fds[n++] = {sockets[j]->Fd(), POLLIN, 0};
                }
            }
            const nfds_t own = n;
            if (watch) {
                fds[n++] = {watch->Fd(), POLLIN, 0};
                fds[n++] = {inbox->Fd(), POLLIN, 0};
            }
            const int64_t left = std::max<int64_t>(0, deadlineUs - now);
            const timespec ts{static_cast<time_t>(left / 1000000),
                              static_cast<long>(left % 1000000) * 1000};
            const int ready = ppoll(fds, n, &ts, nullptr);
            if (ready <= 0) {
                if (ready == 0 && (left == 0 || NowUs() >= deadlineUs)) {
                    lookedAtUs = -1;
                    bounded = 0;
                    return out;
                }
                continue;  // interrupted, or woke early
            }
            lookedAtUs = now;
            if (watch) {
                LookAtWatch(fds[own].revents, fds[own + 1].revents);
            }
            for (nfds_t i = 0; i < own; ++i) {
                const unsigned bit = 1u << of[i];
                if ((fds[i].revents & POLLIN) != 0) {
                    readable |= bit;
                    fresh |= bit;
                }
                if ((fds[i].revents & POLLERR) != 0) {
                    readable |= bit;
                    errors |= bit;
                }
            }
        }
    }

    bool Reopen(unsigned socket) override {
        Forget(socket);
        Unwatch(socket);
        std::string reason;
        dropsBefore[socket] += sockets[socket]->Drops();
        // The same buffers serve the new socket: a long run does not take fresh ones each turn.
        return OpenSlot(socket, &reason);
    }

    void Retire(unsigned socket) override {
        Forget(socket);
        Unwatch(socket);
        dropsBefore[socket] += sockets[socket]->Drops();
        sockets[socket]->Close();
    }

    uint64_t SocketDrops() override {
        uint64_t total = 0;
        for (unsigned j = 0; j < sockets.size(); ++j) {
            total += dropsBefore[j] + sockets[j]->Drops();
        }
        return total;
    }

    static constexpr unsigned kMaxPositions = 4;
    static_assert(kTurns * kMaxPositions <= 32, "a bit for each socket");

  private:
    // What poll said about a socket that is replaced or closed no longer holds.
    void Forget(unsigned socket) {
        const unsigned bit = 1u << socket;
        readable &= ~bit;
        fresh &= ~bit;
        errors &= ~bit;
        if (current == static_cast<int>(socket)) {
            current = -1;
        }
    }

    // Whatever lane drains the watch, each message reaches its lane's inbox before that lane's
    // next look ends: every lane polls the watch, and its own inbox.
    void LookAtWatch(short watchEvents, short inboxEvents) {
        if ((inboxEvents & POLLIN) != 0) {
            inbox->Clear();
        }
        if ((watchEvents & POLLIN) != 0) {
            watch->Drain();
        }
    }

    // The next damaged reply the watch read for this lane, on the socket it was for, its stamp
    // taken as that socket takes its own.
    bool TakeWatched(ChannelEvent* out) {
        if (!inbox->Take(&held)) {
            return false;
        }
        platform::EchoEvent e;
        if (!WatchedEvent(held, destination, &e)) {
            return false;
        }
        for (unsigned j = 0; j < sockets.size(); ++j) {
            const platform::EchoChannel& s = *sockets[j];
            if (s.IsOpen() && s.Identifier() == held.identifier) {
                e.receivedUs = s.StampToSteady(held.kernelStamp, held.stampNs, held.readSteadyNs,
                                               held.readOffsetNs, &e.kernelStamp);
                *out = FromEchoEvent(e, j);
                return true;
            }
        }
        return false;
    }

    void Unwatch(unsigned j) {
        if (watch && sockets[j]->IsOpen()) {
            watch->Unroute(sockets[j]->Identifier());
        }
    }

    bool OpenSlot(unsigned j, std::string* reason) {
        constexpr int kAttempts = 16;
        for (int attempt = 0;; ++attempt) {
            if (!OpenEchoSocket(*sockets[j], wanted, destination.Family(), options, queueBytes,
                                reason)) {
                return false;
            }
            if (identifiers->Claim(sockets[j]->Identifier())) {
                break;
            }
            if (attempt + 1 == kAttempts) {
                *reason = "No unused ICMP identifier left for another echo socket.";
                return false;
            }
        }
        if (watch && !watch->Route(sockets[j]->Identifier(), inbox.get())) {
            sockets[j]->Close();
            *reason = "The kernel takes no filter for the raw watch of another socket.";
            return false;
        }
        // The kernel reports twice what it was asked for, and counts its buffers against that.
        room[j] = static_cast<uint64_t>(std::max(0, sockets[j]->ReceiveBufferBytes()));
        AddToWait(*sockets[j]);
        return true;
    }

    // A socket closed leaves the wait by itself.
    void AddToWait(const platform::EchoChannel& s) {
        if (waitFd >= 0 && s.IsOpen()) {
            epoll_event e{};
            e.events = EPOLLIN;
            static_cast<void>(epoll_ctl(waitFd, EPOLL_CTL_ADD, s.Fd(), &e));
        }
    }

    const Reassembly reassembly;
    const std::shared_ptr<IdentifierBook> identifiers;
    const std::shared_ptr<DamageWatch> watch;  // null: none (raw lanes, or datagram ones alone)
    const std::unique_ptr<WatchInbox> inbox;
    WatchedMessage held;  // the watch's message handed out last
    const platform::IpAddress destination;
    const ProbeOptions options;
    const platform::EchoSocketKind wanted;
    const unsigned positions;
    const int queueBytes;
    const int64_t retryUs;  // how long a send may try on under an error flood
    // One thread uses the sockets in turn: one set of buffers serves them all, and outlives them.
    platform::EchoBuffers buffers;
    std::vector<std::unique_ptr<platform::EchoChannel>> sockets;
    std::vector<uint64_t> room;
    std::vector<uint64_t> dropsBefore;  // of the sockets each slot had before
    // What the last poll said, by socket bit: to be read, with news of replies, of errors.
    unsigned readable = 0, fresh = 0, errors = 0;
    int current = -1;         // the socket being read, until it has nothing more
    int64_t lookedAtUs = -1;  // when that poll began, until all it reported was read
    unsigned bounded = 0;     // reads that stopped at their bound since the last None
    int waitFd = -1;          // WaitFd's epoll, once asked for
    static constexpr unsigned kBoundedReads = 4;
};

// The lanes on sockets of `kind`, each beside `watch` where there is one.
std::unique_ptr<ProbeLanes> OpenEach(platform::EchoSocketKind kind,
                                     const platform::IpAddress& destination,
                                     const ProbeOptions& options, unsigned lanes, uint32_t window,
                                     uint32_t maxPayload, const std::shared_ptr<DamageWatch>& watch,
                                     std::string* reason) {
    auto result = std::make_unique<ProbeLanes>();
    result->damageWatch = watch != nullptr;
    const auto identifiers = std::make_shared<IdentifierBook>();
    const uint32_t perLane = (std::max<uint32_t>(window, 1) + lanes - 1) / lanes;
    // One socket in use per lane: its requests go in one batch, its replies come in one read
    // (and every raw socket sees every reply).
    const unsigned positions = 1;
    const uint64_t perSocket = (perLane + positions - 1) / positions;
    const uint64_t want =
        perSocket * (2 * (uint64_t{std::min(maxPayload, kMaxPayload)} + 64) + 1024) * 2;
    const int queueBytes = static_cast<int>(std::clamp<uint64_t>(want, 1u << 20, 1u << 30));
    // Only a wide window of large replies can fill the host's reassembly memory: a run that
    // cannot asks the kernel nothing.
    const uint64_t worst = uint64_t{window} * 2 * (uint64_t{maxPayload} + 8 + 48 + 768);
    const Reassembly reassembly = worst > (1u << 20) ? ReassemblyFor(destination) : Reassembly{};
    if (watch) {
        watch->Hold(true);
    }
    for (unsigned i = 0; i < lanes; ++i) {
        auto channel = std::make_unique<EchoSocketsChannel>(
            destination, options, kind, positions, queueBytes,
            static_cast<unsigned>(std::min<uint64_t>(perSocket, kMaxWindow)), identifiers,
            reassembly, watch);
        if (!channel->Open(reason)) {
            return nullptr;
        }
        if (i == 0 && !watch) {
            // The others get the kind the first one got.
            kind = channel->Kind();
        }
        result->lanes.push_back(std::move(channel));
    }
    if (watch && !watch->Hold(false)) {
        *reason = "The kernel takes no filter for the raw watch.";
        return nullptr;
    }
    return result;
}

}  // namespace

std::unique_ptr<ProbeLanes> OpenLanes(platform::EchoSocketKind kind,
                                      const platform::IpAddress& destination,
                                      const ProbeOptions& options, unsigned lanes, uint32_t window,
                                      uint32_t maxPayload, std::string* reason) {
    lanes = std::max(1u, lanes);
    // Where raw sockets may be had, two lanes or more go faster on datagram sockets beside one
    // raw watch than on raw sockets of their own; datagram ones need the process's group in
    // net.ipv4.ping_group_range (root too), else the lanes are raw as before. Not over IPv6: an
    // ICMPv6 datagram socket's send succeeds even when this host's own firewall dropped the
    // request, which would count our refusal as the path's loss.
    if (lanes >= 2 && kind != platform::EchoSocketKind::Datagram && !destination.IsV6()) {
        const uint32_t largest = platform::kIcmpHeaderSize + std::min(maxPayload, kMaxPayload);
        const auto watch =
            DamageWatch::Open(destination.Family(), largest, lanes * inflight::kTurns);
        std::string refused;
        auto watched = watch ? OpenEach(platform::EchoSocketKind::Datagram, destination, options,
                                        lanes, window, maxPayload, watch, &refused)
                             : nullptr;
        if (watched) {
            return watched;
        }
    }
    return OpenEach(kind, destination, options, lanes, window, maxPayload, nullptr, reason);
}

}  // namespace ping::inflight
