// The path run's sockets: the facility's echo sockets, one for each flow, read in turn; over
// IPv6 each with a flow label of its own.
#include <poll.h>

#include <algorithm>

#include "ping/PathRun.h"
#include "platform/FlowLabel.h"

namespace ping {
namespace {

// Sends echo requests and gathers their events over one or more sockets, one for each flow, behind
// a single interface. It works either on sockets it owns, which Open must open before use, or on
// one borrowed socket, which never goes through Open. The other methods reach both through the
// same list of raw pointers, and a non-null nextSequence marks the borrowed case. Receive merges
// the sockets into one stream, alternating between sweeps over what they hold and a poll on all of
// them.
class PathSockets final : public PathChannel {
  public:
    PathSockets(const platform::IpAddress& target, unsigned flows) : target(target) {
        for (unsigned f = 0; f < flows; ++f) {
            owned.push_back(std::make_unique<platform::EchoChannel>());
            sockets.push_back(owned.back().get());
        }
        readable.assign(flows, false);
        errors.assign(flows, false);
    }
    // One flow on a socket another owns.
    PathSockets(platform::EchoChannel& socket, const platform::IpAddress& target,
                uint16_t* nextSequence)
        : target(target), nextSequence(nextSequence) {
        sockets.push_back(&socket);
        socket.AcceptDamagedErrors(true);
        readable.assign(1, false);
        errors.assign(1, false);
    }
    // Only a borrowed socket needs its setting put back, as it lives on with its owner; those in
    // owned go with this object.
    ~PathSockets() override {
        if (nextSequence != nullptr) {
            sockets.front()->AcceptDamagedErrors(false);
        }
    }
    PathSockets(const PathSockets&) = delete;
    PathSockets& operator=(const PathSockets&) = delete;

    bool Open(platform::EchoSocketKind wanted, std::string* reason) {
        for (platform::EchoChannel* s : sockets) {
            if (!s->Open(wanted, target.Family(), reason)) {
                return false;
            }
            // Every flow on the kind the first one got.
            wanted = s->Kind();
            s->AcceptDamagedErrors(true);
        }
        if (target.IsV6()) {
            LeaseLabels();
        }
        return true;
    }

    // The counter holds the last sequence used, despite its name: at 41 a run starts with 42, and
    // the cast wraps 65535 to 0. Used undoes the step, so a next of 45 is stored as 44.
    uint16_t FirstSequence(unsigned flow) override {
        return nextSequence != nullptr ? static_cast<uint16_t>(*nextSequence + 1)
                                       : PathChannel::FirstSequence(flow);
    }
    void Used(unsigned flow, uint16_t next) override {
        static_cast<void>(flow);
        if (nextSequence != nullptr) {
            *nextSequence =
                static_cast<uint16_t>(next - 1);  // the last used, as the facility keeps it
        }
    }

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }
    unsigned Flows() const override { return static_cast<unsigned>(sockets.size()); }
    uint16_t Identifier(unsigned flow) const override { return sockets[flow]->Identifier(); }
    // labels is filled only by Open for an IPv6 target, so IPv4 and borrowed sockets report 0
    // here.
    uint32_t FlowLabel(unsigned flow) const override {
        return flow < labels.size() ? labels[flow] : 0;
    }
    std::string FlowLabelProblem() const override { return labelProblem; }
    platform::EchoSocketKind Kind() const override { return sockets.front()->Kind(); }

    // *status is written only when the send fails.
    bool Send(unsigned flow, uint8_t ttl, uint16_t sequence, const uint8_t* payload, uint32_t size,
              int64_t* sentUs, uint32_t* status) override {
        platform::EchoChannel& s = *sockets[flow];
        s.SetOptions(ttl, false);
        if (s.Send(target, sequence, payload, size, sentUs)) {
            return true;
        }
        *status = s.SendStatus();
        return false;
    }

    platform::EchoEvent Receive(int64_t deadlineUs, unsigned* flow) override {
        const unsigned n = Flows();
        for (;;) {
            // What each socket holds goes first, in turn, so that no flow starves another.
            for (unsigned k = 0; k < n; ++k) {
                // With three flows and next at 2 the order is 2, 0, 1; if flow 2 delivers, the
                // following sweep starts at 0.
                const unsigned j = (next + k) % n;
                platform::EchoEvent e = sockets[j]->ReadQueued(target, readable[j], errors[j]);
                // A poll result serves for one read. Data left in the socket makes the next poll
                // report it again.
                readable[j] = errors[j] = false;
                if (e.type != platform::EchoEvent::Type::None) {
                    next = (j + 1) % n;
                    *flow = j;
                    return e;
                }
            }
            const int64_t now = NowUs();
            // While looked is false, a deadline already past still gets one poll with no wait and
            // another sweep, so events that have arrived are not missed.
            if (now >= deadlineUs && looked) {
                looked = false;
                return {};
            }
            pollfd fds[kMaxFlows];
            for (unsigned j = 0; j < n; ++j) {
                fds[j] = {sockets[j]->Fd(), POLLIN, 0};
            }
            const int64_t left = std::max<int64_t>(0, deadlineUs - now);
            // 1500000 µs left become 1 s and 500000000 ns.
            const timespec ts{static_cast<time_t>(left / 1000000),
                              static_cast<long>(left % 1000000) * 1000};
            const int ready = ppoll(fds, n, &ts, nullptr);
            looked = true;
            // A timeout or a signal leaves the flags false. The next pass works out the time left
            // afresh, so interruptions do not lengthen the wait.
            if (ready <= 0) {
                continue;
            }
            for (unsigned j = 0; j < n; ++j) {
                readable[j] = (fds[j].revents & POLLIN) != 0;
                // poll reports POLLERR without being asked for it.
                errors[j] = (fds[j].revents & POLLERR) != 0;
            }
        }
    }

  private:
    // A label of its own for each flow, or the kernel's for all: flows that share a label would
    // share a path where routers balance by it.
    void LeaseLabels() {
        labels.assign(sockets.size(), 0);
        for (size_t f = 0; f < sockets.size(); ++f) {
            if (!platform::LeaseFlowLabel(sockets[f]->Fd(), target, &labels[f], &labelProblem)) {
                // One refusal drops the labels already leased too: if the third of three flows
                // fails, all become 0, and the loop below sets that on every socket. Open still
                // succeeds.
                labels.assign(sockets.size(), 0);
                break;
            }
        }
        for (size_t f = 0; f < sockets.size(); ++f) {
            sockets[f]->SetFlowLabel(labels[f]);
        }
    }

    const platform::IpAddress target;
    uint16_t* const nextSequence = nullptr;  // a borrowed socket's facility's
    std::vector<std::unique_ptr<platform::EchoChannel>> owned;
    std::vector<platform::EchoChannel*> sockets;
    std::vector<bool> readable, errors;
    std::vector<uint32_t> labels;
    std::string labelProblem;
    unsigned next = 0;
    bool looked = false;  // the queues were found empty at or after a look by poll
};

}  // namespace

// The socket and the counter must outlive the channel, whose destructor still uses the socket.
std::unique_ptr<PathChannel> BorrowPathChannel(platform::EchoChannel& socket,
                                               const platform::IpAddress& target,
                                               uint16_t* nextSequence) {
    return std::make_unique<PathSockets>(socket, target, nextSequence);
}

bool OpenPathChannel(platform::EchoSocketKind kind, const platform::IpAddress& target,
                     unsigned flows, std::unique_ptr<PathChannel>* channel, std::string* reason) {
    // At least one flow, because front() and the modulo in Receive need a socket; at most
    // kMaxFlows, the size of its poll array.
    auto sockets = std::make_unique<PathSockets>(target, std::clamp(flows, 1u, kMaxFlows));
    if (!sockets->Open(kind, reason)) {
        return false;
    }
    *channel = std::move(sockets);
    return true;
}

}  // namespace ping
