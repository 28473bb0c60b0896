/*
 * Helpers for tests that run a command-line tool as a child process and judge what it printed or
 * served over HTTP. Spawn forks and execs, WaitExit polls until the child ends or its time is up,
 * and Run joins the two; Promtool and PrometheusServer build on them. Metrics text goes through
 * ParseSamples into a map from series to value, which OfTarget narrows to one target before
 * ExpectSamplesMatchSummary holds it against a JSON summary. Query and RangeSamples read the
 * server's answers through HttpGet, so wait for PrometheusServer::Ready first.
 */
#include "CliTestSupport.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "stats/Figures.h"

namespace cli_test {

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // A parse error marks the test failed but does not stop it; the caller still gets a value.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors << "\n" << text;
    return v;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives two lines, "a\n\nb" three.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::function<void()>& inChild) {
    // execv wants writable char pointers, so they point into this copy; it must not change once
    // they are taken.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        // Called after the redirection, so what it writes to stdout or stderr lands in the files,
        // and before exec, so process settings that survive exec reach the tool.
        if (inChild) {
            inChild();
        }
        execv(argv[0], argv.data());
        // Reached only if execv failed; 127 is the shell's status for a command not found. _exit
        // skips the exit handlers and stdio buffers the child inherited, which would otherwise run
        // and flush a second time.
        _exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop looks again every 5
    // ms.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps the child, which
            // would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
        const std::function<void()>& inChild, int timeoutMs) {
    const pid_t pid = Spawn(argv, out, err, inChild);
    // A failed fork must not go on: to waitpid, -1 means any child, and to kill it means every
    // process that may be signalled.
    return pid < 0 ? -1 : WaitExit(pid, timeoutMs);
}

namespace {

// libcurl may hand over a body in several pieces, hence the append. Returning anything but the
// number of bytes given would abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* to) {
    static_cast<std::string*>(to)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string UrlEncode(const std::string& text) {
    CURL* curl = curl_easy_init();
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    // Copied before curl_free, as the escaped text belongs to libcurl. Example: "a b" becomes
    // "a%20b".
    std::string out = escaped != nullptr ? escaped : "";
    curl_free(escaped);
    curl_easy_cleanup(curl);
    return out;
}

std::string HttpGet(const std::string& url, long* status, double* seconds) {
    std::string body;
    *status = 0;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const auto start = std::chrono::steady_clock::now();
    // An HTTP error such as 404 is still CURLE_OK and sets its status. A transfer cut off by the
    // timeout leaves the status 0, though the body may hold what had arrived.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    }
    if (seconds != nullptr) {
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    curl_easy_cleanup(curl);
    return body;
}

std::map<std::string, double> ParseSamples(const std::string& text, std::string* problem) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The value follows the series after one blank; a time stamp would follow it after
        // another. Label values hold no blank here.
        const size_t close = line.rfind('}');
        // Searching from the last brace skips the labels. For 'a{x="1"} 5' the series is
        // 'a{x="1"}' and the rest "5"; 'up 1' has no brace and is searched from its start.
        const size_t blank = line.find(' ', close == std::string::npos ? 0 : close);
        const std::string series = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        char* end = nullptr;
        const double value = std::strtod(rest.c_str(), &end);
        // The number must fill the whole rest: for "1 1700" strtod stops at the blank, so the line
        // is refused. strtod also takes the format's +Inf and NaN.
        if (rest.empty() || end == rest.c_str() || *end != '\0') {
            // Only the first bad line is kept, so the caller passes in an empty string.
            if (problem->empty()) {
                *problem = "not a sample of a series and a value alone: '" + line + "'";
            }
            continue;
        }
        samples[series] = value;
    }
    return samples;
}

std::map<std::string, double> OfTarget(const std::map<std::string, double>& samples,
                                       const std::string& target, const std::string& address,
                                       const std::string& family) {
    // The closing quotes are part of the match, so target "a" does not also take in target "ab".
    const std::string own =
        "target=\"" + target + "\",address=\"" + address + "\",family=\"" + family + "\"";
    std::map<std::string, double> of;
    for (const auto& [series, value] : samples) {
        const size_t brace = series.find('{');
        // Series with no labels, or whose first label is another, belong to no target and pass
        // unchanged; 7 is the length of "target=".
        if (brace == std::string::npos || series.compare(brace + 1, 7, "target=") != 0) {
            of[series] = value;
            continue;
        }
        if (series.compare(brace + 1, own.size(), own) != 0) {
            continue;
        }
        std::string rest = series.substr(brace + 1 + own.size());
        // What is left begins with the comma after the family label. ',reason="x"}' becomes
        // '{reason="x"}', while a lone "}" means no other labels and the bare name stays.
        rest = rest == "}" ? "" : "{" + rest.substr(1);
        of[series.substr(0, brace) + rest] = value;
    }
    return of;
}

int Promtool(const std::string& text, std::string* output) {
    TempDir dir;
    const std::string in = dir.path + "/metrics.prom", out = dir.path + "/promtool.out";
    std::ofstream(in) << text;
    // The path reaches the shell as $0, apart from the command text, so it needs no escaping. The
    // stream above was a temporary, closed at the end of its statement, so the text is complete on
    // disk. The shell gives 127 if promtool is not found.
    const int status = Run({"/bin/sh", "-c", "promtool check metrics < \"$0\"", in}, out, out);
    *output = ReadFile(out);
    return status;
}

void ExpectSamplesMatchSummary(const std::map<std::string, double>& all, const Json::Value& s) {
    const std::map<std::string, double> m =
        OfTarget(all, s["target"].asString(), s["address"].asString(), s["family"].asString());
    // A missing series fails the test and yields -1, so the remaining checks still run.
    const auto at = [&](const std::string& series) {
        const auto found = m.find(series);
        EXPECT_TRUE(found != m.end()) << "no series " << series;
        return found == m.end() ? -1.0 : found->second;
    };
    // Each figure of both faces: its series holds the summary's value, and is there only where
    // the summary has one.
    for (const stats::Figure& f : stats::Figures()) {
        if ((f.faces & stats::kMetrics) == 0 || (f.faces & stats::kJson) == 0) {
            continue;
        }
        // Walks a dotted name: "a.b" reads s["a"]["b"]. It works on a copy because looking up a
        // missing member of a non-const Json::Value adds it, as null.
        Json::Value value = s;
        std::istringstream parts(f.name);
        for (std::string part; std::getline(parts, part, '.');) {
            value = value[part];
        }
        std::string series = f.metric.family;
        if (f.metric.label != nullptr) {
            series += std::string("{") + f.metric.label + "=\"" + f.metric.value + "\"}";
        }
        // A figure the summary lacks must have no series at all; a series of value 0 would fail.
        if (value.isNull()) {
            EXPECT_EQ(m.count(series), 0u) << f.name;
        } else {
            EXPECT_EQ(at(series), value.asDouble()) << f.name;
        }
    }
    // The metrics' own: the compared payload in bytes, the round trips in buckets.
    EXPECT_EQ(at("korvander_payload_compared_bytes_total") * 8, s["bits_compared"].asDouble());
    const Json::Value& failures = s["failures"];
    // A mismatched reply has a round trip too: 2 ok and 2 mismatched must give a histogram count
    // of 4.
    const double replies = s["ok"].asDouble() + failures["mismatch"].asDouble();
    EXPECT_EQ(at("korvander_rtt_seconds_count"), replies);
    EXPECT_EQ(at("korvander_rtt_seconds_bucket{le=\"+Inf\"}"), replies);
    if (replies > 0) {
        // The summary's mean is the same sum in ms, rounded to what JSON keeps.
        EXPECT_NEAR(at("korvander_rtt_seconds_sum"), s["rtt_ms"]["avg"].asDouble() * replies / 1000,
                    1e-9 * replies + 1e-12);
        // The buckets hold the fastest reply first and all of them by the slowest's bound.
        bool minSeen = false, maxSeen = false;
        // Buckets are cumulative: each counts the replies of at most le seconds. With a minimum of
        // 2 ms and a maximum of 30 ms, le 0.001 must hold 0 and le 0.05 all replies, while le 0.01
        // lies between and is not compared. The 1e-9 slack absorbs rounding from ms to s.
        for (const auto& [series, value] : m) {
            // +Inf is left out because it holds every reply and would set both flags below by
            // itself.
            if (series.rfind("korvander_rtt_seconds_bucket{le=\"", 0) != 0 ||
                series.find("+Inf") != std::string::npos) {
                continue;
            }
            const double le = std::stod(series.substr(series.find('"') + 1));
            const double minS = s["rtt_ms"]["min"].asDouble() / 1000;
            const double maxS = s["rtt_ms"]["max"].asDouble() / 1000;
            if (le < minS - 1e-9) {
                EXPECT_EQ(value, 0) << series;
            }
            if (le >= maxS + 1e-9) {
                EXPECT_EQ(value, replies) << series;
            }
            minSeen |= value > 0;
            maxSeen |= value == replies;
        }
        EXPECT_TRUE(minSeen && maxSeen) << "the buckets did not count the replies";
    }
}

// A series that is gone afterwards counts as a decrease, and a new one is ignored. The first hit
// in the map's order is reported, an empty string if there is none.
std::string FirstDecrease(const std::map<std::string, double>& before,
                          const std::map<std::string, double>& after) {
    for (const auto& [series, value] : before) {
        const auto later = after.find(series);
        if (later == after.end() || later->second < value) {
            return series + " from " + std::to_string(value) + " to " +
                   (later == after.end() ? std::string("nothing") : std::to_string(later->second));
        }
    }
    return {};
}

namespace {

std::string MakeTempDir() {
    std::string dir = testing::TempDir() + "/metrics.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place. On failure the path is empty, and the
    // destructor then removes nothing.
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

}  // namespace

TempDir::TempDir() : path(MakeTempDir()) {}

TempDir::~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ignored;
    if (!path.empty()) {
        std::filesystem::remove_all(path, ignored);
    }
}

std::vector<std::string> TempDir::Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // The directory iterator promises no order, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace cli_test

namespace cli_test {

// Returns as soon as the server is started, without waiting for it to listen. `more` is written
// right after the targets line, so its items must be indented like the "  - job_name" entry to
// continue scrape_configs.
PrometheusServer::PrometheusServer(const std::string& dir, const std::vector<std::string>& targets,
                                   const std::string& more)
    : dir(dir) {
    std::string list;
    for (const std::string& t : targets) {
        list += (list.empty() ? "'" : ", '") + t + "'";
    }
    const std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: korvander\n"
                             "    static_configs:\n"
                             "      - targets: ["
                          << list << "]\n"
                          << more;
    pid = Spawn({kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir + "/data",
                 std::string("--web.listen-address=") + kPrometheusListen, "--log.level=warn"},
                dir + "/prometheus.out", dir + "/prometheus.log");
}

PrometheusServer::~PrometheusServer() {
    // After a failed fork pid is -1, which kill would take as every process.
    if (pid > 0) {
        kill(pid, SIGTERM);
        if (WaitExit(pid, 10000) < 0) {
            std::printf("Prometheus did not end on SIGTERM: killed\n");
        }
    }
}

bool PrometheusServer::Ready() const {
    // 300 tries with 100 ms between them make the 30 s. While nothing listens yet, the GET leaves
    // the status 0 and the loop goes on.
    for (int i = 0; i < 300; ++i) {
        long status = 0;
        HttpGet(std::string("http://") + kPrometheusListen + "/-/ready", &status);
        if (status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string PrometheusServer::Log() const {
    return ReadFile(dir + "/prometheus.log");
}

Json::Value Query(const std::string& query) {
    long status = 0;
    const std::string body = HttpGet(
        std::string("http://") + kPrometheusListen + "/api/v1/query?query=" + UrlEncode(query),
        &status);
    EXPECT_EQ(status, 200) << query << ": " << body;
    const Json::Value reply = ParseJson(body);
    EXPECT_EQ(reply["status"].asString(), "success") << query << ": " << body;
    // If the request or the parse failed, the expectations above have recorded it and this is a
    // null value, over which callers loop zero times.
    return reply["data"]["result"];
}

std::map<double, std::map<std::string, double>> RangeSamples(const std::string& query,
                                                             const std::string& label) {
    std::map<double, std::map<std::string, double>> samples;
    for (const Json::Value& series : Query(query)) {
        const std::string name = series["metric"].get(label, "").asString();
        // Only a range selector such as x[1m] yields "values"; an instant vector has "value"
        // instead and adds nothing here.
        for (const Json::Value& point : series["values"]) {
            // A point is a pair of time and value, the value being a string, hence stod. Series
            // that share the label's value share a key, so at equal times the later one replaces
            // the earlier.
            samples[point[0].asDouble()][name] = std::stod(point[1].asString());
        }
    }
    return samples;
}

}  // namespace cli_test
