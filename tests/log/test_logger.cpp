// The logger: what reaches the file and the sink, and opening and closing of the file.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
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

}  // namespace
