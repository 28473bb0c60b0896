// A whole run through the main window against a host of the echo lab that corrupts every 3rd
// reply: the run must stop at the try that brings the 5th error, say so, and log exactly the
// five mismatches.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <string>
#include <vector>

#include "LabEnv.h"
#include "app/FormMain.h"
#include "ping/Ping.h"
#include "platform/IcmpApi.h"
#include "platform/Paths.h"
#include "support/MainWindowRun.h"

namespace {

TEST(EchoLabRun, CorruptingHostStopsTheRunAtTheErrorLimit) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    ASSERT_EQ(env.options.mode, lab::Fault::Flip);
    constexpr unsigned kPackets = 30;
    constexpr unsigned kLimit = 5;
    ASSERT_EQ(env.maxRequests, kPackets);

    // Settings come from and go to an empty folder of our own.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    platform::SetExeNameForTesting(dir.filePath(QStringLiteral("korvander")).toStdString());
    lab::MessageCapture boxes;
    // The socket kind pinned as a user would: in the settings file beside the program.
    {
        QFile settings(dir.filePath(QStringLiteral("korvander.json")));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QByteArray("{ \"echoSocket\" : \"") + env.pathName.c_str() + "\" }\n");
    }

    auto* frm = new TfrmMain;
    ASSERT_TRUE(boxes.messages.empty()) << boxes.messages.front();
    ASSERT_TRUE(PingRunning());
    ASSERT_EQ(platform::LastOpenedEchoSocketKind(), env.path);

    std::vector<std::string> logged;
    {
        lab::LogCapture log;
        StartRun(*frm, QString::fromStdString(env.target), QString::number(kPackets),
                 QString::number(kLimit));
        logged = log.lines;
    }
    const QString status = frm->lblStatus->text();
    const bool startEnabled = frm->btnStart->isEnabled();
    const int position = frm->pbar->value();
    frm->close();
    delete frm;
    platform::SetEchoSocketKind(platform::EchoSocketKind::Automatic);
    platform::SetExeNameForTesting("");

    // Each request is logged by the host before it answers, so all of them are there by now.
    const auto lines = lab::ReadResponderLog(env.responderLog, kPackets, 500);
    ASSERT_FALSE(lines.empty());
    unsigned faults = 0;
    unsigned stopTry = 0;
    for (unsigned i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("try " + std::to_string(i + 1));
        EXPECT_EQ(lines[i].action, lab::ExpectedAction(env.options, i + 1, faults, lines[i].size));
        if (lines[i].action != "echo") {
            ++faults;
            if (faults == kLimit && stopTry == 0) {
                stopTry = i + 1;
            }
        }
    }
    // Without empty payloads (which cannot be corrupted) that is the 15th try.
    ASSERT_NE(stopTry, 0u) << "the host corrupted fewer than " << kLimit << " replies";
    EXPECT_EQ(lines.size(), stopTry) << "the run went on past the error limit";
    EXPECT_EQ(status.toStdString(), QString::asprintf("Error limit reached (%d in %u tries)!",
                                                      static_cast<int>(kLimit), stopTry)
                                        .toStdString());
    // Damaged after the host made the checksum (--in-path): a raw socket sees each damaged echo,
    // a datagram socket's kernel drops it, and the run's end says how many the host dropped.
    std::vector<std::string> expected(kLimit, "PING error: echoed data mismatch\n");
    if (env.options.inPath && env.path == platform::EchoSocketKind::Datagram) {
        expected.clear();
        for (unsigned i = 0; i < stopTry; ++i) {
            if (lines[i].action != "echo") {
                expected.push_back("PING Error: icmpEcho.Status=11010 (requestSize = " +
                                   std::to_string(lines[i].size) + ")\n");
            }
        }
        expected.push_back(
            "Host dropped 5 ICMP messages with a bad checksum during the run; on this socket kind "
            "damaged echoes count as lost\n");
    }
    EXPECT_EQ(logged, expected);
    EXPECT_TRUE(startEnabled);
    EXPECT_EQ(position, static_cast<int>((stopTry - 1) * 100 / kPackets));
    EXPECT_TRUE(boxes.messages.empty());
    std::printf("[lab] main window, %s path: \"%s\", %zu log lines\n", env.pathName.c_str(),
                status.toStdString().c_str(), logged.size());
}

}  // namespace
