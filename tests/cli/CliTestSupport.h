#pragma once

// What the tool's process tests share: files and JSON read back, the tool as a child process,
// HTTP GETs, the exposition text read back, promtool's verdict, and the metrics held against the
// tool's JSON summary.
#include <json/value.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli_test {

std::string ReadFile(const std::string& path);
Json::Value ParseJson(const std::string& text);
std::vector<std::string> Lines(const std::string& text);

// Starts argv[0] with stdout and stderr in files; inChild runs in the child before exec.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            const std::function<void()>& inChild = nullptr);
// Its exit status once it ended, -1 if it was killed or did not end within timeoutMs (then it
// is killed).
int WaitExit(pid_t pid, int timeoutMs);
// Spawn and WaitExit.
int Run(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
        const std::function<void()>& inChild = nullptr, int timeoutMs = 60000);

// For a URL's query.
std::string UrlEncode(const std::string& text);

// The body of a GET; *status 0 when nothing answered.
std::string HttpGet(const std::string& url, long* status, double* seconds = nullptr);

// Samples of the text exposition format by series ("name{labels}" as written); a line with a
// time stamp, or one that does not parse, is named in *problem.
std::map<std::string, double> ParseSamples(const std::string& text, std::string* problem);

// One target's series of ParseSamples' map, with the labels every series of a target starts
// with (target, address, family, as its --json summary gives them) left out, and the series of
// no target (the host's); series that start with those labels but not these values are not in it.
std::map<std::string, double> OfTarget(const std::map<std::string, double>& samples,
                                       const std::string& target, const std::string& address,
                                       const std::string& family);

// `promtool check metrics` on the text: its exit status, its output in *output.
int Promtool(const std::string& text, std::string* output);

// Every counter and the histogram against the tool's --json summary (a target's), by gtest
// expectations: the series of that summary's target.
void ExpectSamplesMatchSummary(const std::map<std::string, double>& samples,
                               const Json::Value& summary);

constexpr const char* kPrometheusListen = "127.0.0.1:9090";
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// A Prometheus server of the test's own in `dir`, on kPrometheusListen, scraping each of
// `targets` (ADDR:PORT) every second at /metrics, and `more` scrape configurations (YAML list
// items) besides; stopped by SIGTERM when it goes.
class PrometheusServer {
  public:
    PrometheusServer(const std::string& dir, const std::vector<std::string>& targets,
                     const std::string& more = "");
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;
    // Whether it answers /-/ready within 30 s.
    bool Ready() const;
    std::string Log() const;

  private:
    const std::string dir;
    pid_t pid = -1;
};

// What the server answers to an instant query (its "result"), by gtest expectations.
Json::Value Query(const std::string& query);

// Every stored sample of a range vector: time -> the series' `label` -> value.
std::map<double, std::map<std::string, double>> RangeSamples(const std::string& query,
                                                             const std::string& label);

// The series whose value went down from one scrape to the next, if any.
std::string FirstDecrease(const std::map<std::string, double>& before,
                          const std::map<std::string, double>& after);

// A folder of the test's own, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string path;
    // The names in the folder, sorted.
    std::vector<std::string> Names() const;
};

}  // namespace cli_test
