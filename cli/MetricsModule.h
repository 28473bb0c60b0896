#pragma once

// What the metrics take from prometheus-cpp (the text format) and libmicrohttpd (the HTTP
// endpoint). It is a module of its own, loaded by a run that asks for metrics: every other start
// of the tool maps neither library, which took a fifth of a one-probe run.
#include <prometheus/metric_family.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli {

// Descriptors the server needs besides its connections: the listening socket, its event loop
// and that loop's wake-up.
constexpr unsigned kServerDescriptors = 3;
// Left free beside the server's connections for what the run opens while it goes on (a metrics
// file's rewrite, files reopened on SIGHUP): accepting never meets the descriptor limit.
constexpr unsigned kSpareDescriptors = 4;
// What a run that serves metrics needs of the descriptor limit at the least: room for two
// connections besides.
constexpr unsigned kServingDescriptors = kServerDescriptors + kSpareDescriptors + 2 * 2;

// An answer of the server's own making: its status, body and content type.
struct HttpAnswer {
    unsigned status = 200;
    std::string body;
    std::string type = "text/plain; charset=utf-8";
};

// What the server serves to GET and HEAD: /metrics, the landing page at /, and /probe with its
// query's arguments. The probe may take seconds: it runs on a thread of its own while the
// server goes on serving; empty functions are not served (404).
struct HttpPages {
    std::function<std::string()> metrics;
    std::function<std::string()> landing;  // HTML
    std::function<HttpAnswer(const std::map<std::string, std::string>& query)> probe;
};

class MetricsModule {
  public:
    virtual ~MetricsModule() = default;
    // The exposition text of `families`, without time stamps.
    virtual std::string Text(const std::vector<prometheus::MetricFamily>& families) const = 0;
    // Serves `pages` on `listener`, a bound and listening TCP socket that is the module's from
    // now on, nothing else. false with *why.
    virtual bool Serve(int listener, HttpPages pages, std::string* why) = 0;
    // Stops serving and closes every connection; nothing when not serving.
    virtual void Stop() = 0;
};

// The module's one entry: a new instance, the caller's to delete.
using NewMetricsModuleFn = MetricsModule* (*)();
constexpr const char* kNewMetricsModule = "korvander_cli_new_metrics_module";
constexpr const char* kMetricsModuleFile = "korvander-cli-metrics.so";

}  // namespace cli
