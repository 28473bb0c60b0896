// The Statistics window after a run through the main window against a host of the echo lab:
// its figures, chart marks and report must tell what the host logged it did to each request.
// With STATSVIEW_SCREENSHOT set to a path, a longer run over a link that also loses replies now
// and then is grabbed into that PNG file for the README, with "-tries" (the axis by try number)
// and "-failures" (the Failures tab) beside it.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <bit>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "LabEnv.h"
#include "app/FormMain.h"
#include "ping/Ping.h"
#include "platform/IcmpApi.h"
#include "platform/Paths.h"
#include "statsview/FailuresModel.h"
#include "statsview/FormStats.h"
#include "support/MainWindowRun.h"

namespace {

struct Lab {
    lab::Env env = lab::Env::FromEnvironment();
    QTemporaryDir dir;
    std::unique_ptr<lab::MessageCapture> boxes;
    TfrmMain* frm = nullptr;

    std::string Open() {
        if (!env.skipReason.empty()) {
            return env.skipReason;
        }
        // Settings come from and go to an empty folder of our own.
        platform::SetExeNameForTesting(dir.filePath(QStringLiteral("korvander")).toStdString());
        boxes = std::make_unique<lab::MessageCapture>();
        platform::SetEchoSocketKind(env.path);
        frm = new TfrmMain;
        return {};
    }
    ~Lab() {
        if (frm != nullptr) {
            frm->close();
            delete frm;
        }
        platform::SetEchoSocketKind(platform::EchoSocketKind::Automatic);
        platform::SetExeNameForTesting("");
    }
    void Run(unsigned packets) {
        StartRun(*frm, QString::fromStdString(env.target), QString::number(packets),
                 QStringLiteral("1000000"));
    }
    // The Statistics window open through a whole run, then brought up to date.
    TfrmStats* ShowAndRun(unsigned packets) {
        frm->actShowStats->trigger();
        TfrmStats* w = frm->StatsWindow();
        Run(packets);
        w->Refresh(true);
        return w;
    }
};

uint64_t MarkTotal(const statsview::Timeline& t, statsview::MarkKind kind) {
    uint64_t n = 0;
    for (const statsview::Column& c : t.columns) {
        n += c.marks[static_cast<int>(kind)];
    }
    return n;
}

TEST(EchoLabStats, TheWindowTellsWhatTheHostDid) {
    if (!qEnvironmentVariableIsEmpty("STATSVIEW_SCREENSHOT")) {
        GTEST_SKIP() << "a screenshot run";
    }
    Lab lab;
    const std::string skip = lab.Open();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    if (lab.env.options.inPath) {
        GTEST_SKIP() << "damage in the path has a test of its own";
    }
    ASSERT_TRUE(lab.env.options.mode == lab::Fault::Flip ||
                lab.env.options.mode == lab::Fault::Drop);
    ASSERT_TRUE(PingRunning());
    const unsigned packets = lab.env.maxRequests;
    TfrmStats* w = lab.ShowAndRun(packets);
    const auto lines = lab::ReadResponderLog(lab.env.responderLog, packets, 500);
    ASSERT_EQ(lines.size(), packets);
    unsigned flips = 0, drops = 0, faults = 0;
    for (unsigned i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].action,
                  lab::ExpectedAction(lab.env.options, i + 1, faults, lines[i].size))
            << "request " << i + 1;
        flips += lines[i].action == "flip" ? 1 : 0;
        drops += lines[i].action == "drop" ? 1 : 0;
        faults += lines[i].action != "echo" ? 1 : 0;
    }
    ASSERT_GT(faults, 0u) << "the host made no fault";
    const auto n = [](unsigned v) { return QString::number(v); };
    EXPECT_EQ(w->FigureText(QStringLiteral("Tries")), n(packets));
    EXPECT_EQ(w->FigureText(QStringLiteral("Ok")), n(packets - faults));
    EXPECT_EQ(w->FigureText(QStringLiteral("Timeout")), n(drops));
    EXPECT_EQ(w->FigureText(QStringLiteral("Mismatch")), n(flips));
    EXPECT_EQ(w->FigureText(QStringLiteral("ICMP error")), n(0));
    EXPECT_EQ(w->FigureText(QStringLiteral("Local")), n(0));
    EXPECT_EQ(w->FigureText(QStringLiteral("Loss")),
              QString::asprintf("%.2f %%", 100.0 * drops / packets));
    // The host flips one bit of each corrupted reply.
    EXPECT_EQ(w->FigureText(QStringLiteral("Corrupt replies")), n(flips));
    EXPECT_EQ(w->FigureText(QStringLiteral("Differing bytes")), n(flips));
    EXPECT_EQ(w->FigureText(QStringLiteral("Differing bits")), n(flips));
    EXPECT_EQ(w->FigureText(QStringLiteral("Size mismatch")), n(0));
    unsigned positions = 0;
    for (const QString& item : w->FigureText(QStringLiteral("Bit positions")).split(", ")) {
        positions += item.section(QLatin1Char(' '), 2).toUInt();
    }
    EXPECT_EQ(positions, flips);

    const statsview::Timeline& t = w->chtTimeline->Mapped();
    EXPECT_EQ(MarkTotal(t, statsview::MarkKind::Mismatch), flips);
    EXPECT_EQ(MarkTotal(t, statsview::MarkKind::Timeout), drops);

    // The failures list: one row per fault the host made, by its try, and nothing else; a
    // flipped echo lists the bytes the host changed, as many bits as it flipped.
    statsview::FailuresModel* list = w->Failures();
    ASSERT_EQ(static_cast<unsigned>(list->rowCount()), faults);
    std::map<uint64_t, int> rowOfTry;
    for (int r = 0; r < list->rowCount(); ++r) {
        rowOfTry[list->At(r).outcome.seq] = r;
    }
    for (unsigned i = 0; i < lines.size(); ++i) {
        const auto it = rowOfTry.find(i + 1);
        if (lines[i].action == "echo") {
            EXPECT_EQ(it, rowOfTry.end()) << "request " << i + 1;
            continue;
        }
        ASSERT_NE(it, rowOfTry.end()) << "request " << i + 1;
        const ping::ProbeOutcome& o = list->At(it->second).outcome;
        EXPECT_EQ(o.kind, lines[i].action == "flip" ? ping::OutcomeKind::Mismatch
                                                    : ping::OutcomeKind::Timeout)
            << "request " << i + 1;
        EXPECT_EQ(o.requestSize, lines[i].size) << "request " << i + 1;
        unsigned bits = 0;
        for (const ping::ByteDiff& d : o.differing) {
            bits +=
                static_cast<unsigned>(std::popcount(static_cast<unsigned>(d.sent ^ d.received)));
        }
        EXPECT_EQ(bits, lines[i].action == "flip" ? lines[i].bits : 0u) << "request " << i + 1;
    }
    // Saved, they are the same failures as the tool's --events lines: try, kind and bytes.
    QTemporaryDir saveDir;
    const QString saved = saveDir.filePath(QStringLiteral("failures.jsonl"));
    ASSERT_EQ(w->SaveFailures(saved), 0);
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    unsigned savedLines = 0;
    while (!file.atEnd()) {
        const std::string line = file.readLine().trimmed().toStdString();
        Json::Value e;
        ASSERT_TRUE(Json::Reader().parse(line, e)) << line;
        const uint64_t seq = e["seq"].asUInt64();
        ASSERT_GE(seq, 1u);
        ASSERT_LE(seq, lines.size());
        const lab::ResponderLine& l = lines[seq - 1];
        EXPECT_EQ(e["kind"].asString(), l.action == "flip" ? "mismatch" : "timeout") << line;
        EXPECT_EQ(e["size"].asUInt(), l.size) << line;
        EXPECT_EQ(e["differing"].size(), l.action == "flip" ? 1u : 0u) << line;
        ++savedLines;
    }
    EXPECT_EQ(savedLines, faults);

    w->btnCopyReport->click();
    const QString report = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(report.contains(QStringLiteral("failures: %1 timeout, %2 mismatch, 0 icmp error, "
                                               "0 local\n")
                                    .arg(drops)
                                    .arg(flips)))
        << report.toStdString();
    EXPECT_TRUE(lab.boxes->messages.empty());
    std::printf("[lab] statistics window, %s path: %u flips, %u drops in %u tries\n",
                lab.env.pathName.c_str(), flips, drops, packets);
}

// Replies to the prober are lost while the target's neighbour entry points nowhere: the
// request leaves to a hardware address no one has.
bool Neighbour(const std::string& target, const QString& lladdr) {
    return QProcess::execute(
               QStringLiteral("ip"),
               {QStringLiteral("neigh"), QStringLiteral("replace"), QString::fromStdString(target),
                QStringLiteral("lladdr"), lladdr, QStringLiteral("dev"), QStringLiteral("vlab0"),
                QStringLiteral("nud"), QStringLiteral("permanent")}) == 0;
}

QString NeighbourAddress(const std::string& target) {
    QProcess ip;
    ip.start(QStringLiteral("ip"),
             {QStringLiteral("neigh"), QStringLiteral("show"), QString::fromStdString(target)});
    ip.waitForFinished(5000);
    const QStringList words = QString::fromLocal8Bit(ip.readAllStandardOutput()).split(' ');
    const int at = static_cast<int>(words.indexOf(QStringLiteral("lladdr")));
    return at >= 0 && at + 1 < words.size() ? words[at + 1] : QString();
}

// Echoes damaged in the path after the host made the checksum: a raw socket shows each one as a
// corrupt reply that failed its checksum, a datagram socket's kernel drops them, and the host's
// count of them is there on either kind.
TEST(EchoLabStats, DamageInThePathShows) {
    Lab lab;
    const std::string skip = lab.Open();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    if (!lab.env.options.inPath || !qEnvironmentVariableIsEmpty("STATSVIEW_SCREENSHOT")) {
        GTEST_SKIP() << "not a case of damage in the path";
    }
    const unsigned packets = lab.env.maxRequests;
    TfrmStats* w = lab.ShowAndRun(packets);
    const auto lines = lab::ReadResponderLog(lab.env.responderLog, packets, 500);
    ASSERT_EQ(lines.size(), packets);
    unsigned damaged = 0;
    for (const lab::ResponderLine& line : lines) {
        damaged += line.checksum == "bad" ? 1 : 0;
    }
    ASSERT_GT(damaged, 0u) << "the host damaged nothing";
    const bool raw = lab.env.path == platform::EchoSocketKind::Raw;
    const auto n = [](unsigned v) { return QString::number(v); };
    EXPECT_EQ(w->FigureText(QStringLiteral("Corrupt replies")), n(raw ? damaged : 0));
    EXPECT_EQ(w->FigureText(QStringLiteral("Checksum failed")), n(raw ? damaged : 0));
    EXPECT_EQ(w->FigureText(QStringLiteral("Timeout")), n(raw ? 0 : damaged));
    EXPECT_EQ(w->FigureText(QStringLiteral("Host bad checksums")),
              raw ? n(damaged) : n(damaged) + " (counted as lost on this socket kind)");
    std::printf("[lab] statistics window, %s path, damage in the path: %u damaged in %u tries\n",
                lab.env.pathName.c_str(), damaged, packets);
}

TEST(EchoLabStats, Screenshot) {
    const QString path = qEnvironmentVariable("STATSVIEW_SCREENSHOT");
    if (path.isEmpty()) {
        GTEST_SKIP() << "set STATSVIEW_SCREENSHOT to a PNG path to take one";
    }
    Lab lab;
    const std::string skip = lab.Open();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(PingRunning());
    lab.Run(5);
    const QString real = NeighbourAddress(lab.env.target);
    ASSERT_FALSE(real.isEmpty()) << "no neighbour entry for the target";

    lab.frm->actShowStats->trigger();
    TfrmStats* w = lab.frm->StatsWindow();
    // Tall enough for the chart's legend under the figures.
    w->resize(1040, 760);
    // Now and then one reply is lost: the link breaks for one probe, at most 12 times.
    std::mt19937 rng(2026);
    int breaks = 0;
    bool broken = false;
    QTimer flaky;
    flaky.setInterval(600);
    QObject::connect(&flaky, &QTimer::timeout, [&] {
        if (broken) {
            broken = !Neighbour(lab.env.target, real);
        } else if (breaks < 12 && rng() % 3 == 0) {
            broken = Neighbour(lab.env.target, QStringLiteral("02:00:00:00:00:01"));
            breaks += broken ? 1 : 0;
        }
    });
    flaky.start();
    lab.Run(lab.env.maxRequests - 5);
    flaky.stop();
    if (broken) {
        Neighbour(lab.env.target, real);
    }
    w->Refresh(true);
    QCoreApplication::processEvents();
    ASSERT_TRUE(w->grab().save(path)) << path.toStdString();
    // The same run by try number, and its Failures tab, beside it.
    QString byTry = path;
    byTry.replace(QStringLiteral(".png"), QStringLiteral("-tries.png"));
    w->cmbXAxis->setCurrentIndex(1);
    QCoreApplication::processEvents();
    ASSERT_TRUE(w->grab().save(byTry)) << byTry.toStdString();
    w->cmbXAxis->setCurrentIndex(0);
    QString failures = path;
    failures.replace(QStringLiteral(".png"), QStringLiteral("-failures.png"));
    w->tabs->setCurrentIndex(1);
    QCoreApplication::processEvents();
    ASSERT_TRUE(w->grab().save(failures)) << failures.toStdString();
    std::printf("[lab] screenshot %s: %s\n", path.toStdString().c_str(),
                w->FigureText(QStringLiteral("Summary")).toStdString().c_str());
}

}  // namespace
