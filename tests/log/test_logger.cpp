// The logger: what reaches the file and the sink, and opening and closing of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "support/LogCapture.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("korvander.log").toStdString();
        log = CLog::Instance();
        CaptureLog(&sink);
    }
    void TearDown() override {
        log->SetFile("");
        CLog::Destroy();
    }

    QTemporaryDir dir;
    std::string path;
    CLog* log = nullptr;
    std::vector<std::string> sink;
};

TEST_F(LoggerTest, MessagesReachFileAndSinkExactlyAsFormatted) {
    ASSERT_EQ(log->SetFile(path), 0);
    log->Print("A");
    log->Print("%s", "B");
    log->Print("%d error(s) in %u tries\n", 3, 7u);
    log->SetFile("");
    EXPECT_EQ(ReadFile(path), "AB3 error(s) in 7 tries\n");
    EXPECT_EQ(sink, (std::vector<std::string>{"A", "B", "3 error(s) in 7 tries\n"}));
}

TEST_F(LoggerTest, ReopeningTheSamePathAppends) {
    ASSERT_EQ(log->SetFile(path), 0);
    log->Print("first\n");
    ASSERT_EQ(log->SetFile(path), 0);
    log->Print("second\n");
    log->SetFile("");
    EXPECT_EQ(ReadFile(path), "first\nsecond\n");
}

TEST_F(LoggerTest, EmptyPathClosesTheFileButTheSinkStillHears) {
    ASSERT_EQ(log->SetFile(path), 0);
    log->Print("kept\n");
    EXPECT_EQ(log->SetFile(""), -1);
    EXPECT_FALSE(log->IsFileOpen());
    EXPECT_EQ(log->GetFileName(), "");
    log->Print("nowhere\n");
    EXPECT_EQ(ReadFile(path), "kept\n");
    EXPECT_EQ(sink.back(), "nowhere\n");
}

TEST_F(LoggerTest, UnopenablePathLeavesFileLoggingOff) {
    const std::string missing = dir.filePath("no/such/folder/x.log").toStdString();
    ASSERT_EQ(log->SetFile(path), 0);
    EXPECT_EQ(log->SetFile(missing), -1);
    EXPECT_EQ(log->GetFileName(), "");
    EXPECT_FALSE(log->IsFileOpen());
}

TEST_F(LoggerTest, WithoutFileOrSinkPrintIsHarmless) {
    log->SetCallback(nullptr, nullptr);
    log->Print("Application started\n");
    EXPECT_TRUE(sink.empty());
    EXPECT_FALSE(log->IsFileOpen());
}

TEST_F(LoggerTest, FlushPutsEachMessageOnDiskAtOnce) {
    ASSERT_EQ(log->SetFile(path), 0);
    log->SetFlush(true);
    log->Print("on disk\n");
    EXPECT_EQ(ReadFile(path), "on disk\n");
}

// What waits in memory is what a crash may lose: whole messages, never more than 4 KiB of them.
TEST_F(LoggerTest, MessagesWaitInMemoryUpTo4KiBAndGoOutWhole) {
    ASSERT_EQ(log->SetFile(path), 0);
    const std::string line = std::string(99, 'w') + "\n";
    for (int i = 0; i < 40; ++i) {
        log->Print("%s", line.c_str());
    }
    EXPECT_EQ(ReadFile(path), "") << "4000 bytes wait";
    log->Print("%s", line.c_str());  // 4100 bytes would not fit: the first 40 go out
    EXPECT_EQ(ReadFile(path).size(), 40 * line.size());
    log->Flush();
    EXPECT_EQ(ReadFile(path).size(), 41 * line.size());
    // A message reaches the sink at once, waiting or not.
    EXPECT_EQ(sink.size(), 41u);
}

TEST_F(LoggerTest, OverlongMessageIsCutWithoutATerminatorInTheFile) {
    ASSERT_EQ(log->SetFile(path), 0);
    const std::string longText(5000, 'x');
    log->Print("%s", longText.c_str());
    log->SetFile("");
    const std::string written = ReadFile(path);
    EXPECT_EQ(written, std::string(2045, 'x'));
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0], written);
}

TEST_F(LoggerTest, ConcurrentWritersKeepEveryMessageWhole) {
    ASSERT_EQ(log->SetFile(path), 0);
    log->SetCallback(nullptr, nullptr);
    constexpr int kThreads = 4;
    constexpr int kMessages = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kMessages; ++i) {
                log->Print("thread %d message %05d\n", t, i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    log->SetFile("");
    std::istringstream in(ReadFile(path));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d message %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "messages of one thread keep their order";
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kMessages);
}

// ---- What is under the log name ------------------------------------------------------------

struct NotAFileCase {
    const char* name;
    std::function<bool(const std::string& path)> make;
    const char* reason;
};

TEST_F(LoggerTest, OnlyARegularFileIsOpened) {
    int reader = -1;
    const NotAFileCase cases[] = {
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; },
         "Is a directory"},
        {"FIFO without a reader", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; },
         "Not a regular file"},
        // The case that hung the program: a reader that never reads, so the pipe fills.
        {"FIFO with a reader",
         [&](const std::string& p) {
             if (mkfifo(p.c_str(), 0644) != 0) {
                 return false;
             }
             reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
             return reader >= 0;
         },
         "Not a regular file"},
        {"link to a device",
         [](const std::string& p) { return symlink("/dev/null", p.c_str()) == 0; },
         "Not a regular file"},
    };
    for (const NotAFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        ASSERT_TRUE(c.make(path));
        EXPECT_EQ(log->SetFile(path), -1);
        EXPECT_EQ(log->GetLastError(), c.reason);
        EXPECT_EQ(log->GetFileName(), "");
        EXPECT_FALSE(log->IsFileOpen());
        // Far more than a pipe holds: nothing blocks, the sink hears every message.
        sink.clear();
        for (int i = 0; i < 2000; ++i) {
            log->Print("%s\n", std::string(100, 'x').c_str());
        }
        EXPECT_EQ(sink.size(), 2000u);
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "something was written into the FIFO";
            close(reader);
            reader = -1;
        }
        rmdir(path.c_str());
    }
}

TEST_F(LoggerTest, RotationLeavesAFolderPutUnderTheLogNameAlone) {
    log->SetMaxFileSize(100);
    ASSERT_EQ(log->SetFile(path), 0);
    log->Print("first\n");
    // The file is replaced by a folder while open; the next rotation must not rename it.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    const std::string inside = path + "/kept";
    { std::ofstream(inside) << "x"; }
    sink.clear();
    for (int i = 0; i < 5; ++i) {
        log->Print("%s\n", std::string(60, 'a').c_str());
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadFile(inside), "x");
    EXPECT_NE(stat((path + ".1").c_str(), &st) == 0 && S_ISDIR(st.st_mode), true);
    EXPECT_FALSE(log->IsFileOpen());
    EXPECT_EQ(log->GetLastError(), "Is a directory");
    // One line says so; the messages themselves still reach the sink.
    const std::string stopped = "File logging to \"" + path + "\" stopped: Is a directory\n";
    EXPECT_EQ(std::count(sink.begin(), sink.end(), stopped), 1);
    EXPECT_EQ(sink.size(), 6u);
}

// ---- A full disk ----------------------------------------------------------------------------

// The file size limit makes a write fail part way, as a full disk does.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = bytes;
        set = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previousHandler);
    }
    bool Set() const { return set; }

  private:
    rlimit old{};
    void (*previousHandler)(int) = nullptr;
    bool set = false;
};

TEST_F(LoggerTest, AFailedWriteStopsFileLoggingWithOneLineAndRotationResumesIt) {
    const std::string line = std::string(49, 'm') + "\n";  // 50 bytes
    const std::string stopped = "File logging to \"" + path + "\" stopped: File too large\n";
    log->SetMaxFileSize(1000);
    ASSERT_EQ(log->SetFile(path), 0);
    {
        FileSizeLimit limit(500);
        ASSERT_TRUE(limit.Set());
        for (int i = 0; i < 10; ++i) {
            log->Print("%s", line.c_str());
        }
        log->Flush();
        EXPECT_TRUE(log->IsFileOpen());
        EXPECT_EQ(std::count(sink.begin(), sink.end(), stopped), 0);
        // The disk is full: one line says so, however many messages follow.
        for (int i = 0; i < 5; ++i) {
            log->Print("lost %d\n", i);
            log->Flush();
        }
        EXPECT_EQ(std::count(sink.begin(), sink.end(), stopped), 1);
        EXPECT_FALSE(log->IsFileOpen());
        EXPECT_EQ(log->GetLastError(), "File too large");
        EXPECT_EQ(log->GetFileName(), path);
        // Once a rotation is due (the file would have passed the limit), it is tried; rotating
        // frees the disk here, so logging goes on in a new file.
        for (int i = 0; i < 10 && !log->IsFileOpen(); ++i) {
            log->Print("%s", line.c_str());
        }
        ASSERT_TRUE(log->IsFileOpen());
        log->Print("after\n");
    }
    log->Flush();
    EXPECT_EQ(ReadFile(path + ".1"), [&] {
        std::string ten;
        for (int i = 0; i < 10; ++i) {
            ten += line;
        }
        return ten;
    }());
    // The message at which it resumed is the new file's first.
    EXPECT_EQ(ReadFile(path), line + "after\n");
    EXPECT_EQ(std::count(sink.begin(), sink.end(), stopped), 1);
}

TEST_F(LoggerTest, AfterAFailedWriteSettingTheFileAgainResumes) {
    ASSERT_EQ(log->SetFile(path), 0);
    {
        FileSizeLimit limit(10);
        ASSERT_TRUE(limit.Set());
        log->Print("more than ten bytes\n");
        log->Flush();
        EXPECT_FALSE(log->IsFileOpen());
        // No size limit: nothing is tried until the setting is applied again.
        log->Print("%s\n", std::string(1000, 'z').c_str());
        EXPECT_FALSE(log->IsFileOpen());
    }
    ASSERT_EQ(log->SetFile(path), 0);
    EXPECT_TRUE(log->IsFileOpen());
    EXPECT_EQ(log->GetLastError(), "");
    log->Print("again\n");
    log->SetFile("");
    // The write cut short left the first ten bytes.
    EXPECT_EQ(ReadFile(path), "more than again\n");
}

// ---- Several programs on one file -----------------------------------------------------------

// A line that tells its writer and number and whose length varies, so a broken or merged line
// cannot pass for a whole one.
std::string SharedLine(int writer, int n) {
    return "writer " + std::to_string(writer) + " line " + std::to_string(n) + " " +
           std::string(static_cast<size_t>(n % 23), static_cast<char>('a' + writer)) + "\n";
}

struct SharedCase {
    const char* name;
    uint32_t maxFileSize;
};

class SharedLogFile : public LoggerTest, public ::testing::WithParamInterface<SharedCase> {};

INSTANTIATE_TEST_SUITE_P(Limits, SharedLogFile,
                         ::testing::Values(SharedCase{"NoLimit", 0},
                                           SharedCase{"OneMegabyte", 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SharedLogFile, FourWritersKeepEveryLineWhole) {
    constexpr int kWriters = 4;
    constexpr int kLines = 50000;
    const uint32_t limit = GetParam().maxFileSize;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CLog* own = CLog::Instance();
            own->SetCallback(nullptr, nullptr);
            own->SetMaxFileSize(limit);
            if (own->SetFile(path) != 0) {
                _exit(2);
            }
            for (int n = 0; n < kLines; ++n) {
                own->Print("%s", SharedLine(w, n).c_str());
            }
            own->Flush();
            _exit(own->IsFileOpen() ? 0 : 3);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Every line whole and kept once, each writer's lines in the order written.
    const std::string previous = ReadFile(path + ".1");
    const std::string current = ReadFile(path);
    std::vector<std::vector<int>> kept(kWriters);
    size_t lines = 0;
    for (const std::string* text : {&previous, &current}) {
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line)) {
            int w = -1;
            int n = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &w, &n), 2) << line;
            ASSERT_TRUE(w >= 0 && w < kWriters && n >= 0 && n < kLines) << line;
            ASSERT_EQ(line + "\n", SharedLine(w, n)) << "a broken line";
            kept[static_cast<size_t>(w)].push_back(n);
            ++lines;
        }
    }
    // What one writer rotating alone keeps of the same lines, written in turn: the best the two
    // files can hold at this limit.
    size_t alone = 0;
    int rotations = 0;
    {
        uint64_t size = 0;
        size_t inCurrent = 0;
        size_t inPrevious = 0;
        for (int n = 0; n < kLines; ++n) {
            for (int w = 0; w < kWriters; ++w) {
                size += SharedLine(w, n).size();
                ++inCurrent;
                if (limit != 0 && size > limit) {
                    inPrevious = inCurrent;
                    inCurrent = 0;
                    size = 0;
                    ++rotations;
                }
            }
        }
        alone = inPrevious + inCurrent;
    }
    std::printf("%zu of %d lines kept, %zu bytes in the two files; one writer alone keeps %zu\n",
                lines, kWriters * kLines, previous.size() + current.size(), alone);
    for (int w = 0; w < kWriters; ++w) {
        // Nothing lost between a writer's first kept line and its last.
        const std::vector<int>& mine = kept[static_cast<size_t>(w)];
        for (size_t i = 0; i < mine.size(); ++i) {
            ASSERT_EQ(mine[i], kLines - static_cast<int>(mine.size()) + static_cast<int>(i))
                << "writer " << w;
        }
    }
    if (limit == 0) {
        EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
        EXPECT_TRUE(previous.empty());
        return;
    }
    // Rotated once between the writers each time: the previous generation is a whole one and
    // the current one within the limit, give or take what each writer had waiting when it last
    // looked at the file's end (up to 4 KiB, then a line before it saw the file too large and
    // one into a file another writer had just rotated).
    const size_t slack = kWriters * 4096 + (2 * kWriters + 1) * SharedLine(0, 22).size();
    EXPECT_GT(previous.size(), limit);
    EXPECT_LE(previous.size(), limit + slack);
    EXPECT_LE(current.size(), limit + slack);
    // Each rotation may end a generation later than one writer alone would, by what the writers
    // had waiting and a few lines; a generation lost to a second rotation is far more.
    const size_t waiting = kWriters * 4096 / SharedLine(0, 0).size();
    EXPECT_NEAR(static_cast<double>(lines), static_cast<double>(alone),
                static_cast<double>(static_cast<size_t>(rotations) * (waiting + 2 * kWriters + 1)));
}

}  // namespace
