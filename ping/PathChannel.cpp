// The path run's sockets: the facility's echo sockets, one for each flow, read in turn.
#include <poll.h>

#include <algorithm>

#include "ping/PathRun.h"

namespace engine {
namespace {

class PathSockets final : public PathChannel {
  public:
    PathSockets(const platform::IpAddress& target, unsigned flows) : target(target) {
        for (unsigned f = 0; f < flows; ++f) {
            sockets.push_back(std::make_unique<platform::EchoChannel>());
        }
        readable.assign(flows, false);
        errors.assign(flows, false);
    }

    bool Open(platform::EchoSocketKind wanted, std::string* reason) {
        for (auto& s : sockets) {
            if (!s->Open(wanted, target.Family(), reason)) {
                return false;
            }
            // Every flow on the kind the first one got.
            wanted = s->Kind();
            s->AcceptDamagedErrors(true);
        }
        return true;
    }

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }
    unsigned Flows() const override { return static_cast<unsigned>(sockets.size()); }
    uint16_t Identifier(unsigned flow) const override { return sockets[flow]->Identifier(); }
    platform::EchoSocketKind Kind() const override { return sockets.front()->Kind(); }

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
                const unsigned j = (next + k) % n;
                platform::EchoEvent e = sockets[j]->ReadQueued(target, readable[j], errors[j]);
                readable[j] = errors[j] = false;
                if (e.type != platform::EchoEvent::Type::None) {
                    next = (j + 1) % n;
                    *flow = j;
                    return e;
                }
            }
            const int64_t now = NowUs();
            if (now >= deadlineUs && looked) {
                looked = false;
                return {};
            }
            pollfd fds[kMaxFlows];
            for (unsigned j = 0; j < n; ++j) {
                fds[j] = {sockets[j]->Fd(), POLLIN, 0};
            }
            const int64_t left = std::max<int64_t>(0, deadlineUs - now);
            const timespec ts{static_cast<time_t>(left / 1000000),
                              static_cast<long>(left % 1000000) * 1000};
            const int ready = ppoll(fds, n, &ts, nullptr);
            looked = true;
            if (ready <= 0) {
                continue;
            }
            for (unsigned j = 0; j < n; ++j) {
                readable[j] = (fds[j].revents & POLLIN) != 0;
                errors[j] = (fds[j].revents & POLLERR) != 0;
            }
        }
    }

  private:
    const platform::IpAddress target;
    std::vector<std::unique_ptr<platform::EchoChannel>> sockets;
    std::vector<bool> readable, errors;
    unsigned next = 0;
    bool looked = false;  // the queues were found empty at or after a look by poll
};

}  // namespace

std::unique_ptr<PathChannel> OpenPathChannel(platform::EchoSocketKind kind,
                                             const platform::IpAddress& target, unsigned flows,
                                             std::string* reason) {
    auto channel = std::make_unique<PathSockets>(target, std::clamp(flows, 1u, kMaxFlows));
    if (!channel->Open(kind, reason)) {
        return nullptr;
    }
    return channel;
}

}  // namespace engine
