#include "ping/DamageWatch.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "platform/EchoClassify6.h"

namespace ping::inflight {
namespace {

int64_t ClockNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A time exceeded in reassembly (code 1 of either family's): some kernels never hand it to a
// datagram socket, where a raw one sees it.
bool ReassemblyExceeded(const uint8_t* icmp, uint32_t size, bool v6) {
    return size >= 2 &&
           icmp[0] == (v6 ? platform::kIcmp6TimeExceeded : platform::kIcmpTimeExceeded) &&
           icmp[1] == 1;
}

}  // namespace

WatchInbox::WatchInbox() : wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WatchInbox::~WatchInbox() {
    if (wake >= 0) {
        close(wake);
    }
}

void WatchInbox::Put(const platform::RawMessage& m) try {
    // Sound replies longer than the filter sums pass it too, and errors: the lane's own socket
    // has those.
    if (m.error ? !ReassemblyExceeded(m.icmp, m.icmpSize, m.from.IsV6())
                : platform::RawChecksumHolds(m)) {
        return;
    }
    WatchedMessage w;
    w.icmp.assign(m.icmp, m.icmp + m.icmpSize);
    w.from = m.from;
    w.to = m.to;
    w.identifier = m.identifier;
    w.ttl = m.ttl;
    w.stampNs = m.stampNs;
    w.kernelStamp = m.kernelStamp;
    w.readSteadyNs = ClockNs(CLOCK_MONOTONIC);
    w.readOffsetNs = ClockNs(CLOCK_REALTIME) - w.readSteadyNs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(w));
        count.fetch_add(1, std::memory_order_release);
    }
    const uint64_t one = 1;
    static_cast<void>(write(wake, &one, sizeof one));
} catch (const std::bad_alloc&) {
    // On a lane's thread: short of memory, the reply is lost as the kernel drops one.
}

bool WatchInbox::Take(WatchedMessage* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) {
        return false;
    }
    *out = std::move(queue.front());
    queue.pop_front();
    count.fetch_sub(1, std::memory_order_release);
    return true;
}

void WatchInbox::Clear() {
    uint64_t n;
    static_cast<void>(read(wake, &n, sizeof n));
}

std::shared_ptr<DamageWatch> DamageWatch::Open(int family, uint32_t largestMessage,
                                               unsigned identifiers) {
    // The most identifiers the run has at once must fit the filter of that length.
    std::vector<uint16_t> most(identifiers);
    for (unsigned i = 0; i < identifiers; ++i) {
        most[i] = static_cast<uint16_t>(i + 1);
    }
    if (platform::BuildReceiveFilter(family, most, platform::RawPass::DamagedOnly, largestMessage)
            .empty()) {
        return nullptr;
    }
    auto watch = std::make_shared<DamageWatch>();
    std::string reason;
    if (!watch->receiver.Open(family, platform::RawPass::DamagedOnly, &reason, largestMessage)) {
        return nullptr;
    }
    return watch;
}

bool DamageWatch::Route(uint16_t id, WatchInbox* inbox) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = routes.find(id);
    WatchInbox* const before = it != routes.end() ? it->second : nullptr;
    bool ok = false;
    try {
        routes[id] = inbox;
        ok = held || Assign();
    } catch (const std::bad_alloc&) {
        // As a socket that cannot be opened: a lane's Reopen runs on its own thread.
    }
    if (!ok && before != nullptr) {
        routes[id] = before;
    } else if (!ok) {
        routes.erase(id);
    }
    return ok;
}

void DamageWatch::Unroute(uint16_t id) {
    // The kernel's program keeps the identifier until the next Route: the sinks find it gone.
    std::lock_guard<std::mutex> lock(mutex);
    routes.erase(id);
}

bool DamageWatch::Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    held = hold;
    if (hold) {
        return true;
    }
    try {
        return Assign();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void DamageWatch::Drain() {
    std::lock_guard<std::mutex> lock(mutex);
    while (receiver.Drain(0) != 0) {
    }
}

bool DamageWatch::Assign() {
    std::vector<std::pair<uint16_t, platform::RawReceiver::Sink>> sinks;
    sinks.reserve(routes.size());
    // By the routes as they are when the message is read (under the lock): a lane gone since
    // gets nothing, even from a program the kernel still runs.
    for (const auto& route : routes) {
        const uint16_t id = route.first;
        sinks.emplace_back(id, [this, id](const platform::RawMessage& m) {
            const auto it = routes.find(id);
            if (it != routes.end()) {
                it->second->Put(m);
            }
        });
    }
    return receiver.Assign(std::move(sinks));
}

bool WatchedEvent(const WatchedMessage& w, const platform::IpAddress& destination,
                  platform::EchoEvent* event) {
    platform::IcmpMessage m;
    if (destination.IsV6()) {
        if (!w.from.IsV6() || !w.to.IsV6()) {
            return false;
        }
        const platform::Icmp6Message m6 =
            platform::ClassifyIcmp6(w.icmp.data(), w.icmp.size(), &w.from.ToV6(), &w.to.ToV6());
        if (!platform::IsOurs(m6, w.from, destination, w.identifier)) {
            return false;
        }
        m = m6.m;
    } else {
        m = platform::ClassifyIcmp(w.icmp.data(), w.icmp.size());
        if (!w.from.IsV4() ||
            !platform::IsOurs(m, w.from.ToV4(), destination.ToV4(), w.identifier)) {
            return false;
        }
    }
    platform::EchoEvent e;
    e.sequence = m.sequence;
    e.from = w.from;
    e.payload = m.payload;
    e.payloadSize = m.payloadSize;
    e.checksumOk = m.checksumOk;
    if (m.kind == platform::IcmpKind::Error) {
        if (!ReassemblyExceeded(w.icmp.data(), static_cast<uint32_t>(w.icmp.size()),
                                destination.IsV6())) {
            return false;
        }
        e.type = platform::EchoEvent::Type::Error;
        e.status = m.status;
        e.quotedSize = m.quotedSize;
    } else {
        if (m.checksumOk) {
            return false;
        }
        e.type = platform::EchoEvent::Type::Reply;
        e.ttl = w.ttl;
        e.checksumResidue = m.checksumResidue;
    }
    *event = e;
    return true;
}

}  // namespace ping::inflight
