#include "cli/Metrics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <prometheus/metric_family.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cli/LandingPage.h"
#include "cli/MetricsModule.h"
#include "cli/Module.h"
#include "cli/Options.h"
#include "platform/Paths.h"
#include "platform/Privilege.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr auto kPublishPeriod = std::chrono::milliseconds(100);
constexpr uint32_t kDefaultFileSeconds = 15;

double UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

using Labels = std::vector<ClientMetric::Label>;

// Every per-target series carries its target's labels first, then its own.
ClientMetric Value(const Labels& target, double value, const Labels& own = {}) {
    ClientMetric m;
    m.label = target;
    m.label.insert(m.label.end(), own.begin(), own.end());
    m.counter.value = value;
    m.gauge.value = value;
    return m;
}

double Count(uint64_t n) {
    return static_cast<double>(n);
}

MetricFamily Family(const char* name, MetricType type, const char* help,
                    std::vector<ClientMetric> metrics) {
    return MetricFamily{name, help, type, std::move(metrics)};
}

// The target's labels, as smokeping_prober gives them: target, address, family, then the
// configured ones.
Labels TargetLabels(const RunInfo& info) {
    Labels l{{"target", info.target}, {"address", info.address}, {"family", info.family}};
    for (const auto& [name, value] : info.labels) {
        l.push_back({name, value});
    }
    return l;
}

MetricFamily InfoFamily(const RunInfo& info) {
    Labels l{{"target", info.target},
             {"address", info.address},
             {"family", info.family},
             {"socket", info.socket},
             {"version", info.version}};
    for (const auto& [name, value] : info.labels) {
        l.push_back({name, value});
    }
    return Family("korvander_info", MetricType::Gauge, "The run's target and how it is probed",
                  {Value(l, 1)});
}

MetricFamily RttFamily(const Labels& l, const stats::Summary& s) {
    ClientMetric rtt;
    rtt.label = l;
    rtt.histogram.sample_count = s.ok + s.mismatch;
    rtt.histogram.sample_sum = static_cast<double>(s.rttSumUs) / 1e6;
    for (size_t i = 0; i < stats::kRttBoundsUs.size(); ++i) {
        rtt.histogram.bucket.push_back(
            {s.rttAtMost[i], static_cast<double>(stats::kRttBoundsUs[i]) / 1e6});
    }
    rtt.histogram.bucket.push_back(
        {rtt.histogram.sample_count, std::numeric_limits<double>::infinity()});
    return Family("korvander_rtt_seconds", MetricType::Histogram,
                  "Round trips of the accepted echo replies (ok and mismatch)", {rtt});
}

// A --path run's series: each hop's probes by what became of them, its damage each way, and
// the verdict as a set of kinds of which one is 1.
std::vector<MetricFamily> PathFamilies(const Labels& l, const PathSample& path) {
    std::vector<ClientMetric> probes, forward, back, verdict;
    // The target's own address label is the hop's here: the hop's wins.
    Labels own = l;
    own.erase(std::remove_if(own.begin(), own.end(),
                             [](const ClientMetric::Label& x) { return x.name == "address"; }),
              own.end());
    for (const stats::HopFigures& h : path.hops) {
        const Labels hop{{"hop", std::to_string(h.counts.hop)}, {"address", h.counts.address}};
        Labels answered = hop, lost = hop, limited = hop;
        answered.push_back({"result", "answered"});
        lost.push_back({"result", "lost"});
        limited.push_back({"result", "rate_limited"});
        probes.push_back(Value(own, Count(h.counts.answered), answered));
        probes.push_back(Value(own, Count(h.counts.lost), lost));
        probes.push_back(Value(own, Count(h.counts.rateLimited), limited));
        forward.push_back(Value(own, Count(h.counts.forwardDamage), hop));
        back.push_back(Value(own, Count(h.counts.returnDamage), hop));
    }
    for (const stats::PathVerdictKind kind :
         {stats::PathVerdictKind::Clean, stats::PathVerdictKind::ForwardDamage,
          stats::PathVerdictKind::ReturnDamage, stats::PathVerdictKind::ReturnOrTarget,
          stats::PathVerdictKind::Loss, stats::PathVerdictKind::NotLocalisable}) {
        verdict.push_back(
            Value(l, kind == path.verdict ? 1 : 0, {{"kind", stats::PathVerdictKindName(kind)}}));
    }
    std::vector<MetricFamily> f;
    f.push_back(Family("korvander_hop_probes_total", MetricType::Counter,
                       "Probes to each hop by what became of them: answered, lost, or "
                       "unanswered at the hop's own rate limit",
                       std::move(probes)));
    f.push_back(Family("korvander_hop_forward_damage_total", MetricType::Counter,
                       "Answers from the hop whose quote of our request (the target: whose "
                       "echo) differs: damage on the way out before the hop",
                       std::move(forward)));
    f.push_back(Family("korvander_hop_return_damage_total", MetricType::Counter,
                       "Answers from the hop whose checksum failed: damage on the way back",
                       std::move(back)));
    f.push_back(Family("korvander_path_verdict", MetricType::Gauge,
                       "The path's verdict so far: 1 for its kind, 0 for the others",
                       std::move(verdict)));
    return f;
}

// One target's families; the host's checksum count is the host's, not the target's, and comes
// from HostFamily once.
std::vector<MetricFamily> TargetFamilies(const RunInfo& info, const MetricsSample& sample) {
    const stats::Summary& s = sample.summary;
    const Labels l = TargetLabels(info);
    std::vector<MetricFamily> f;
    f.push_back(InfoFamily(info));
    f.push_back(Family("korvander_run_start_time_seconds", MetricType::Gauge,
                       "When the run started, in seconds since the Unix epoch",
                       {Value(l, sample.startSeconds)}));
    if (sample.path) {
        for (MetricFamily& p : PathFamilies(l, *sample.path)) {
            f.push_back(std::move(p));
        }
        return f;
    }
    if (sample.lastReplySeconds >= 0) {
        f.push_back(
            Family("korvander_last_reply_time_seconds", MetricType::Gauge,
                   "When the last accepted echo reply came, in seconds since the Unix epoch",
                   {Value(l, sample.lastReplySeconds)}));
    }
    f.push_back(Family("korvander_probes_total", MetricType::Counter, "Probes by their result",
                       {Value(l, Count(s.ok), {{"result", "ok"}}),
                        Value(l, Count(s.timeout), {{"result", "timeout"}}),
                        Value(l, Count(s.mismatch), {{"result", "mismatch"}}),
                        Value(l, Count(s.icmpError), {{"result", "icmp_error"}}),
                        Value(l, Count(s.local), {{"result", "local"}})}));
    const stats::SecondsFigures& t = sample.seconds;
    f.push_back(Family("korvander_seconds_total", MetricType::Counter,
                       "Seconds of the run with a try, by how they went (severely errored ones "
                       "are errored too)",
                       {Value(l, Count(t.errorFree), {{"state", "error_free"}}),
                        Value(l, Count(t.errored), {{"state", "errored"}}),
                        Value(l, Count(t.severelyErrored), {{"state", "severely_errored"}}),
                        Value(l, Count(t.unavailable), {{"state", "unavailable"}})}));
    f.push_back(Family("korvander_late_replies_total", MetricType::Counter,
                       "Echo replies that came after their probe's deadline",
                       {Value(l, Count(s.lateReplies))}));
    f.push_back(Family("korvander_duplicate_replies_total", MetricType::Counter,
                       "Echo replies beyond the first to one request",
                       {Value(l, Count(s.duplicates))}));
    f.push_back(RttFamily(l, s));
    // In bytes, the base unit Prometheus' conventions want; every compared bit is of a whole byte.
    f.push_back(Family("korvander_payload_compared_bytes_total", MetricType::Counter,
                       "Payload bytes of the echoes compared with what was sent",
                       {Value(l, Count(s.bitsCompared / 8))}));
    f.push_back(Family("korvander_payload_bit_errors_total", MetricType::Counter,
                       "Payload bits that came back flipped, by direction",
                       {Value(l, Count(s.corruption.zeroToOne), {{"direction", "0to1"}}),
                        Value(l, Count(s.corruption.oneToZero), {{"direction", "1to0"}})}));
    f.push_back(Family("korvander_corrupt_replies_total", MetricType::Counter,
                       "Echo replies whose payload differed from the request's",
                       {Value(l, Count(s.corruption.replies))}));
    if (!sample.acceptance.empty()) {
        std::vector<ClientMetric> judged;
        for (const auto& [name, value] : sample.acceptance) {
            judged.push_back(Value(l, value, {{"criterion", name}}));
        }
        f.push_back(Family(stats::kAcceptanceMetric, MetricType::Gauge,
                           "The --accept verdict of each criterion, on what the run measured so "
                           "far: 1 pass, 0 fail, NaN inconclusive",
                           std::move(judged)));
    }
    return f;
}

std::optional<MetricFamily> HostFamily(const MetricsSample& sample) {
    if (!sample.hostChecksumErrors) {
        return std::nullopt;
    }
    return Family("korvander_host_checksum_errors_total", MetricType::Counter,
                  "ICMP messages this host dropped for a bad checksum during the run (of "
                  "all its traffic; a datagram socket's damaged echoes show only here)",
                  {Value({}, Count(*sample.hostChecksumErrors))});
}

using Published = std::vector<std::pair<RunInfo, std::shared_ptr<const MetricsSample>>>;

// The targets' series, each family once with every target's series in it.
std::vector<MetricFamily> Families(const Published& targets) {
    std::vector<MetricFamily> all;
    for (const auto& [info, sample] : targets) {
        for (MetricFamily& family : TargetFamilies(info, *sample)) {
            const auto same = std::find_if(all.begin(), all.end(), [&](const MetricFamily& f) {
                return f.name == family.name;
            });
            if (same == all.end()) {
                all.push_back(std::move(family));
            } else {
                std::move(family.metric.begin(), family.metric.end(),
                          std::back_inserter(same->metric));
            }
        }
    }
    if (!targets.empty()) {
        if (auto host = HostFamily(*targets.front().second)) {
            all.push_back(std::move(*host));
        }
    }
    return all;
}

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

sockaddr_storage SockaddrOf(const ListenAddress& listen) {
    sockaddr_storage at{};
    if (listen.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(listen.port);
        inet_pton(AF_INET6, listen.address.c_str(), &in6->sin6_addr);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&at);
        in->sin_family = AF_INET;
        in->sin_port = htons(listen.port);
        inet_pton(AF_INET, listen.address.c_str(), &in->sin_addr);
    }
    return at;
}

socklen_t LengthOf(const sockaddr_storage& at) {
    return at.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Whether `ip` is the broadcast address of one of this host's IPv4 networks.
bool IsInterfaceBroadcast(in_addr_t ip) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        // Without the flag the field may hold another address (a peer's, loopback's own).
        found = (i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
                i->ifa_broadaddr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == ip;
    }
    freeifaddrs(list);
    return found;
}

// The kernel lets a TCP socket bind a broadcast or multicast address, where no client can ever
// connect; such an address is refused with its reason. Empty when it may be served.
std::string Unservable(const sockaddr_storage& at) {
    if (at.ss_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(&at)->sin6_addr;
        return IN6_IS_ADDR_MULTICAST(&ip) ? "a multicast address" : "";
    }
    const in_addr_t ip = reinterpret_cast<const sockaddr_in*>(&at)->sin_addr.s_addr;
    if (IN_MULTICAST(ntohl(ip))) {
        return "a multicast address";
    }
    return ip == htonl(INADDR_BROADCAST) || IsInterfaceBroadcast(ip) ? "a broadcast address" : "";
}

// The server's listening socket, bound and listening here so that the user is told why the
// address cannot be served (the server's own failure does not say). -1 with *error.
int OpenListener(const ListenAddress& listen, std::string* error) {
    const std::string prefix = "cannot listen on --metrics-listen " + listen.Text() + ": ";
    const sockaddr_storage at = SockaddrOf(listen);
    const std::string unservable = Unservable(at);
    if (!unservable.empty()) {
        *error = prefix + unservable + ", which no client can connect to";
        return -1;
    }
    const int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = prefix + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), LengthOf(at)) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int why = errno;
        close(fd);
        *error = prefix + std::strerror(why) +
                 (why == EADDRNOTAVAIL ? " (not an address of this host)" : "");
        return -1;
    }
    return fd;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    std::string address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    int family = AF_INET;
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') {
            return false;
        }
        address = address.substr(1, address.size() - 2);
        family = AF_INET6;
    }
    in6_addr parsed{};  // room for either
    if (inet_pton(family, address.c_str(), &parsed) != 1 || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long number = std::stoul(port);
    if (number < 1 || number > 65535) {
        return false;
    }
    if (out != nullptr) {
        *out = ListenAddress{address, static_cast<uint16_t>(number), family};
    }
    return true;
}

std::string ListenAddress::Text() const {
    return (family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string SocketKindName(platform::EchoSocketKind kind) {
    switch (kind) {
        case platform::EchoSocketKind::Datagram:
            return "dgram";
        case platform::EchoSocketKind::Raw:
            return "raw";
        case platform::EchoSocketKind::Automatic:
            break;
    }
    return "auto";
}

// What one target's run thread keeps, and the sample it published last.
struct Metrics::Target {
    Target(RunInfo info, const stats::RunStats* stats) : info(std::move(info)), stats(stats) {}
    const RunInfo info;
    const stats::RunStats* const stats;  // null: a --path run's
    // The target's run thread's own.
    double startSeconds = UnixSeconds(std::chrono::system_clock::now());
    int64_t lastReplyUs = -1;  // after the run's start
    Clock::time_point lastPublish;
    // --accept: the run's verdict, criterion by criterion, once it ended.
    std::vector<std::pair<std::string, double>> acceptance;
    std::shared_ptr<const MetricsSample> published;  // under the state's mutex
};

struct Metrics::State {
    State(const Options& options, std::unique_ptr<MetricsModule> module, FILE* err)
        : module(std::move(module)),
          err(err),
          file(options.metricsFile),
          criteria(options.accept),
          filePeriod(options.summaryEverySeconds != 0 ? options.summaryEverySeconds
                                                      : kDefaultFileSeconds) {}

    ~State() {
        StopWriter();
        StopServer();
    }

    Target* Add(const MetricsTarget& t) {
        auto target = std::make_unique<Target>(t.info, t.stats);
        Target* added = target.get();
        {
            std::lock_guard<std::mutex> lock(mutex);
            targets.push_back(std::move(target));
        }
        if (t.stats != nullptr) {
            Publish(*added);
        } else {
            PublishPath(*added, std::make_shared<PathSample>());
        }
        return added;
    }

    void Remove(Target* target) {
        std::unique_ptr<Target> gone;
        std::lock_guard<std::mutex> lock(mutex);
        const auto at = std::find_if(targets.begin(), targets.end(),
                                     [&](const auto& t) { return t.get() == target; });
        if (at != targets.end()) {
            gone = std::move(*at);
            targets.erase(at);
        }
    }

    // `report`: the target's final header; nullptr while it goes on.
    void Publish(Target& t, const stats::ReportHeader* report = nullptr) {
        if (t.stats == nullptr) {
            return;  // a --path run publishes through PublishPath
        }
        auto sample = std::make_shared<MetricsSample>();
        sample->summary = t.stats->Snapshot();
        sample->seconds =
            report != nullptr ? sample->summary.seconds : sample->summary.settledSeconds;
        sample->acceptance = report != nullptr ? t.acceptance : JudgedSoFar(sample->summary);
        if (report != nullptr) {
            sample->hostChecksumErrors = report->hostChecksumErrors;
        } else if (host != nullptr) {
            sample->hostChecksumErrors = host->Rise();
        }
        sample->startSeconds = t.startSeconds;
        sample->lastReplySeconds =
            t.lastReplyUs < 0 ? -1 : t.startSeconds + static_cast<double>(t.lastReplyUs) / 1e6;
        std::shared_ptr<const MetricsSample> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = std::exchange(t.published, std::move(sample));
        }
        t.lastPublish = Clock::now();
    }

    void PublishPath(Target& t, std::shared_ptr<const PathSample> path) {
        auto sample = std::make_shared<MetricsSample>();
        sample->startSeconds = t.startSeconds;
        sample->path = std::move(path);
        std::shared_ptr<const MetricsSample> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = std::exchange(t.published, std::move(sample));
        }
        t.lastPublish = Clock::now();
    }

    // --accept while the run goes on: what it measured so far, on the settled seconds the
    // counters show.
    std::vector<std::pair<std::string, double>> JudgedSoFar(stats::Summary s) const {
        std::vector<std::pair<std::string, double>> judged;
        if (criteria) {
            s.seconds = s.settledSeconds;
            for (const stats::CriterionResult& r :
                 stats::Evaluate(*criteria, s, std::nullopt).criteria) {
                judged.emplace_back(r.criterion.name, stats::AcceptanceMetricValue(r.result));
            }
        }
        return judged;
    }

    Published Latest() const {
        Published list;
        std::lock_guard<std::mutex> lock(mutex);
        list.reserve(targets.size());
        for (const auto& t : targets) {
            list.emplace_back(t->info, t->published);
        }
        return list;
    }

    std::string Text() const { return module->Text(Families(Latest())); }

    // A temporary file beside it, renamed over it: a reader sees the old or the new whole.
    bool WriteFile(std::string* error) const {
        std::string why;
        if (!platform::ReplaceFileContents(file, Text(), &why)) {
            *error = "cannot write --metrics-file '" + file + "': " + why;
            return false;
        }
        return true;
    }

    void StartWriter() {
        writer = std::thread([this] {
            std::unique_lock<std::mutex> lock(writerMutex);
            bool failing = false;
            while (!wake.wait_for(lock, filePeriod, [this] { return stopping; })) {
                lock.unlock();
                std::string error;
                const bool ok = WriteFile(&error);
                // Once per spell of failures: a full disk for an hour is one line.
                if (!ok && !failing) {
                    std::fprintf(err, "korvander-cli: %s\n", error.c_str());
                }
                failing = !ok;
                lock.lock();
            }
        });
    }

    void StopWriter() {
        if (!writer.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(writerMutex);
            stopping = true;
        }
        wake.notify_all();
        writer.join();
    }

    bool StartServer(const ListenAddress& listen, std::string* error) {
        const int listener = OpenListener(listen, error);
        if (listener < 0) {
            return false;
        }
        std::string why;
        HttpPages pages;
        pages.metrics = [this] { return Text(); };
        pages.landing = [this] {
            std::vector<RunInfo> infos;
            for (const auto& [info, sample] : Latest()) {
                infos.push_back(info);
            }
            return LandingPage(infos, prober != nullptr);
        };
        if (prober) {
            pages.probe = [this](const std::map<std::string, std::string>& query) {
                return ProbeAnswer(prober(query));
            };
        }
        if (!module->Serve(listener, std::move(pages), &why)) {
            *error = "cannot listen on --metrics-listen " + listen.Text() + ": " + why;
            return false;
        }
        return true;
    }

    void StopServer() { module->Stop(); }

    // The burst's own series with its target's labels, its success and its duration.
    HttpAnswer ProbeAnswer(const ProbeBurst& burst) const {
        if (!burst.error.empty()) {
            return HttpAnswer{burst.status, burst.error + "\n"};
        }
        std::vector<MetricFamily> f = TargetFamilies(burst.info, burst.sample);
        const Labels l = TargetLabels(burst.info);
        f.push_back(Family("korvander_probe_success", MetricType::Gauge,
                           "Whether every echo of the burst came back, and intact",
                           {Value(l, burst.success ? 1 : 0)}));
        f.push_back(Family("korvander_probe_duration_seconds", MetricType::Gauge,
                           "How long the burst took", {Value(l, burst.seconds)}));
        return HttpAnswer{200, module->Text(f), kExpositionType};
    }

    const std::unique_ptr<MetricsModule> module;
    FILE* const err;
    const std::string file;
    const std::optional<stats::Criteria> criteria;
    const std::chrono::seconds filePeriod;
    Prober prober;
    const platform::ChecksumErrorWatch* host = nullptr;

    mutable std::mutex mutex;  // held only to change `targets` or copy what they published
    std::vector<std::unique_ptr<Target>> targets;

    std::thread writer;
    std::mutex writerMutex;
    std::condition_variable wake;
    bool stopping = false;
};

bool Metrics::Wanted(const Options& options) {
    return !options.metricsFile.empty() || !options.metricsListen.empty();
}

unsigned Metrics::DescriptorsNeeded(const Options& options) {
    return (options.metricsListen.empty() ? 0 : kServingDescriptors) +
           (options.metricsFile.empty() ? 0 : 1);
}

std::unique_ptr<Metrics> Metrics::Start(const Options& options,
                                        const std::vector<MetricsTarget>& targets, FILE* err,
                                        std::string* error, Prober prober) {
    const auto entry = reinterpret_cast<NewMetricsModuleFn>(
        ModuleEntry(kMetricsModuleFile, kNewMetricsModule, "metrics", error));
    if (entry == nullptr) {
        return nullptr;
    }
    std::unique_ptr<MetricsModule> module(entry());
    if (!module) {
        *error = std::string("the metrics module ") + kMetricsModuleFile + " made no instance";
        return nullptr;
    }
    auto state = std::make_unique<State>(options, std::move(module), err);
    state->prober = std::move(prober);
    for (const MetricsTarget& t : targets) {
        state->Add(t);
    }
    // The address first: when it cannot be served, no file is written either.
    ListenAddress listen;
    if (ParseListenAddress(options.metricsListen, &listen) && !state->StartServer(listen, error)) {
        return nullptr;
    }
    if (!options.metricsFile.empty()) {
        if (!state->WriteFile(error)) {
            return nullptr;
        }
        state->StartWriter();
    }
    return std::unique_ptr<Metrics>(new Metrics(std::move(state)));
}

Metrics::Metrics(std::unique_ptr<State> state) : state(std::move(state)) {}

Metrics::~Metrics() = default;

Metrics::Target* Metrics::Add(const MetricsTarget& target) {
    return state->Add(target);
}

void Metrics::Remove(Target* target) {
    state->Remove(target);
}

Metrics::Target* Metrics::TargetAt(size_t index) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return index < state->targets.size() ? state->targets[index].get() : nullptr;
}

void Metrics::Started(Target* target, std::chrono::system_clock::time_point wallStart) {
    target->startSeconds = UnixSeconds(wallStart);
    state->Publish(*target);
}

void Metrics::Outcome(Target* target, const ping::ProbeOutcome& o) {
    if (o.GotReply()) {
        target->lastReplyUs = std::max(target->lastReplyUs, o.sentAtUs + o.roundTripUs);
    }
    Tick(target);
}

void Metrics::Tick(Target* target) {
    if (Clock::now() - target->lastPublish >= kPublishPeriod) {
        state->Publish(*target);
    }
}

void Metrics::WatchHost(const platform::ChecksumErrorWatch* watch) {
    state->host = watch;
}

void Metrics::Judged(Target* target, const stats::Acceptance& acceptance) {
    target->acceptance.clear();
    for (const stats::CriterionResult& r : acceptance.criteria) {
        target->acceptance.emplace_back(r.criterion.name, stats::AcceptanceMetricValue(r.result));
    }
}

void Metrics::PathFigures(Target* target, const stats::PathStats& figures, bool last) {
    if (!last && Clock::now() - target->lastPublish < kPublishPeriod) {
        return;
    }
    auto path = std::make_shared<PathSample>();
    path->hops = figures.Hops();
    path->verdict = figures.Verdict().kind;
    state->PublishPath(*target, std::move(path));
}

void Metrics::Ended(Target* target, const stats::ReportHeader& report) {
    state->Publish(*target, &report);
}

bool Metrics::Finish(std::string* error) {
    state->StopWriter();
    const bool written = state->file.empty() || state->WriteFile(error);
    state->StopServer();
    return written;
}

}  // namespace cli
