/*
 * Gives the benchmark programs their measuring and reporting tools. Numbers come from three
 * sources: Google benchmark runs caught by a reporter of its own, whole child processes timed from
 * outside, and this process's entries under /proc. The figures are printed to standard output as
 * single lines. EnterPrivateLoopback changes the network namespace for what follows, so it has to
 * run before the sockets and child processes that are to use it.
 */
#include "BenchSupport.h"

#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace bench {

namespace {

// Drops decimals as the value grows: 123.4 prints as 123, 12.34 as 12.3 and 0.5 as 0.500.
std::string Format(double v) {
    char text[32];
    if (v >= 100) {
        std::snprintf(text, sizeof text, "%.0f", v);
    } else if (v >= 10) {
        std::snprintf(text, sizeof text, "%.1f", v);
    } else {
        std::snprintf(text, sizeof text, "%.3f", v);
    }
    return text;
}

// Prints as the console reporter does and also keeps each median in microseconds, whatever unit
// the benchmark reports in: 2500 ns is stored as 2.5, 1.5 ms as 1500. The key is the function name
// without arguments, so a later run under the same name replaces the earlier entry.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                // A failed run carries no usable time, so it is noted here and kept out of the
                // medians.
                errors[run.run_name.function_name] = run.error_message;
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                double us = run.GetAdjustedRealTime();
                switch (run.time_unit) {
                    case benchmark::kNanosecond:
                        us /= 1000;
                        break;
                    case benchmark::kMillisecond:
                        us *= 1000;
                        break;
                    case benchmark::kSecond:
                        us *= 1e6;
                        break;
                    // Microseconds need no conversion.
                    default:
                        break;
                }
                medians[run.run_name.function_name] = us;
                repetitions = static_cast<int>(run.repetitions);
            }
        }
    }

    std::map<std::string, double> medians;
    std::map<std::string, std::string> errors;
    int repetitions = 0;
};

}  // namespace

// The ratio is value over base, and lower is better where a target is set: 12 against 10 gives
// 1.2, which meets a target of 1.25. Without a target the result is true.
bool PrintFigure(const Figure& f) {
    const double ratio = f.base > 0 ? f.value / f.base : 0;
    // A base of 0 makes the ratio 0, which would pass any target; the extra test counts it as
    // missed.
    const bool met = f.target <= 0 || (f.base > 0 && ratio <= f.target);
    std::ostringstream line;
    line << "FIGURE " << f.name << ": " << Format(f.value) << ' ' << f.unit << " | baseline "
         << f.baseline << ": " << Format(f.base) << ' ' << f.unit << " | ratio " << Format(ratio);
    if (f.target > 0) {
        line << " | target <= " << Format(f.target) << ": " << (met ? "met" : "MISSED");
    } else {
        line << " | no target";
    }
    if (!f.note.empty()) {
        line << " (" << f.note << ')';
    }
    std::cout << line.str() << std::endl;
    return met;
}

void PrintUnmeasured(const std::string& name, const std::string& reason) {
    std::cout << "FIGURE " << name << ": NOT MEASURED (" << reason << ')' << std::endl;
}

void PrintMachine() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                // Skips the colon and the space after it. The min keeps substr from throwing when
                // the line ends at the colon.
                model = line.substr(std::min(colon + 2, line.size()));
            }
            break;
        }
    }
    std::cout << "machine: nproc " << sysconf(_SC_NPROCESSORS_ONLN) << ", " << model << std::endl;
}

// Matches the field name together with its colon at the start of a line, so a longer name with the
// same beginning is not taken. strtol skips the padding and stops before the unit: "VmRSS:   1234
// kB" gives 1234.
long StatusKb(const char* field, pid_t pid) {
    const std::string path =
        pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
    std::ifstream status(path);
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

int CountOpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out the "." and ".." entries; the others are descriptor numbers.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory stream itself
}

// unshare moves just the calling thread, and threads and children started later inherit the new
// namespace, so call this before starting any. A failure after unshare leaves the caller in the
// new namespace.
bool EnterPrivateLoopback(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root to create a network namespace";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting the two new ones keeps the rest.
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    // Saved because close may overwrite errno before the message is built.
    const int err = errno;
    close(fd);
    if (!up) {
        *why = std::string("bringing lo up: ") + std::strerror(err);
        return false;
    }
    // Per namespace: the host's setting stays as it is.
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    range << "0 2147483647\n";
    // The text is buffered, so a refusal by the kernel may show up only when close flushes it; the
    // stream is tested after that.
    range.close();
    if (!range) {
        *why = "could not allow ICMP datagram sockets in the namespace";
        return false;
    }
    return true;
}

// Sorts its own copy. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. An empty list
// gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Medians exist only from two repetitions up; if none was reported, the map is empty and *used is
// 0.
std::map<std::string, double> RunBenchmarks(int argc, char** argv, int repetitions, int* used) {
    std::vector<std::string> storage = {
        argv[0],
        "--benchmark_repetitions=" + std::to_string(repetitions),
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true",
    };
    // The caller's flags go last so that they win over the defaults above.
    for (int i = 1; i < argc; ++i) {
        storage.emplace_back(argv[i]);
    }
    std::vector<char*> args;
    for (std::string& s : storage) {
        // These pointers reach into storage, which must not grow from here on: a reallocation
        // would leave them dangling.
        args.push_back(s.data());
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The reporter may end on a terminal reset code without a line break.
    std::cout << std::endl;
    for (const auto& [name, message] : reporter.errors) {
        std::cout << "benchmark " << name << " failed: " << message << std::endl;
    }
    *used = reporter.repetitions;
    return reporter.medians;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// timeout(1) waits for its child, so its own resource use includes the measured program's.
ProcessRun RunProcess(const std::vector<std::string>& argv, int limitSeconds) {
    ProcessRun t;
    // A writable array, since mkstemp replaces the X's with the name it chose.
    char path[] = "/tmp/korvander-bench-run.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return t;
    }
    // At the limit timeout(1) kills the program and exits with 124, so ok stays false.
    std::vector<std::string> words{"timeout", std::to_string(limitSeconds)};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& w : words) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the exit handlers and stream buffers copied
        // from the parent, which would otherwise be run or flushed twice.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid > 0) {
        // Waits for this child alone and collects its resource use in the same call.
        wait4(pid, &status, 0, &usage);
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    // timeout(1) itself is small and idle; what it waited for is in RUSAGE_CHILDREN of it,
    // which wait4 reports as the child's total.
    t.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    t.maxRssKb = usage.ru_maxrss;
    // Opened anew by name to read from the start: the child shared fd's file offset and moved it
    // to the end of its output.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    t.output = s.str();
    std::remove(path);
    // The exit status means something only after a normal exit, so WIFEXITED is tested first;
    // death by a signal counts as failure.
    t.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

}  // namespace bench
