// The table of figures against the metrics: each figure it names for them is a series of its
// family, with the family's type and help, its own label and its value; the host's once and
// without a target's labels; no family the table does not name but the metrics' own shapes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/MetricsFamilies.h"
#include "stats/Figures.h"
#include "support/EveryFigure.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

const cli::RunInfo kInfo{"lab-host", "fd00::2", "ipv6", "raw", "9.8.7", {{"site", "lab"}}};

cli::MetricsSample Sample() {
    cli::MetricsSample sample;
    sample.summary = every_figure::Summary(true);
    sample.summary.rttAtMost.fill(911);
    sample.seconds = sample.summary.seconds;
    sample.seconds.errorFree = 7;  // the settled seconds the counters show, not the summary's
    sample.startSeconds = 1798221600.5;
    sample.lastReplySeconds = 1798221660.25;
    sample.hostChecksumErrors = 139;
    return sample;
}

const MetricFamily* Find(const std::vector<MetricFamily>& all, const std::string& name) {
    for (const MetricFamily& f : all) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

// The series whose labels after the target's are `own` (none: the family's only series).
const ClientMetric* Series(const MetricFamily& family, const stats::Figure& figure) {
    for (const ClientMetric& m : family.metric) {
        const bool labelled = !m.label.empty() && m.label.back().name != "site";
        if (figure.metric.label == nullptr
                ? !labelled
                : labelled && m.label.back().name == figure.metric.label &&
                      m.label.back().value == figure.metric.value) {
            return &m;
        }
    }
    return nullptr;
}

MetricType TypeOf(stats::MetricKind kind) {
    return kind == stats::MetricKind::Counter     ? MetricType::Counter
           : kind == stats::MetricKind::Histogram ? MetricType::Histogram
                                                  : MetricType::Gauge;
}

double Expected(const stats::Figure& f, const cli::MetricsSample& sample) {
    const std::string_view name = f.name;
    if (name == "run_start_time_seconds") {
        return sample.startSeconds;
    }
    if (name == "last_reply_time_seconds") {
        return sample.lastReplySeconds;
    }
    stats::Summary s = sample.summary;
    s.seconds = sample.seconds;
    stats::ReportHeader h;
    h.hostChecksumErrors = sample.hostChecksumErrors;
    return stats::Read(f, {h, s}).Number();
}

TEST(MetricsFigures, EachFigureOfTheTableIsItsSeries) {
    const cli::MetricsSample sample = Sample();
    const auto shared = std::make_shared<const cli::MetricsSample>(sample);
    const std::vector<MetricFamily> all = cli::Families({{kInfo, shared}, {kInfo, shared}});
    for (const stats::Figure& f : stats::Figures()) {
        SCOPED_TRACE(f.name);
        if ((f.faces & stats::kMetrics) == 0) {
            continue;
        }
        const stats::MetricFamily* spec = stats::FindMetricFamily(f.metric.family);
        ASSERT_NE(spec, nullptr);
        const MetricFamily* family = Find(all, spec->name);
        ASSERT_NE(family, nullptr);
        EXPECT_EQ(family->help, spec->help);
        EXPECT_EQ(family->type, TypeOf(spec->kind));
        if (spec->kind == stats::MetricKind::Histogram) {
            ASSERT_EQ(family->metric.size(), 2u);
            EXPECT_EQ(family->metric[0].histogram.sample_count, sample.summary.ok + 23);
            continue;
        }
        const ClientMetric* series = Series(*family, f);
        ASSERT_NE(series, nullptr);
        const double value =
            spec->kind == stats::MetricKind::Counter ? series->counter.value : series->gauge.value;
        EXPECT_EQ(value, Expected(f, sample));
        // Each target's series once; the host's once, without a target's labels.
        const size_t sameLabel =
            std::count_if(family->metric.begin(), family->metric.end(), [&](const ClientMetric& m) {
                return f.metric.label == nullptr ||
                       (!m.label.empty() && m.label.back().value == f.metric.value);
            });
        EXPECT_EQ(sameLabel, spec->perTarget ? 2u : 1u);
        EXPECT_EQ(series->label.empty(), !spec->perTarget);
    }
    // The metrics' own shapes besides the table's.
    std::set<std::string> named = {"korvander_info"};
    for (const stats::MetricFamily& m : stats::MetricFamilies()) {
        named.insert(m.name);
    }
    for (const MetricFamily& f : all) {
        EXPECT_EQ(named.count(f.name), 1u) << f.name;
    }
}

// A figure without a value has no series: no reply yet, a host count that cannot be read; a path
// run shows its start and its hops in place of the echo run's figures.
TEST(MetricsFigures, AFigureWithoutAValueHasNoSeries) {
    cli::MetricsSample sample = Sample();
    sample.lastReplySeconds = -1;
    sample.hostChecksumErrors.reset();
    auto all = cli::Families({{kInfo, std::make_shared<const cli::MetricsSample>(sample)}});
    EXPECT_EQ(Find(all, "korvander_last_reply_time_seconds"), nullptr);
    EXPECT_EQ(Find(all, "korvander_host_checksum_errors_total"), nullptr);
    EXPECT_NE(Find(all, "korvander_probes_total"), nullptr);

    sample.path = std::make_shared<cli::PathSample>();
    all = cli::TargetFamilies(kInfo, sample);
    EXPECT_NE(Find(all, "korvander_run_start_time_seconds"), nullptr);
    EXPECT_NE(Find(all, "korvander_path_verdict"), nullptr);
    for (const stats::MetricFamily& m : stats::MetricFamilies()) {
        if (std::string_view(m.name) != "korvander_run_start_time_seconds") {
            EXPECT_EQ(Find(all, m.name), nullptr) << m.name;
        }
    }
}

}  // namespace
