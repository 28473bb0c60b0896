#include "ping/Fleet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <set>
#include <utility>

#include "ping/InFlightSteps.h"
#include "platform/EchoSocket.h"
#include "platform/IcmpApi.h"
#include "platform/ReplyRules.h"

namespace ping {
namespace {

// How often every member's tick hook runs while it waits.
constexpr int64_t kTickUs = 50000;
// Events one wake-up reads from one socket at most, so that a flood at one target cannot hold
// the others; the rest waits for the next turn.
constexpr int kReadLimit = 64;
// How long a send may try again under a flood of errors about earlier requests: the facility
// gives it the probe's whole deadline, which here would hold every other target.
constexpr int64_t kSendRetryUs = 2000;
constexpr int kEvents = 256;
// Timers one turn fires at most, so that commands and sockets are looked at between them.
constexpr int kTimersPerTurn = 4096;

// Waits up to timeoutUs for the epoll's events; microseconds where the kernel takes them.
int WaitEvents(int epollFd, epoll_event* events, int64_t timeoutUs) {
    const timespec ts{static_cast<time_t>(timeoutUs / 1000000),
                      static_cast<long>(timeoutUs % 1000000) * 1000};
    const int n = epoll_pwait2(epollFd, events, kEvents, &ts, nullptr);
    if (n >= 0 || errno != ENOSYS) {
        return n;
    }
    return epoll_wait(epollFd, events, kEvents, static_cast<int>((timeoutUs + 999) / 1000));
}

platform::ReplyRules::Limits RulesFor(const FleetMember& m) {
    // The facility's own: one in flight, its latest 64 requests remembered.
    return platform::ReplyRules::Limits{1, 64, 1, int64_t{m.probe.timeoutMs} * 1000, m.destination};
}

}  // namespace

struct Fleet::Member {
    Member(const FleetMember& config, FleetHooks hooks, std::unique_ptr<EchoService> service,
           platform::EchoChannel* socket, uint16_t* sequence)
        : config(config),
          hooks(std::move(hooks)),
          service(std::move(service)),
          socket(socket),
          sequence(sequence),
          rules(RulesFor(config)),
          payloads(config.payload),
          payload(std::max<uint32_t>(config.payload.maxSize, 1)) {}

    enum class State : uint8_t { Waiting, Idle, InFlight };
    uint64_t id = 0;
    uint32_t slot = 0;
    FleetMember config;
    FleetHooks hooks;
    std::unique_ptr<EchoService> service;
    platform::EchoChannel* socket;
    uint16_t* sequence;  // the facility's last, moved on by each request here
    platform::ReplyRules rules;
    platform::ReplyVerdict verdict;
    PayloadGenerator payloads;
    std::vector<uint8_t> payload;
    // How late its timers may fire, so that one wake-up serves the sends due close together: a
    // small share of its pause, never more than a millisecond.
    int64_t slackUs = std::clamp<int64_t>(config.run.interval.count() / 200, 0, 1000);
    // A member with many in flight: its lane's channel and the run's turns, made as it is added.
    std::unique_ptr<ProbeLanes> lanes;
    InFlightConfig flightConfig;
    std::unique_ptr<InFlightSteps> flight;
    State state = State::Waiting;
    bool stop = false;
    uint32_t size = 0;
    uint64_t tries = 0, errors = 0;
    int64_t runStartUs = 0, tryStartUs = 0, exchangeUs = 0, sentUs = 0;
};

Fleet::Fleet() = default;

Fleet::~Fleet() {
    // Members still here are dropped with their sockets, their hooks not called.
    members.clear();
    for (const int fd : {epollFd, wakeFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool Fleet::Open(std::string* reason) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = UINT64_MAX;
    if (epollFd < 0 || wakeFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &e) != 0) {
        *reason = "cannot set up the targets' scheduler (epoll)";
        return false;
    }
    return true;
}

bool Fleet::Add(const FleetMember& member, std::unique_ptr<EchoService>* service, FleetHooks hooks,
                uint64_t* id, std::string* reason) {
    uint16_t* sequence = nullptr;
    platform::EchoChannel* socket =
        *service ? platform::LendEchoChannel((*service)->Handle(), &sequence) : nullptr;
    if (socket == nullptr) {
        *reason = "the echo service lends no socket";
        return false;
    }
    Queue(std::make_unique<Member>(member, std::move(hooks), std::move(*service), socket, sequence),
          id);
    return true;
}

bool Fleet::AddInFlight(const InFlightConfig& config, const PayloadSpec& payload,
                        std::chrono::microseconds startAfter, std::unique_ptr<ProbeLanes>* lanes,
                        FleetHooks hooks, uint64_t* id, std::string* reason) {
    if (!*lanes || (*lanes)->lanes.size() != 1 || (*lanes)->damageWatch ||
        (*lanes)->lanes.front()->WaitFd() < 0) {
        *reason = "only one lane that can be waited for with others runs in a fleet";
        return false;
    }
    FleetMember member;
    member.run = config.run;
    member.destination = config.destination;
    member.payload = payload;
    member.startAfter = startAfter;
    auto m = std::make_unique<Member>(member, std::move(hooks), nullptr, nullptr, nullptr);
    m->lanes = std::move(*lanes);
    m->flightConfig = config;
    m->flightConfig.slots = nullptr;
    // Made here, on the adding thread: its tables take a while to clear, which the fleet's
    // thread would take from the other members.
    RunHooks runHooks;
    runHooks.outcome = m->hooks.outcome;
    try {
        m->flight = std::make_unique<InFlightSteps>(m->flightConfig, *m->lanes->lanes.front(),
                                                    payload, runHooks);
    } catch (const std::bad_alloc&) {
        *lanes = std::move(m->lanes);
        *reason = "not enough memory for the run's tables";
        return false;
    }
    // Its pacer keeps the rate: the turns come when it asks.
    m->slackUs = 0;
    Queue(std::move(m), id);
    return true;
}

void Fleet::Queue(std::unique_ptr<Member> m, uint64_t* id) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        m->id = *id = nextId++;
        added.push_back(std::move(m));
        ++members_;
    }
    const uint64_t one = 1;
    static_cast<void>(write(wakeFd, &one, sizeof one));
}

void Fleet::Remove(uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex);
    if (ended.count(id) == 0) {
        removing.push_back(id);
        const uint64_t one = 1;
        static_cast<void>(write(wakeFd, &one, sizeof one));
        endedOne.wait(lock, [&] { return ended.count(id) != 0; });
    }
    ended.erase(id);
}

void Fleet::StopAll() {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    const uint64_t one = 1;
    static_cast<void>(write(wakeFd, &one, sizeof one));
}

void Fleet::Close() {
    const std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    const uint64_t one = 1;
    static_cast<void>(write(wakeFd, &one, sizeof one));
}

size_t Fleet::Running() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return members_;
}

void Fleet::Run() {
    epoll_event events[kEvents];
    for (;;) {
        int64_t now = platform::EchoChannel::NowUs();
        if (TakeCommands(now) && live == 0) {
            return;
        }
        for (int fired = 0;
             fired < kTimersPerTurn && !timers.empty() && timers.front().dueUs <= now; ++fired) {
            std::pop_heap(timers.begin(), timers.end(), std::greater<Timer>());
            const Timer t = timers.back();
            timers.pop_back();
            if (t.slot < members.size() && members[t.slot] && generations[t.slot] == t.generation) {
                Due(*members[t.slot], now);
            }
        }
        for (const uint64_t key : std::exchange(again, {})) {
            Member* m = MemberOf(key);
            if (m != nullptr) {
                Read(*m, false, false);
            }
        }
        now = platform::EchoChannel::NowUs();
        if (now >= nextTickUs) {
            nextTickUs = now + kTickUs;
            TickAll();
        }
        const int64_t wait =
            again.empty() ? std::clamp<int64_t>(NextDueUs() - now, 0, nextTickUs - now) : 0;
        const int n = WaitEvents(epollFd, events, wait);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == UINT64_MAX) {
                uint64_t count = 0;
                static_cast<void>(read(wakeFd, &count, sizeof count));
                continue;
            }
            Member* m = MemberOf(events[i].data.u64);
            if (m != nullptr && m->flight) {
                m->flight->Woken();
                Turns(*m);
            } else if (m != nullptr && m->socket != nullptr) {
                Read(*m, true, (events[i].events & EPOLLERR) != 0);
            }
        }
    }
}

Fleet::Member* Fleet::MemberOf(uint64_t key) {
    const auto slot = static_cast<uint32_t>(key & 0xFFFFFFFF);
    const auto incarnation = static_cast<uint32_t>(key >> 32);
    if (slot >= members.size() || !members[slot] || incarnations[slot] != incarnation) {
        return nullptr;
    }
    return members[slot].get();
}

uint64_t Fleet::KeyOf(const Member& m) const {
    return uint64_t{incarnations[m.slot]} << 32 | m.slot;
}

// Takes what other threads asked; true once no member is to come any more.
bool Fleet::TakeCommands(int64_t now) {
    std::vector<std::unique_ptr<Member>> fresh;
    std::vector<uint64_t> gone;
    bool stopAll = false, last = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        fresh.swap(added);
        gone.swap(removing);
        stopAll = stopping;
        last = closing || stopping;
    }
    for (auto& m : fresh) {
        Admit(std::move(m), now);
    }
    if (gone.empty() && (!stopAll || (stoppedAll && fresh.empty()))) {
        return last;
    }
    stoppedAll = stopAll;
    for (auto& slot : members) {
        if (slot && (stopAll || std::find(gone.begin(), gone.end(), slot->id) != gone.end())) {
            Stop(*slot);
        }
    }
    return last;
}

void Fleet::Admit(std::unique_ptr<Member> m, int64_t now) {
    uint32_t slot = 0;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(members.size());
        members.emplace_back();
        generations.push_back(0);
        incarnations.push_back(0);
    }
    m->slot = slot;
    ++incarnations[slot];
    Member& member = *m;
    members[slot] = std::move(m);
    ++live;
    if (!member.lanes) {
        Watch(member);
    }
    Arm(member, now + member.config.startAfter.count());
}

// The member's sockets in the wait: a member with many in flight's only once it starts.
void Fleet::Watch(Member& m) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = KeyOf(m);
    // Unwatched (the kernel's limit of watches reached), a socket's replies are still read after
    // each send and at each deadline, their stamps deciding.
    static_cast<void>(epoll_ctl(epollFd, EPOLL_CTL_ADD, FdOf(m), &e));
}

// The member's one timer: its start, its next send or its deadline; an earlier one no longer
// counts. It fires once due, at most its slack later.
void Fleet::Arm(Member& m, int64_t dueUs) {
    const uint32_t generation = ++generations[m.slot];
    timers.push_back({dueUs, m.slot, generation});
    std::push_heap(timers.begin(), timers.end(), std::greater<Timer>());
}

int64_t Fleet::NextDueUs() {
    // Timers of members that moved on are dropped as they come to the top.
    while (!timers.empty()) {
        const Timer& t = timers.front();
        if (t.slot < members.size() && members[t.slot] && generations[t.slot] == t.generation) {
            return t.dueUs + members[t.slot]->slackUs;
        }
        std::pop_heap(timers.begin(), timers.end(), std::greater<Timer>());
        timers.pop_back();
    }
    return INT64_MAX / 2;
}

int Fleet::FdOf(Member& m) {
    return m.socket != nullptr ? m.socket->Fd() : m.lanes->lanes.front()->WaitFd();
}

void Fleet::Stop(Member& m) {
    m.stop = true;
    if (m.flight && m.state != Member::State::Waiting) {
        // Its lane ends once the probes it has out have their verdicts.
        m.flight->Stop();
        Arm(m, platform::EchoChannel::NowUs());
        return;
    }
    if (m.state != Member::State::InFlight) {
        // The try it has out ends first; between tries it ends now.
        if (m.state == Member::State::Waiting && m.hooks.started) {
            m.hooks.started();
        }
        End(m, EndReason::Interrupt);
    }
}

void Fleet::Due(Member& m, int64_t now) {
    switch (m.state) {
        case Member::State::Waiting:
            m.runStartUs = now;
            if (m.hooks.started) {
                m.hooks.started();
            }
            if (m.lanes) {
                Start(m);
                return;
            }
            Send(m);
            return;
        case Member::State::Idle:
            if (m.flight) {
                Turns(m);
                return;
            }
            Send(m);
            return;
        case Member::State::InFlight:
            // The deadline: what was queued by then is read first; the kernel's stamps decide.
            if (!Read(m, true, true)) {
                Expire(m);
            }
            return;
    }
}

// A member with many in flight starts its run: its turns from now on, as its lane asks.
void Fleet::Start(Member& m) {
    Watch(m);
    m.flight->Start();
    m.state = Member::State::Idle;
    Turns(m);
}

void Fleet::Turns(Member& m) {
    int64_t untilUs = 0;
    if (m.flight->Step(&untilUs)) {
        End(m, m.flight->Result());
        return;
    }
    Arm(m, untilUs);
}

void Fleet::Send(Member& m) {
    m.tryStartUs = platform::EchoChannel::NowUs();
    m.size = m.payloads.NextSize();
    if (m.size > MaxPayload(m.config.destination.Family())) {
        ProbeOutcome out;
        out.requestSize = m.size;
        Verdict(m, std::move(out));
        return;
    }
    m.payloads.Fill(m.payload.data(), m.size);
    m.socket->SetOptions(m.config.probe.ttl, m.config.probe.dontFragment);
    const uint16_t sequence = ++*m.sequence;
    m.exchangeUs = platform::EchoChannel::NowUs();
    const int64_t timeoutUs = int64_t{m.config.probe.timeoutMs} * 1000;
    if (!m.socket->Send(m.config.destination, sequence, m.payload.data(), m.size, &m.sentUs,
                        m.exchangeUs + std::min(timeoutUs, kSendRetryUs))) {
        m.rules.Skipped(0, sequence);
        Finish(m, nullptr, m.socket->SendStatus());
        return;
    }
    m.rules.Sent(0, 0, 0, sequence, m.sentUs, m.payload.data(), m.size, m.config.probe.ttl);
    m.state = Member::State::InFlight;
    Arm(m, m.exchangeUs + timeoutUs);
    // On a loopback the reply is often queued before the send returns.
    Read(m, false, false);
}

// Reads what is queued on the member's socket, each event judged by its rules; true when the
// member's try got its verdict (the member may have ended then).
bool Fleet::Read(Member& m, bool readable, bool errors) {
    for (int i = 0; i < kReadLimit; ++i) {
        const platform::EchoEvent e = m.socket->ReadQueued(m.config.destination, readable, errors);
        readable = errors = false;
        if (e.type == platform::EchoEvent::Type::None) {
            if (m.socket->HoldsReadAhead()) {
                again.push_back(KeyOf(m));  // epoll does not see what was read ahead
            }
            return false;
        }
        if (m.rules.Judge(e, &m.verdict)) {
            Finish(m, &m.verdict, platform::IP_SUCCESS);
            return true;
        }
    }
    again.push_back(KeyOf(m));
    return false;
}

void Fleet::Expire(Member& m) {
    if (m.rules.Expire(INT64_MAX, &m.verdict)) {
        Finish(m, &m.verdict, platform::IP_SUCCESS);
    }
}

// The try's exchange ended as the facility ends one, read as ProbeEcho reads it.
void Fleet::Finish(Member& m, platform::ReplyVerdict* v, uint32_t sendStatus) {
    uint32_t areaSize = 0;
    uint8_t* reply = ReplyArea(m.size, &areaSize);
    const platform::EchoExchange x = platform::FinishEchoExchange(
        m.rules, v, sendStatus, m.config.destination, m.sentUs, reply, areaSize);
    ProbeOutcome out = OutcomeOfExchange(x, reply, areaSize, m.payload.data(), m.size,
                                         platform::EchoChannel::NowUs() - m.exchangeUs);
    if (v != nullptr) {
        // What came behind the verdict is counted now, for the next try, as the facility counts
        // it before its next send: epoll does not see what a read took ahead.
        for (int i = 0; i < kReadLimit && m.socket->HoldsReadAhead(); ++i) {
            const platform::EchoEvent e = m.socket->ReadQueued(m.config.destination, false, false);
            if (e.type != platform::EchoEvent::Type::None) {
                m.rules.Judge(e, &m.verdict);
            }
        }
    }
    Verdict(m, std::move(out));
}

// The try's outcome handed on; then the member ends or pauses, as ExecuteRun would.
void Fleet::Verdict(Member& m, ProbeOutcome&& out) {
    out.seq = ++m.tries;
    out.sentAtUs = m.tryStartUs - m.runStartUs;
    const bool failed = out.kind != OutcomeKind::Ok;
    if (m.hooks.outcome) {
        m.hooks.outcome(out);
    }
    m.state = Member::State::Idle;
    if (failed && ++m.errors >= m.config.run.errorLimit) {
        End(m, EndReason::ErrorLimit);
    } else if (m.stop) {
        End(m, EndReason::Interrupt);
    } else if (m.config.run.count != kUnbounded && m.tries >= m.config.run.count) {
        End(m, EndReason::Count);
    } else {
        Arm(m, platform::EchoChannel::NowUs() + m.config.run.interval.count());
    }
}

void Fleet::End(Member& m, EndReason reason) {
    End(m, RunResult{m.tries, m.errors, reason});
}

void Fleet::End(Member& m, const RunResult& result) {
    epoll_ctl(epollFd, EPOLL_CTL_DEL, FdOf(m), nullptr);
    if (m.service) {
        m.service->Close();
    }
    m.flight.reset();
    m.lanes.reset();
    const uint32_t slot = m.slot;
    ++generations[slot];
    ++incarnations[slot];
    const uint64_t id = m.id;
    const FleetHooks hooks = std::move(m.hooks);
    std::unique_ptr<Member> gone = std::move(members[slot]);
    freeSlots.push_back(slot);
    --live;
    {
        // Ended for whoever its hook tells: Running() no longer counts it.
        const std::lock_guard<std::mutex> lock(mutex);
        --members_;
    }
    if (hooks.ended) {
        hooks.ended(result);
    }
    gone.reset();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ended.insert(id);
    }
    endedOne.notify_all();
}

void Fleet::TickAll() {
    for (auto& m : members) {
        if (m && m->state != Member::State::Waiting && m->hooks.tick) {
            m->hooks.tick();
        }
    }
}

}  // namespace ping
