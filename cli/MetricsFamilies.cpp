/*
 * Turns published samples into prometheus-cpp metric families, the form the serializer writes as
 * text. TargetFamilies builds one target's list: an info series, then either a path run's hop
 * series or the families of the statistics table, with each figure read from the sample. Families
 * merges such lists by family name for a scrape of several targets and adds the host's families
 * once at the end, while ProbeFamilies extends a single target's list with the outcome of a burst.
 * The functions only read their input; the one shared state is an index of the table, built at
 * first use.
 */
#include "cli/MetricsFamilies.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "stats/Figures.h"

namespace cli {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

using Labels = std::vector<ClientMetric::Label>;

// Every per-target series carries its target's labels first, then its own.
ClientMetric Value(const Labels& target, double value, const Labels& own = {}) {
    // Counter and gauge both get the value, so the caller need not say which it wants: the
    // family's type decides which of the two is written.
    ClientMetric m;
    m.label = target;
    m.label.insert(m.label.end(), own.begin(), own.end());
    m.counter.value = value;
    m.gauge.value = value;
    return m;
}

// A double holds whole numbers exactly up to 2^53; a larger count would be rounded.
double Count(uint64_t n) {
    return static_cast<double>(n);
}

// The help text and the type change places here, since MetricFamily is initialised by position as
// name, help, type, metrics.
MetricFamily Family(const char* name, MetricType type, const char* help,
                    std::vector<ClientMetric> metrics) {
    return MetricFamily{name, help, type, std::move(metrics)};
}

MetricType TypeOf(stats::MetricKind kind) {
    switch (kind) {
        case stats::MetricKind::Counter:
            return MetricType::Counter;
        case stats::MetricKind::Histogram:
            return MetricType::Histogram;
        case stats::MetricKind::Gauge:
            // Leaves the switch for the return below it, which also gives a kind outside the
            // enumeration a type.
            break;
    }
    return MetricType::Gauge;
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

// The value is a constant 1, as the information is all in the labels. Socket and version are given
// on this series alone, so a change of either does not start new series in the other families.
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

MetricFamily RttFamily(const stats::MetricFamily& declared, const Labels& l,
                       const stats::Summary& s) {
    ClientMetric rtt;
    rtt.label = l;
    // Mismatched echoes count too, as they also came back with a round-trip time. With ok 90 and
    // mismatch 2 the count is 92, and a sum of 2500000 microseconds is given as 2.5 seconds.
    rtt.histogram.sample_count = s.ok + s.mismatch;
    rtt.histogram.sample_sum = static_cast<double>(s.rttSumUs) / 1e6;
    for (size_t i = 0; i < stats::kRttBoundsUs.size(); ++i) {
        rtt.histogram.bucket.push_back(
            {s.rttAtMost[i], static_cast<double>(stats::kRttBoundsUs[i]) / 1e6});
    }
    // The format wants a last bucket without an upper bound, equal to the count. Taking
    // sample_count itself keeps the two in step.
    rtt.histogram.bucket.push_back(
        {rtt.histogram.sample_count, std::numeric_limits<double>::infinity()});
    return Family(declared.name, TypeOf(declared.kind), declared.help, {rtt});
}

// A --path run's series: each hop's probes by what became of them, its damage each way, and
// the verdict as a set of kinds of which one is 1.
std::vector<MetricFamily> PathFamilies(const Labels& l, const PathSample& path) {
    std::vector<ClientMetric> probes, forward, back, verdict;
    // The target's own address label is the hop's here: the hop's wins.
    Labels own = l;
    // A series may not carry two labels of one name, so the target's address has to go before the
    // hop's is added. The verdict below is the path's, not a hop's, and uses the full labels.
    own.erase(std::remove_if(own.begin(), own.end(),
                             [](const ClientMetric::Label& x) { return x.name == "address"; }),
              own.end());
    for (const stats::HopFigures& h : path.hops) {
        const Labels hop{{"hop", std::to_string(h.counts.hop)}, {"address", h.counts.address}};
        // Three copies of the hop's labels that differ only in result. A hop with 10 answered, 2
        // lost and 1 rate limited gives three series of 10, 2 and 1, which a query can sum over
        // result.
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
    // Each kind listed gets a series on each scrape, so a change of verdict moves the 1 and no
    // series comes or goes. A kind missing from this list would show as 0 throughout, so a new one
    // has to be added here.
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

// The figures the statistics do not hold: the run's times as its run thread saw them.
std::optional<double> OwnValue(const stats::Figure& figure, const MetricsSample& sample) {
    // A string_view compares the characters; comparing the two char pointers would compare
    // addresses.
    const std::string_view name = figure.name;
    if (name == "run_start_time_seconds") {
        return sample.startSeconds;
    }
    // Before the first reply lastReplySeconds is -1: the condition fails and the series is left
    // out, where a -1 would read as a time before 1970.
    if (name == "last_reply_time_seconds" && sample.lastReplySeconds >= 0) {
        return sample.lastReplySeconds;
    }
    return std::nullopt;
}

// What the metrics read the table's figures from: the sample's summary with the seconds the
// counters show, and the host's count.
struct SampleInput {
    // Only the host's count is copied; summary and seconds refer into the sample, which must
    // therefore outlive this object.
    explicit SampleInput(const MetricsSample& sample)
        : summary(sample.summary), seconds(sample.seconds) {
        header.hostChecksumErrors = sample.hostChecksumErrors;
    }
    stats::ReportHeader header;
    const stats::Summary& summary;
    const stats::SecondsFigures& seconds;
    stats::FigureInput In() const { return {header, summary, &seconds}; }
};

// The table's figures of each metric family, in the families' order: worked out once, as a
// scrape of many targets asks for them many times.
const std::vector<std::vector<const stats::Figure*>>& FiguresByFamily() {
    // A function-local static is initialised once even when several threads arrive together, and
    // is only read after that. The outer vector runs parallel to MetricFamilies(), so one index
    // serves both.
    static const auto byFamily = [] {
        const auto families = stats::MetricFamilies();
        std::vector<std::vector<const stats::Figure*>> figures(families.size());
        for (const stats::Figure& f : stats::Figures()) {
            for (size_t i = 0; i < families.size(); ++i) {
                // The null test comes before the string_view, which may not be built from a null
                // pointer.
                if ((f.faces & stats::kMetrics) != 0 && f.metric.family != nullptr &&
                    std::string_view(f.metric.family) == families[i].name) {
                    // The address is kept until the process ends, so the table's figures must stay
                    // where they are.
                    figures[i].push_back(&f);
                }
            }
        }
        return figures;
    }();
    return byFamily;
}

// The family's series, one for each of its figures that has a value; none when no figure has.
std::optional<MetricFamily> TableFamily(size_t index, const Labels& target,
                                        const MetricsSample& sample, const SampleInput& input) {
    const stats::MetricFamily& declared = stats::MetricFamilies()[index];
    // A histogram is one series made from several summary fields, so its figures are not read one
    // at a time.
    if (declared.kind == stats::MetricKind::Histogram) {
        return RttFamily(declared, target, input.summary);
    }
    // Static so that the reference chosen below can bind to it without copying either label set.
    static const Labels none;
    const Labels& labels = declared.perTarget ? target : none;
    const std::vector<const stats::Figure*>& figures = FiguresByFamily()[index];
    std::vector<ClientMetric> series;
    series.reserve(figures.size());
    for (const stats::Figure* f : figures) {
        std::optional<double> value = OwnValue(*f, sample);
        // A reading from the table takes precedence; the value from OwnValue stands only when the
        // statistics have none.
        if (const stats::Reading r = stats::Read(*f, input.In()); r.Has()) {
            value = r.Number();
        }
        if (value) {
            Labels own;
            // Figures that share a family are told apart by this label; without it they would come
            // out as duplicate series.
            if (f->metric.label != nullptr) {
                own.push_back({f->metric.label, f->metric.value});
            }
            series.push_back(Value(labels, *value, own));
        }
    }
    if (series.empty()) {
        return std::nullopt;
    }
    return Family(declared.name, TypeOf(declared.kind), declared.help, std::move(series));
}

// The families of the target (or of the host, `perTarget` false) in the table's order.
void AddTableFamilies(bool perTarget, const Labels& target, const MetricsSample& sample,
                      std::vector<MetricFamily>* families) {
    const SampleInput input(sample);
    const auto specs = stats::MetricFamilies();
    for (size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].perTarget == perTarget) {
            if (auto family = TableFamily(i, target, sample, input)) {
                families->push_back(std::move(*family));
            }
        }
    }
}

// Subtracting the table's start from the found entry gives its index. This needs the name to be in
// the table and both calls to refer to the same array.
size_t RunStartFamily() {
    const auto specs = stats::MetricFamilies();
    return static_cast<size_t>(stats::FindMetricFamily("korvander_run_start_time_seconds") -
                               specs.data());
}

}  // namespace

std::vector<MetricFamily> TargetFamilies(const RunInfo& info, const MetricsSample& sample) {
    const Labels l = TargetLabels(info);
    std::vector<MetricFamily> f;
    f.push_back(InfoFamily(info));
    // A --path run: its start, then its hops' series in place of the echo run's.
    if (sample.path) {
        // The optional is dereferenced without a test: OwnValue gives the run's start for each
        // sample, so the table must keep that figure in this family. The temporary SampleInput
        // lasts until the call is done, and the family holds copies.
        f.push_back(*TableFamily(RunStartFamily(), l, sample, SampleInput(sample)));
        for (MetricFamily& p : PathFamilies(l, *sample.path)) {
            f.push_back(std::move(p));
        }
        return f;
    }
    AddTableFamilies(true, l, sample, &f);
    // Without criteria the family is left out altogether.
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

std::vector<MetricFamily> Families(const Published& targets) {
    std::vector<MetricFamily> all;
    for (const auto& [info, sample] : targets) {
        for (MetricFamily& family : TargetFamilies(info, *sample)) {
            // The format allows a family's name one block only, so series of the same name are
            // joined. Two echo targets A and B give one korvander_info with A's series, then B's;
            // families keep the order in which they first appear, and the first one's help and
            // type stand.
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
    // Guards the front() below, which is undefined on an empty vector.
    if (targets.empty()) {
        return all;
    }
    // The first target's sample speaks for the host; reading the others as well would repeat the
    // same unlabelled series.
    AddTableFamilies(false, {}, *targets.front().second, &all);
    return all;
}

std::vector<MetricFamily> ProbeFamilies(const ProbeBurst& burst) {
    std::vector<MetricFamily> f = TargetFamilies(burst.info, burst.sample);
    const Labels l = TargetLabels(burst.info);
    // Both burst series carry the full target labels, so they can be joined with the burst's
    // others. The burst's status and error are not read here.
    f.push_back(Family("korvander_probe_success", MetricType::Gauge,
                       "Whether every echo of the burst came back, and intact",
                       {Value(l, burst.success ? 1 : 0)}));
    f.push_back(Family("korvander_probe_duration_seconds", MetricType::Gauge,
                       "How long the burst took", {Value(l, burst.seconds)}));
    return f;
}

}  // namespace cli
