// korvander-cli's metrics as a process, inside a network namespace with only loopback (made by
// tests/support/in-netns.sh): scraped while it runs and read back from its file, held against its
// JSON summary and promtool; the file only ever replaced whole; bad addresses and folders refused
// before anything is written. And SIGHUP without files to reopen, as before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"

namespace {

using namespace cli_test;

// Used both as the tool's argument and in the scrape URL, so the two cannot drift apart.
constexpr const char* kListen = "127.0.0.1:9474";

bool Whole(const std::string& text, std::string* why) {
    const auto samples = ParseSamples(text, why);
    if (!why->empty()) {
        return false;
    }
    // The first family and the last, and the end of the last line.
    const auto of = OfTarget(samples, "127.0.0.1", "127.0.0.1", "ipv4");
    if (of.count("korvander_corrupt_replies_total") == 0 || text.empty() || text.back() != '\n' ||
        text.rfind("# HELP korvander_info ", 0) != 0) {
        *why = "a part of the metrics: " + text;
        return false;
    }
    return true;
}

TEST(CliMetrics, TheFileAndTheEndpointAreTheSummary) {
    TempDir dir, outputs;  // the metrics file alone in its folder
    const std::string file = dir.path + "/korvander.prom";
    const std::string out = outputs.path + "/out", err = outputs.path + "/err";
    // Everything done to the file's name: written in place would show as IN_MODIFY.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before the tool starts, so its first writing of the file is seen too.
    // Events wait in the queue and are read after the run.
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
              0);

    const pid_t pid = Spawn({KORVANDER_CLI_EXE, "--json", "-c", "4000", "-i", "1", "-Q", "1",
                             "--metrics-file", file, "--metrics-listen", kListen, "127.0.0.1"},
                            out, err);
    ASSERT_GT(pid, 0);
    std::map<std::string, double> last;
    std::string lastScrape;
    int scrapes = 0, reads = 0;
    // -2 means still running; it cannot be confused with an exit status (0 to 255) or with the -1
    // used for a death by signal.
    int status = -2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status == -2 && std::chrono::steady_clock::now() < end) {
        long http = 0;
        const std::string text = HttpGet(std::string("http://") + kListen + "/metrics", &http);
        // Before the endpoint is up and after the tool has gone the request fails with 0, which is
        // expected and simply not counted as a scrape.
        if (http == 200) {
            std::string why;
            ASSERT_TRUE(Whole(text, &why)) << "scrape " << scrapes << ": " << why;
            const auto samples = ParseSamples(text, &why);
            // Nothing may go down from one scrape to the next; on the first round `last` is empty
            // and the check passes.
            ASSERT_EQ(FirstDecrease(last, samples), "") << "scrape " << scrapes;
            last = samples;
            lastScrape = text;
            ++scrapes;
        }
        // The file between scrapes, as fast as it can be read.
        // Once there, it is always there: replaced, never removed first.
        for (int i = 0; i < 200 && (reads > 0 || access(file.c_str(), F_OK) == 0); ++i) {
            const std::string text = ReadFile(file);
            std::string why;
            ASSERT_TRUE(Whole(text, &why)) << "read " << reads << ": " << why;
            ++reads;
        }
        int exited = 0;
        // This call reaps the child, so its status has to be kept here; it cannot be asked for
        // again.
        if (waitpid(pid, &exited, WNOHANG) == pid) {
            status = WIFEXITED(exited) ? WEXITSTATUS(exited) : -1;
        }
    }
    // Only a run that outlived the 60 s gets here. It is killed, status becomes -1, and the
    // assertion below fails with the tool's error output.
    if (status == -2) {
        kill(pid, SIGKILL);
        status = WaitExit(pid, 5000);
    }
    ASSERT_EQ(status, 0) << ReadFile(err);
    EXPECT_GE(scrapes, 5) << "the run was scraped too seldom to tell";

    const Json::Value summary = ParseJson(ReadFile(out));
    ASSERT_EQ(summary["tries"].asUInt64(), 4000u);
    const std::string text = ReadFile(file);
    std::string why;
    const auto samples = ParseSamples(text, &why);
    ASSERT_EQ(why, "");
    // The child has ended by now, so the file holds its last writing and must agree with the
    // summary exactly, not just roughly as a scrape during the run would.
    ExpectSamplesMatchSummary(samples, summary);
    ASSERT_EQ(FirstDecrease(last, samples), "") << "the file's last against the last scrape";
    for (const std::string& t : {text, lastScrape}) {
        std::string lint;
        EXPECT_EQ(Promtool(t, &lint), 0) << lint << t;
    }

    // Only ever renamed into place: the first writing, one a second, the last.
    int replaced = 0;
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char events[64 * 1024];
    // The descriptor does not block, so read fails once the queue is empty and that ends the loop.
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // Events carry the name they happened to, so writes to a temporary file under another
            // name are passed over and only the final name is judged.
            if (e->len > 0 && std::string(e->name) == "korvander.prom") {
                EXPECT_EQ(e->mask & (IN_MODIFY | IN_CLOSE_WRITE), 0u) << "written in place";
                replaced += (e->mask & IN_MOVED_TO) != 0 ? 1 : 0;
            }
            // Records differ in length: len covers the name with its padding, so the next one
            // starts right after both.
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    EXPECT_GE(replaced, 4);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"korvander.prom"}) << "a temporary file left";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Read permission for group and others: 0644 passes, while 0600, the mode mkstemp gives a
    // file, would leave 0.
    EXPECT_EQ(st.st_mode & 0044, 0044u) << "the textfile collector runs as another user";
}

// A socket of the test's own listening on the port, for the "taken" case.
int Listen(uint16_t port) {
    // Close-on-exec keeps the tool from inheriting this socket; the port is held by the test
    // process alone.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// In the tool's child: the folder read-only in a mount namespace of its own, even for root.
void ReadOnly(const std::string& folder) {
    // The order matters. The new namespace comes first, then private propagation so that no mount
    // spreads back to the host; the folder is bound onto itself to become a mount point, and only
    // a remount can then make that bind read-only.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // 125 is not the status 2 the test expects, so a failed setup shows as a failure and not
        // as a refusal by the tool.
        _exit(125);
    }
}

TEST(CliMetrics, BadInputIsAUsageErrorAndWritesNothing) {
    TempDir dir, outputs;
    const std::string out = outputs.path + "/out", err = outputs.path + "/err";
    const std::string file = dir.path + "/m.prom";
    ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0755), 0);
    const int taken = Listen(9475);
    ASSERT_GE(taken, 0);
    // The tool copied where its metrics module is not.
    TempDir alone;
    const std::string lonely = alone.path + "/korvander-cli";
    std::filesystem::copy_file(KORVANDER_CLI_EXE, lonely);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        bool readOnly = false;
        std::string exe = KORVANDER_CLI_EXE;
    };
    const Case cases[] = {
        {"a taken port",
         {"--metrics-listen", "127.0.0.1:9475", "--metrics-file", file},
         "cannot listen on --metrics-listen 127.0.0.1:9475: Address already in use"},
        {"an address not of this host",
         {"--metrics-listen", "192.0.2.1:9474", "--metrics-file", file},
         "cannot listen on --metrics-listen 192.0.2.1:9474: Cannot assign requested address"},
        {"a read-only folder", {"--metrics-file", file}, "cannot write --metrics-file", true},
        {"a folder that is not there",
         {"--metrics-file", dir.path + "/none/m.prom"},
         "cannot write --metrics-file"},
        {"a folder in the file's place",
         {"--metrics-file", dir.path + "/folder"},
         "cannot write --metrics-file '" + dir.path + "/folder': not a regular file"},
        {"no port", {"--metrics-listen", "127.0.0.1"}, "invalid value '127.0.0.1'"},
        {"port 0", {"--metrics-listen", "127.0.0.1:0"}, "invalid value"},
        {"port 65536", {"--metrics-listen", "127.0.0.1:65536"}, "invalid value"},
        {"a name", {"--metrics-listen", "localhost:9474"}, "invalid value"},
        {"IPv6 without brackets", {"--metrics-listen", "::1:9474"}, "invalid value"},
        {"IPv4 in brackets", {"--metrics-listen", "[127.0.0.1]:9474"}, "invalid value"},
        {"an unclosed bracket", {"--metrics-listen", "[::1:9474"}, "invalid value"},
        {"an IPv6 address not of this host",
         {"--metrics-listen", "[2001:db8::1]:9474"},
         "cannot listen on --metrics-listen [2001:db8::1]:9474: Cannot assign requested address"},
        // Where the kernel lets a TCP socket bind, yet no client can ever connect.
        {"the broadcast address",
         {"--metrics-listen", "255.255.255.255:9474", "--metrics-file", file},
         "cannot listen on --metrics-listen 255.255.255.255:9474: a broadcast address"},
        {"a multicast address",
         {"--metrics-listen", "224.0.0.1:9474"},
         "cannot listen on --metrics-listen 224.0.0.1:9474: a multicast address"},
        {"an IPv6 multicast address",
         {"--metrics-listen", "[ff02::1]:9474"},
         "cannot listen on --metrics-listen [ff02::1]:9474: a multicast address"},
        {"no file name", {"--metrics-file="}, "invalid value"},
        {"no metrics module",
         {"--metrics-listen", "127.0.0.1:9474", "--metrics-file", file},
         "cannot load the metrics module korvander-cli-metrics.so: ",
         false,
         lonely},
    };
    const std::vector<std::string> before = dir.Names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{c.exe, "-c", "3", "-i", "0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("127.0.0.1");
        const std::string folder = dir.path;
        const int status = cli_test::Run(
            argv, out, err,
            c.readOnly ? std::function<void()>([folder] { ReadOnly(folder); }) : nullptr);
        const std::string error = ReadFile(err);
        EXPECT_EQ(status, 2) << error;
        EXPECT_NE(error.find("korvander-cli: " + c.message), std::string::npos) << error;
        EXPECT_EQ(ReadFile(out), "") << "the run went on";
        EXPECT_EQ(dir.Names(), before) << "something was written";
    }
    close(taken);
}

// A network's own broadcast address, which the kernel lets a TCP socket bind as it does
// 255.255.255.255: on an interface of the test's namespace, beside its host address as the
// control.
TEST(CliMetrics, ANetworksBroadcastAddressIsRefused) {
    if (std::getenv("KORVANDER_TEST_NETNS_HOSTS") == nullptr) {
        GTEST_SKIP() << "needs the namespace of tests/support/in-netns.sh for an interface";
    }
    ASSERT_EQ(std::system("ip link add korvb0 type veth peer name korvb1 && "
                          "ip link set korvb0 up && ip link set korvb1 up && "
                          "ip addr add 192.0.2.1/24 broadcast 192.0.2.255 dev korvb0"),
              0);
    TempDir dir;
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    EXPECT_EQ(cli_test::Run({KORVANDER_CLI_EXE, "-c", "1", "--metrics-listen", "192.0.2.255:9474",
                             "127.0.0.1"},
                            out, err),
              2);
    EXPECT_NE(ReadFile(err).find("korvander-cli: cannot listen on --metrics-listen "
                                 "192.0.2.255:9474: a broadcast address"),
              std::string::npos)
        << ReadFile(err);
    EXPECT_EQ(cli_test::Run(
                  {KORVANDER_CLI_EXE, "-c", "1", "--metrics-listen", "192.0.2.1:9474", "127.0.0.1"},
                  out, err),
              0)
        << ReadFile(err);
    std::system("ip link del korvb0");
}

}  // namespace

// With no file to reopen, SIGHUP keeps its meaning: a terminal that hangs up ends the run.
TEST(CliHangup, WithoutFilesAHangupEndsTheRun) {
    TempDir dir;
    const pid_t pid = Spawn({KORVANDER_CLI_EXE, "-c", "0", "-i", "10", "127.0.0.1"},
                            dir.path + "/out", dir.path + "/err");
    ASSERT_GT(pid, 0);
    // Gives the child time to get through fork, exec and startup, so that the signal meets the
    // running tool.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    int status = 0;
    // Waits up to 5 s, 500 rounds of 10 ms, and reaps the child as soon as it has ended.
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Signal 0 only asks whether the process exists. A child reaped above is gone and the call
    // fails; one still running is killed and reaped before the test fails.
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the run went on after SIGHUP";
    }
    // Death by the signal itself is required; a tool that caught SIGHUP and exited normally would
    // not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
}

// korvander_info tells what was probed and through which socket, one in flight or many.
TEST(CliMetrics, TheInfoNamesTheFamilyAndTheSocket) {
    TempDir dir;
    const std::string file = dir.path + "/m.prom";
    for (const char* host : {"127.0.0.1", "::1"}) {
        for (const char* socket : {"dgram", "raw"}) {
            for (const char* window : {"1", "8"}) {
                SCOPED_TRACE(std::string(host) + " " + socket + " -w " + window);
                ASSERT_EQ(cli_test::Run({KORVANDER_CLI_EXE, "-q", "-c", "5", "-i", "0", "-w",
                                         window, "--socket", socket, "--metrics-file", file, host},
                                        dir.path + "/out", dir.path + "/err"),
                          0)
                    << ReadFile(dir.path + "/err");
                std::string why;
                const auto samples = ParseSamples(ReadFile(file), &why);
                const std::string info =
                    std::string("korvander_info{target=\"") + host + "\",address=\"" + host +
                    "\",family=\"" + (std::string(host) == "::1" ? "ipv6" : "ipv4") +
                    "\",socket=\"" + socket + "\",version=\"" + KORVANDER_VERSION + "\"}";
                EXPECT_EQ(samples.count(info), 1u) << ReadFile(file);
                const std::string family = std::string(host) == "::1" ? "ipv6" : "ipv4";
                EXPECT_EQ(OfTarget(samples, host, host, family)
                              .at("korvander_probes_total{result=\"ok\"}"),
                          5);
            }
        }
    }
}
