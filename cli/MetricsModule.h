#pragma once

// What the metrics take from prometheus-cpp (the text format) and civetweb (the HTTP endpoint).
// It is a module of its own, loaded by a run that asks for metrics: every other start of the
// tool maps neither library, which took a fifth of a one-probe run.
#include <netinet/in.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <string>
#include <vector>

namespace cli {

class MetricsModule {
  public:
    virtual ~MetricsModule() = default;
    // The exposition text of `families`, without time stamps.
    virtual std::string Text(const std::vector<prometheus::MetricFamily>& families) const = 0;
    // Serves what `page` returns to GET and HEAD /metrics on `port` ("ADDR:PORT"), nothing
    // else; a connection to `wake` ends the listener's wait when it stops. false with *why.
    virtual bool Serve(const std::string& port, const sockaddr_in& wake,
                       std::function<std::string()> page, std::string* why) = 0;
    // Stops serving, once the requests in progress are answered; nothing when not serving.
    virtual void Stop() = 0;
};

// The module's one entry: a new instance, the caller's to delete.
using NewMetricsModuleFn = MetricsModule* (*)();
constexpr const char* kNewMetricsModule = "korvander_cli_new_metrics_module";
constexpr const char* kMetricsModuleFile = "korvander-cli-metrics.so";

}  // namespace cli
