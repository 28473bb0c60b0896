#pragma once

// Many targets' runs driven from one thread: one epoll over every target's echo sockets and a
// heap of their next sends and deadlines. A one-at-a-time target keeps what its run of its own
// has: the facility's socket with its identifier and sequence, reply rules of its own (as the
// facility's: one in flight, the latest 64 requests remembered), its pause after each verdict,
// its count, error limit and start; its outcomes are read as ProbeEcho reads the facility's, so
// they are the verdicts that run would give. A target with many in flight runs its one lane in
// turns (InFlightSteps), as ExecuteInFlightRun would on its own thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ping/InFlight.h"
#include "ping/Payload.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/IpAddress.h"

namespace platform {
class EchoChannel;
struct ReplyVerdict;
}  // namespace platform

namespace ping {

struct FleetMember {
    RunConfig run;  // count, errorLimit, and interval: the pause after each verdict
    ProbeOptions probe;
    platform::IpAddress destination;
    PayloadSpec payload;
    std::chrono::microseconds startAfter{0};  // after it was added
};

// Called on the fleet's thread.
struct FleetHooks {
    std::function<void()> started;                     // its first try is about to leave
    std::function<void(const ProbeOutcome&)> outcome;  // in try order, seq and sentAtUs set
    std::function<void()> tick;                        // now and then between outcomes
    std::function<void(const RunResult&)> ended;       // once, its socket already closed
};

class Fleet {
  public:
    Fleet();
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // false with *reason when the fleet's own descriptors cannot be had.
    bool Open(std::string* reason);
    // A member on `service`'s socket (taken over when true), started by Run; from any thread.
    // false with *reason, the service left as it was, when the facility lends no socket of it.
    bool Add(const FleetMember& member, std::unique_ptr<EchoService>* service, FleetHooks hooks,
             uint64_t* id, std::string* reason);
    // A member with many in flight (config.window, config.rate) on `lanes`, one lane that can
    // be waited for with others (taken over when true); its interval spaces its sends, as in
    // ExecuteInFlightRun. false with *reason, the lanes left, otherwise.
    bool AddInFlight(const InFlightConfig& config, const PayloadSpec& payload,
                     std::chrono::microseconds startAfter, std::unique_ptr<ProbeLanes>* lanes,
                     FleetHooks hooks, uint64_t* id, std::string* reason);
    // Ends member `id` after the try it has out (Interrupt) and returns once its ended hook ran;
    // its socket is closed then. From any thread but the fleet's, while Run runs.
    void Remove(uint64_t id);
    // Every member ends after the try it has out; Run returns once they did.
    void StopAll();
    // No member is added any more: Run returns once those it has ended.
    void Close();
    // The members' runs, until Close or StopAll and every member ended; on one thread.
    void Run();
    // Members not yet ended.
    size_t Running() const;

  private:
    struct Member;
    struct Timer {
        int64_t dueUs;
        uint32_t slot;
        uint32_t generation;
        bool operator>(const Timer& o) const { return dueUs > o.dueUs; }
    };
    void Queue(std::unique_ptr<Member> m, uint64_t* id);
    bool TakeCommands(int64_t now);
    void Admit(std::unique_ptr<Member> m, int64_t now);
    void Watch(Member& m);
    Member* MemberOf(uint64_t key);
    uint64_t KeyOf(const Member& m) const;
    void Arm(Member& m, int64_t dueUs);
    int64_t NextDueUs();
    static int FdOf(Member& m);
    void Stop(Member& m);
    void Start(Member& m);
    void Turns(Member& m);
    void Due(Member& m, int64_t now);
    void Send(Member& m);
    bool Read(Member& m, bool readable, bool errors);
    void Expire(Member& m);
    void Finish(Member& m, platform::ReplyVerdict* v, uint32_t sendStatus);
    void Verdict(Member& m, ProbeOutcome&& out);
    void End(Member& m, EndReason reason);
    void End(Member& m, const RunResult& result);
    void TickAll();

    int epollFd = -1;
    int wakeFd = -1;  // an eventfd: commands wait
    // The fleet's thread's own.
    std::vector<std::unique_ptr<Member>> members;  // by slot; null: free
    std::vector<uint32_t> generations;             // by slot: of its timer that counts
    std::vector<uint32_t> incarnations;            // by slot: of its member, in epoll's keys
    std::vector<uint32_t> freeSlots;
    std::vector<Timer> timers;    // a min-heap by dueUs
    std::vector<uint64_t> again;  // keys of members with more read ahead than epoll can tell
    int64_t nextTickUs = 0;
    bool stoppedAll = false;  // every member was told to stop
    size_t live = 0;

    mutable std::mutex mutex;
    std::condition_variable endedOne;
    std::vector<std::unique_ptr<Member>> added;  // under mutex
    std::vector<uint64_t> removing;              // under mutex
    std::set<uint64_t> ended;                    // under mutex: ids whose hook ran, not removed
    uint64_t nextId = 1;                         // under mutex
    size_t members_ = 0;                         // under mutex: added and not ended
    bool stopping = false, closing = false;      // under mutex
};

}  // namespace ping
