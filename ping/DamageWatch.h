#pragma once

// Datagram lanes with one raw watch beside them: a datagram socket's kernel drops an echo
// reply whose checksum fails, so only a raw socket sees it; one raw socket whose filter passes
// only such replies of the run's identifiers costs the kernel no clone of the replies that
// arrive whole, where a raw socket per lane costs one clone per lane of every reply.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EchoClassify.h"
#include "platform/IpAddress.h"
#include "platform/RawReceiver.h"

namespace ping::inflight {

// What the watch read for one lane, copied out of its buffers.
struct WatchedMessage {
    std::vector<uint8_t> icmp;  // from the ICMP(v6) header on
    platform::IpAddress from;
    platform::IpAddress to;
    uint16_t identifier = 0;
    uint8_t ttl = 0;
    int64_t stampNs = 0;  // the kernel's, CLOCK_REALTIME
    bool kernelStamp = false;
    int64_t readSteadyNs = 0;  // the steady clock when it was read,
    int64_t readOffsetNs = 0;  // and the wall clock's offset from it then
};

// A lane's messages from the watch: filled by whichever lane drains it, read by its own.
class WatchInbox {
  public:
    WatchInbox();
    ~WatchInbox();
    WatchInbox(const WatchInbox&) = delete;
    WatchInbox& operator=(const WatchInbox&) = delete;

    int Fd() const { return wake; }  // readable once something was put in
    void Put(const platform::RawMessage& m);
    bool Pending() const { return count.load(std::memory_order_acquire) != 0; }
    bool Take(WatchedMessage* out);
    void Clear();  // after poll said Fd was readable

  private:
    int wake = -1;  // an eventfd
    std::mutex mutex;
    std::deque<WatchedMessage> queue;
    std::atomic<unsigned> count{0};
};

// The run's raw socket of one family that passes only damaged echo replies (and ICMP errors,
// which the lanes take from their own sockets' error queues) of the identifiers routed to it.
// Any lane may drain it: each lane polls its descriptor.
class DamageWatch {
  public:
    // nullptr when no raw socket can be had, or no filter for `identifiers` sockets at once
    // with requests of up to `largestMessage` bytes of ICMP message.
    static std::shared_ptr<DamageWatch> Open(int family, uint32_t largestMessage,
                                             unsigned identifiers);

    int Fd() const { return receiver.Fd(); }
    // Messages for `id` go to `inbox` from now on; false when the kernel takes no filter for
    // the new set (the old one kept).
    bool Route(uint16_t id, WatchInbox* inbox);
    void Unroute(uint16_t id);
    // While held, Route only notes its identifier; the release gives the kernel one filter for
    // them all (false when it takes none), so that opening the lanes compiles one program.
    bool Hold(bool hold);
    // Everything queued now reaches its inbox before this returns.
    void Drain();

  private:
    bool Assign();

    std::mutex mutex;
    platform::RawReceiver receiver;
    std::map<uint16_t, WatchInbox*> routes;
    bool held = false;
};

// A lane's echo event from what the watch read: a reply from `destination` whose checksum
// fails, or a time exceeded in reassembly about a request to it (which some kernels never hand
// a datagram socket); else false: whole replies and other errors the lane's own socket has, and
// a damaged error is dropped, as a raw socket drops it.
bool WatchedEvent(const WatchedMessage& m, const platform::IpAddress& destination,
                  platform::EchoEvent* event);

}  // namespace ping::inflight
