// The Statistics window over runs of the main window through the fake echo facility: the
// figures, the report, saving, keyboard and screen-reader access, and how it follows runs.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/FormMain.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "stats/Report.h"
#include "statsview/FormStats.h"
#include "statsview/TimelineChart.h"
#include "support/FakeIcmpApi.h"
#include "support/MainWindowRun.h"
#include "support/TestEnv.h"

using Answer = FakeIcmpApi::Answer;

namespace {

// The fake facility, keeping what each request carried.
class RecordingFake : public FakeIcmpApi {
  public:
    std::vector<std::vector<uint8_t>> requests;
    // Status of the n-th echo (from 0) when it gets no reply; the default otherwise.
    std::map<int, uint32_t> noReplyStatusOf;

    uint32_t IcmpSendEcho(platform::IcmpHandle handle, platform::IPAddr destination,
                          const void* data, uint16_t size,
                          const platform::IP_OPTION_INFORMATION* options, void* reply,
                          uint32_t replySize, uint32_t timeoutMs) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        requests.emplace_back(bytes, bytes + size);
        const auto it = noReplyStatusOf.find(static_cast<int>(requests.size()) - 1);
        noReplyStatus = it != noReplyStatusOf.end() ? it->second : platform::IP_REQ_TIMED_OUT;
        return FakeIcmpApi::IcmpSendEcho(handle, destination, data, size, options, reply, replySize,
                                         timeoutMs);
    }
};

// Every accessible object under `iface` that has a name and a description (the row labels
// beside the figures carry the same names without one).
void CollectAccessible(QAccessibleInterface* iface, std::map<QString, QString>* out,
                       int depth = 0) {
    if (iface == nullptr || depth > 20) {
        return;
    }
    const QString name = iface->text(QAccessible::Name);
    const QString description = iface->text(QAccessible::Description);
    if (!name.isEmpty() && !description.isEmpty()) {
        EXPECT_TRUE(out->emplace(name, description).second) << "twice: " << name.toStdString();
    }
    for (int i = 0; i < iface->childCount(); ++i) {
        CollectAccessible(iface->child(i), out, depth + 1);
    }
}

class StatsWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        installed = std::make_unique<ScopedFakeIcmp>(fake);
        platform::SetShowMessageHook([this](const std::string& m) { messages.push_back(m); });
        form = std::make_unique<TfrmMain>();
    }
    void TearDown() override {
        form.reset();
        PingCleanup();
        installed.reset();
        platform::SetShowMessageHook({});
    }

    void Run(const QString& packets, const QString& limit = QStringLiteral("100")) {
        StartRun(*form, QStringLiteral("127.0.0.1"), packets, limit);
    }

    // ok, timeout, a corrupted echo (one bit of the middle byte), an ICMP error.
    void KnownRun() {
        srand(7);
        fake.answers = {Answer::Echo, Answer::NoReply, Answer::Corrupt, Answer::NoReply};
        fake.noReplyStatusOf = {{3, platform::IP_DEST_HOST_UNREACHABLE}};
        Run(QStringLiteral("4"));
        ASSERT_EQ(fake.requests.size(), 4u);
        ASSERT_GT(fake.requests[2].size(), 0u) << "the corrupted probe needs a payload";
    }

    TfrmStats* Window() {
        form->actShowStats->trigger();
        return form->StatsWindow();
    }

    RecordingFake fake;
    std::unique_ptr<ScopedFakeIcmp> installed;
    std::unique_ptr<TfrmMain> form;
    std::vector<std::string> messages;
};

TEST_F(StatsWindowTest, BuiltOnFirstUseInTheViewMenuAfterLog) {
    EXPECT_EQ(form->StatsWindow(), nullptr);
    const QList<QAction*> view = form->miView->actions();
    ASSERT_EQ(view.size(), 2);
    EXPECT_EQ(view[0], form->actShowLog);
    EXPECT_EQ(view[1], form->actShowStats);
    EXPECT_EQ(form->actShowStats->text(), QStringLiteral("&Statistics"));

    TfrmStats* w = Window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Statistics"));
    EXPECT_EQ(w->windowModality(), Qt::NonModal);
    EXPECT_EQ(w->FigureText(QStringLiteral("State")), QStringLiteral("No run yet"));
    // Closing hides it; the next View, Statistics shows the same window.
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(Window(), w);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(StatsWindowTest, FiguresOfAKnownRun) {
    KnownRun();
    TfrmStats* w = Window();
    const std::vector<uint8_t>& corrupted = fake.requests[2];
    const size_t offset = corrupted.size() / 2;  // where the fake flips bit 0
    const bool sentOne = (corrupted[offset] & 1) != 0;

    const std::map<QString, QString> expected = {
        {"State", "Ended by count"},
        {"Target", "127.0.0.1"},
        {"Tries", "4"},
        {"Ok", "1"},
        {"Errors", "3 (75.00 %)"},
        {"Loss", "50.00 %"},
        {"Timeout", "1"},
        {"Mismatch", "1"},
        {"ICMP error", "1"},
        {"Local", "0"},
        {"Status codes", "0 x1, 11003 x1, 11010 x1"},
        {"Round trip min", "0.000 ms"},
        {"Jitter", "0.000 ms"},
        {"Outages", "2"},
        {"Corrupt replies", "1"},
        {"Size mismatch", "0"},
        {"Differing bytes", "1"},
        {"Differing bits", "1"},
        {"Bits 0 to 1", sentOne ? "0" : "1"},
        {"Bits 1 to 0", sentOne ? "1" : "0"},
        {"Bit positions",
         "bit 0: 1, bit 1: 0, bit 2: 0, bit 3: 0, bit 4: 0, bit 5: 0, bit 6: 0, bit 7: 0"},
        {"Offsets", QStringLiteral("%1 x1").arg(offset)},
    };
    // Every figure reaches a screen reader with its name and value.
    std::map<QString, QString> accessible;
    CollectAccessible(QAccessible::queryAccessibleInterface(w), &accessible);
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(w->FigureText(name), value) << name.toStdString();
        ASSERT_TRUE(accessible.count(name)) << name.toStdString();
        EXPECT_EQ(accessible[name], value) << name.toStdString();
    }
    for (const QString& name : w->FigureNames()) {
        EXPECT_TRUE(accessible.count(name)) << name.toStdString();
    }
    const size_t payloadBits = (fake.requests[0].size() + corrupted.size()) * 8;
    EXPECT_EQ(w->FigureText(QStringLiteral("Bit error rate")),
              QString::asprintf("%.1e over %zu bits", 1.0 / static_cast<double>(payloadBits),
                                payloadBits));

    // The chart marks each failure once, by kind.
    ASSERT_TRUE(accessible.count(QStringLiteral("Timeline")));
    const statsview::Timeline& t = w->chtTimeline->Mapped();
    uint64_t marks[statsview::kMarkKinds] = {};
    for (const statsview::Column& c : t.columns) {
        for (int k = 0; k < statsview::kMarkKinds; ++k) {
            marks[k] += c.marks[k];
        }
    }
    EXPECT_EQ(marks[static_cast<int>(statsview::MarkKind::Timeout)], 1u);
    EXPECT_EQ(marks[static_cast<int>(statsview::MarkKind::Mismatch)], 1u);
    EXPECT_EQ(marks[static_cast<int>(statsview::MarkKind::IcmpError)], 1u);
    EXPECT_EQ(marks[static_cast<int>(statsview::MarkKind::Local)], 0u);
    const QString tip = w->chtTimeline->DescribeColumn(0);
    EXPECT_TRUE(
        tip.startsWith(QStringLiteral("0.0 s to 0.1 s\n4 tries: 1 ok, 1 timeout, "
                                      "1 mismatch, 1 ICMP error, 0 local")))
        << tip.toStdString();
}

// Every figure against the engine's summary of a run fed straight to the statistics, with the
// values chosen apart, so a figure that shows another one's value is caught.
TEST(StatsWindowFigures, EveryValueOfTheSummary) {
    using engine::OutcomeKind;
    stats::RunStats rs;
    int64_t at = 0;
    const auto add = [&](OutcomeKind kind, int64_t rttUs, uint32_t status) {
        engine::ProbeOutcome o;
        o.kind = kind;
        o.status = status;
        o.sentAtUs = at;
        o.durationUs = rttUs > 0 ? rttUs : 1000;
        at += 10000;
        o.requestSize = 64;
        if (o.GotReply()) {
            o.roundTripUs = rttUs;
            o.replySize = 64;
        }
        return o;
    };
    for (int i = 1; i <= 100; ++i) {
        engine::ProbeOutcome o = add(OutcomeKind::Ok, i * 100, platform::IP_SUCCESS);
        o.late = i % 25 == 0 ? 1 : 0;    // 4
        o.duplicates = i == 50 ? 7 : 0;  // 7
        rs.Add(o);
        if (i % 20 == 0) {  // outages of one, two, ... five tries
            for (int t = 0; t < i / 20; ++t) {
                rs.Add(add(OutcomeKind::Timeout, -1, platform::IP_REQ_TIMED_OUT));
            }
        }
    }
    for (uint32_t offset : {5u, 9u, 12u, 20u, 30u, 41u, 50u, 5u}) {
        engine::ProbeOutcome o = add(OutcomeKind::Mismatch, 20000, platform::IP_SUCCESS);
        // Bit 1, 1 to 0; at offset 5 bits 0 to 2, 1 to 0, and bits 2 and 7 of the next, 0 to 1.
        o.differing.push_back({offset, 0x0f, static_cast<uint8_t>(offset == 5 ? 0x08 : 0x0d)});
        o.checksumFailed = offset == 9 || offset == 12;
        if (offset == 5) {
            o.differing.push_back({offset + 1, 0x00, 0x84});
            o.replySize = 63;
        }
        rs.Add(o);
    }
    for (int i = 0; i < 3; ++i) {
        rs.Add(add(OutcomeKind::IcmpError, -1, platform::IP_DEST_HOST_UNREACHABLE));
    }
    engine::ProbeOutcome twice = add(OutcomeKind::Ok, 1000, platform::IP_SUCCESS);
    twice.duplicates = 3;
    twice.damagedDuplicates = 2;
    rs.Add(twice);
    rs.Add(add(OutcomeKind::Local, -1, platform::IP_GENERAL_FAILURE));

    StatsRunInfo info;
    info.header.target = "lab-host";
    info.header.hostChecksumErrors = 7;
    info.header.datagramSocket = true;
    info.started = true;
    info.running = true;
    TfrmStats w(rs, [&] { return info; });
    const stats::Summary s = rs.Snapshot();
    const auto n = [](uint64_t v) { return QString::number(v); };
    const auto ms = [](double v) { return QString::asprintf("%.3f ms", v); };
    const std::map<QString, QString> expected = {
        {"Summary", QStringLiteral("%1 of %2 ok, %3 errors, loss %4 %, %5 corrupt replies")
                        .arg(s.ok)
                        .arg(s.tries)
                        .arg(s.errors)
                        .arg(s.lossPercent, 0, 'f', 2)
                        .arg(s.corruption.replies)},
        {"State", "Running"},
        {"Target", "lab-host"},
        {"Tries", n(s.tries)},
        {"Ok", n(s.ok)},
        {"Errors", QString::asprintf("%llu (%.2f %%)", static_cast<unsigned long long>(s.errors),
                                     100.0 * s.errors / s.tries)},
        {"Loss", QString::asprintf("%.2f %%", s.lossPercent)},
        {"Late replies", n(s.lateReplies)},
        {"Duplicates", n(s.duplicates)},
        {"Outages", n(s.outages)},
        {"Longest outage", QString::asprintf("%llu tries (%.3f ms)",
                                             static_cast<unsigned long long>(s.longestOutageTries),
                                             s.longestOutageMs)},
        {"Timeout", n(s.timeout)},
        {"Mismatch", n(s.mismatch)},
        {"ICMP error", n(s.icmpError)},
        {"Local", n(s.local)},
        {"Status codes", "0 x8, 11003 x3, 11010 x15, 11050 x1"},
        {"Round trip min", ms(s.rttMinMs)},
        {"Round trip avg", ms(s.rttAvgMs)},
        {"Round trip max", ms(s.rttMaxMs)},
        {"Round trip mdev", ms(s.rttMdevMs)},
        {"Round trip p50", ms(s.rttP50Ms)},
        {"Round trip p90", ms(s.rttP90Ms)},
        {"Round trip p99", ms(s.rttP99Ms)},
        {"Jitter", ms(s.jitterMs)},
        {"Corrupt replies", n(s.corruption.replies)},
        {"Checksum failed", "2"},
        {"Size mismatch", n(s.corruption.sizeMismatch)},
        {"Differing bytes", n(s.corruption.bytes)},
        {"Differing bits", n(s.corruption.bits)},
        {"Bits 0 to 1", n(s.corruption.zeroToOne)},
        {"Bits 1 to 0", n(s.corruption.oneToZero)},
        {"Damaged duplicates", "2"},
        {"Bit error rate", QString::asprintf("%.1e over %llu bits", s.bitErrorRate,
                                             static_cast<unsigned long long>(s.bitsCompared))},
        {"Bit positions",
         "bit 0: 2, bit 1: 8, bit 2: 4, bit 3: 0, bit 4: 0, bit 5: 0, bit 6: 0, bit 7: 2"},
        // The six most frequent, most frequent first.
        {"Offsets", "5 x2, 6 x2, 9 x1, 12 x1, 20 x1, 30 x1, ..."},
        // The same from the payload's end (size 64).
        {"Offsets from end", "57 x2, 58 x2, 13 x1, 22 x1, 33 x1, 43 x1, ..."},
        {"Host bad checksums", "7 (counted as lost on this socket kind)"},
    };
    // The fixture keeps the values apart where a mix-up could hide.
    const std::vector<std::vector<uint64_t>> apart = {
        {s.tries, s.ok, s.errors, s.lateReplies, s.duplicates, s.outages, s.timeout, s.mismatch,
         s.icmpError, s.local},
        {s.corruption.replies, s.corruption.sizeMismatch, s.corruption.bytes, s.corruption.bits,
         s.corruption.zeroToOne, s.corruption.oneToZero}};
    for (const auto& values : apart) {
        EXPECT_EQ(std::set<uint64_t>(values.begin(), values.end()).size(), values.size());
    }
    std::set<QString> rtts;
    for (const auto& [name, value] : expected) {
        if (name.startsWith(QStringLiteral("Round trip")) || name == QStringLiteral("Jitter")) {
            rtts.insert(value);
        }
        EXPECT_EQ(w.FigureText(name), value) << name.toStdString();
    }
    EXPECT_EQ(rtts.size(), 8u);
    // And nothing shown is left unchecked.
    for (const QString& name : w.FigureNames()) {
        EXPECT_TRUE(expected.count(name)) << name.toStdString();
    }
}

TEST_F(StatsWindowTest, CopyReportIsTheToolsSummary) {
    KnownRun();
    TfrmStats* w = Window();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    w->btnCopyReport->click();
    const QString text = QGuiApplication::clipboard()->text();
    const std::vector<uint8_t>& corrupted = fake.requests[2];
    const bool sentOne = (corrupted[corrupted.size() / 2] & 1) != 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 13) << text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("--- 127.0.0.1 (127.0.0.1) reliability statistics ---"));
    EXPECT_EQ(lines[3], QStringLiteral("4 tries, 1 ok, 3 errors (75.00 %), ended by count"));
    EXPECT_EQ(lines[4], QStringLiteral("failures: 1 timeout, 1 mismatch, 1 icmp error, 0 local"));
    EXPECT_TRUE(text.contains(QStringLiteral("corruption: 1 replies, 0 size mismatch, 1 bytes, "
                                             "1 bits (%1 0->1, %2 1->0)\n")
                                  .arg(sentOne ? 0 : 1)
                                  .arg(sentOne ? 1 : 0)))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("bit positions 0..7: 1 0 0 0 0 0 0 0\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("offsets: %1 x1\n").arg(corrupted.size() / 2)));
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
}

TEST_F(StatsWindowTest, ReportHeaderFollowsHowTheRunEnded) {
    struct Case {
        QString target, packets, limit;
        const char* endedBy;
        const char* state;
        std::string address;
    } cases[] = {
        {"127.0.0.1", "3", "100", "count", "Ended by count", "127.0.0.1"},
        {"127.0.0.1", "20", "2", "error_limit", "Ended by error limit", "127.0.0.1"},
        {"no.such.host", "5", "100", "count", "Ended by count", ""},
        // The probes read the text as inet_addr does; the report names where they went.
        {"127.1", "2", "100", "count", "Ended by count", "127.0.0.1"},
    };
    fake.defaultAnswer = Answer::NoReply;
    TfrmStats* w = Window();
    for (const Case& c : cases) {
        StartRun(*form, c.target, c.packets, c.limit);
        w->Refresh();
        const Json::Value json = stats::SummaryJson(form->RunHeader(), form->runStats.Snapshot());
        EXPECT_EQ(json["ended_by"].asString(), c.endedBy) << c.target.toStdString();
        EXPECT_EQ(json["target"].asString(), c.target.toStdString());
        EXPECT_EQ(json["address"].asString(), c.address);
        EXPECT_EQ(w->FigureText(QStringLiteral("State")), QString::fromLatin1(c.state));
        EXPECT_EQ(w->FigureText(QStringLiteral("Target")), c.target);
    }
    // Stop during the third probe.
    fake.onEcho = [this] {
        if (fake.requests.size() == 3) {
            form->btnStopClick();
        }
    };
    fake.requests.clear();
    Run(QStringLiteral("50"));
    w->Refresh();
    EXPECT_EQ(w->FigureText(QStringLiteral("State")), QStringLiteral("Stopped"));
    EXPECT_EQ(w->FigureText(QStringLiteral("Tries")), QStringLiteral("3"));
    EXPECT_EQ(stats::SummaryJson(form->RunHeader(), form->runStats.Snapshot())["ended_by"],
              "interrupt");
}

TEST_F(StatsWindowTest, SaveReportWritesTheToolsJson) {
    KnownRun();
    TfrmStats* w = Window();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.json"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    w->askSaveFileName = [&] { return path; };
    w->btnSaveReport->click();
    EXPECT_TRUE(messages.empty());

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string text = file.readAll().toStdString();
    Json::Value parsed;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << errors;
    // The same keys and values as the tool writes for this run.
    Json::StreamWriterBuilder writer;
    EXPECT_EQ(Json::writeString(writer, parsed),
              Json::writeString(writer,
                                stats::SummaryJson(form->RunHeader(), form->runStats.Snapshot())));
    EXPECT_EQ(parsed["tries"].asUInt64(), 4u);
    EXPECT_EQ(parsed["failures"]["icmp_error"].asUInt64(), 1u);
    EXPECT_EQ(parsed["corruption"]["bits"].asUInt64(), 1u);
    EXPECT_EQ(parsed["ended_by"].asString(), "count");

    // Cancelling the dialog writes nothing.
    QFile::remove(path);
    w->askSaveFileName = [] { return QString(); };
    w->btnSaveReport->click();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(messages.empty());
}

// A folder nobody can write to, root included: a read-only mount in a mount namespace of this
// process's own for root, the permission bits for anyone else.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(const QString& path) : path(path) {}
    ~ReadOnlyFolder() {
        if (mounted) {
            umount2(path.toLocal8Bit().constData(), MNT_DETACH);
        } else {
            chmod(path.toLocal8Bit().constData(), 0755);
        }
    }
    // Puts `content` in `name`, then makes the folder read-only; empty on success, else why not.
    std::string Make(const QString& name, const QByteArray& content) {
        const QByteArray p = path.toLocal8Bit();
        if (testenv::IsRoot()) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return std::string("no mount namespace: ") + std::strerror(errno);
            }
            if (mount("korvander-test", p.constData(), "tmpfs", 0, "size=64k") != 0) {
                return std::string("no tmpfs: ") + std::strerror(errno);
            }
            mounted = true;
        }
        QFile f(QDir(path).filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
            return "cannot write the old file";
        }
        f.close();
        if (mounted) {
            if (mount(nullptr, p.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return std::string("cannot remount read-only: ") + std::strerror(errno);
            }
        } else if (chmod(p.constData(), 0555) != 0) {
            return "cannot chmod";
        }
        return {};
    }

  private:
    QString path;
    bool mounted = false;
};

TEST_F(StatsWindowTest, FailedSaveShowsAMessageAndKeepsTheOldFile) {
    KnownRun();
    TfrmStats* w = Window();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    // A folder that is a file.
    const QString blocker = dir.filePath(QStringLiteral("plain"));
    QFile plain(blocker);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString underFile = blocker + QStringLiteral("/report.json");
    w->askSaveFileName = [&] { return underFile; };
    w->btnSaveReport->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(
        messages[0].rfind("Cannot save the report to \"" + underFile.toStdString() + "\".", 0), 0u)
        << messages[0];
    EXPECT_EQ(QFileInfo(blocker).size(), 0);

    // A folder that cannot be written, holding an older report.
    messages.clear();
    const QString folder = dir.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ReadOnlyFolder locked(folder);
    const std::string why = locked.Make(QStringLiteral("report.json"), "older report");
    if (!why.empty()) {
        GTEST_SKIP() << "a read-only folder cannot be made here: " << why;
    }
    const QString path = QDir(folder).filePath(QStringLiteral("report.json"));
    w->askSaveFileName = [&] { return path; };
    w->btnSaveReport->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Cannot save the report to \"" + path.toStdString() + "\".", 0), 0u)
        << messages[0];
    QFile kept(path);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("older report"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(StatsWindowTest, StartClearsTheWindow) {
    TfrmStats* w = Window();
    KnownRun();
    QTRY_COMPARE_WITH_TIMEOUT(w->FigureText(QStringLiteral("Tries")), QStringLiteral("4"), 2000);
    // The same number of tries again, every one a timeout: the count alone does not tell the
    // runs apart.
    fake.answers.clear();
    fake.defaultAnswer = Answer::NoReply;
    fake.noReplyStatusOf.clear();
    Run(QStringLiteral("4"));
    // The next reading sees the new run, however soon after the last one.
    w->Refresh();
    EXPECT_EQ(w->FigureText(QStringLiteral("Timeout")), QStringLiteral("4"));
    EXPECT_EQ(w->FigureText(QStringLiteral("Ok")), QStringLiteral("0"));
    EXPECT_EQ(w->FigureText(QStringLiteral("Corrupt replies")), QStringLiteral("0"));
    // A run of no probes leaves an empty window and an empty chart.
    Run(QStringLiteral("0"));
    QTRY_COMPARE_WITH_TIMEOUT(w->FigureText(QStringLiteral("Tries")), QStringLiteral("0"), 2000);
    EXPECT_EQ(w->FigureText(QStringLiteral("Timeout")), QStringLiteral("0"));
    EXPECT_EQ(w->FigureText(QStringLiteral("Round trip min")), QStringLiteral("-"));
    EXPECT_TRUE(w->chtTimeline->Series().buckets.empty());
    EXPECT_EQ(w->chtTimeline->accessibleDescription(), QStringLiteral("No probes yet"));
}

TEST_F(StatsWindowTest, FollowsTheRunShownOrHidden) {
    TfrmStats* w = Window();
    // Shown, it reads the engine four times a second; hidden, not at all.
    EXPECT_EQ(w->tmrRefresh->interval(), 250);
    EXPECT_TRUE(w->tmrRefresh->isActive());
    w->close();
    EXPECT_FALSE(w->tmrRefresh->isActive());
    // Hidden for the whole run: up to date the moment it is shown.
    KnownRun();
    EXPECT_EQ(w->FigureText(QStringLiteral("State")), QStringLiteral("No run yet"));
    w->ShowAndRaise();
    EXPECT_EQ(w->FigureText(QStringLiteral("Tries")), QStringLiteral("4"));
    EXPECT_EQ(w->FigureText(QStringLiteral("ICMP error")), QStringLiteral("1"));

    // Shown in the middle of a run: the run so far, and it is still going.
    w->close();
    QString triesAtShow, stateAtShow, reportAtShow;
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("running.json"));
    w->askSaveFileName = [&] { return saved; };
    fake.requests.clear();
    fake.answers.clear();
    // The run's probes go on off the GUI thread: the fifth waits while the GUI thread shows
    // the window.
    std::atomic<int> echoed{0};
    std::atomic<bool> fifthWaits{false};
    fake.onEcho = [&] {
        if (++echoed == 5) {
            fifthWaits = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (fifthWaits.exchange(false)) {
            form->actShowStats->trigger();
            triesAtShow = w->FigureText(QStringLiteral("Tries"));
            stateAtShow = w->FigureText(QStringLiteral("State"));
            w->btnCopyReport->click();
            reportAtShow = QGuiApplication::clipboard()->text();
            w->btnSaveReport->click();
        }
    });
    poll.start();
    Run(QStringLiteral("8"));
    EXPECT_EQ(triesAtShow, QStringLiteral("4"));
    EXPECT_EQ(stateAtShow, QStringLiteral("Running"));
    // Its report, like the tool's while it runs, has no end yet.
    EXPECT_EQ(reportAtShow.section(QLatin1Char('\n'), 3, 3),
              QStringLiteral("4 tries, 4 ok, 0 errors (0.00 %), running"));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Json::Value json;
    std::string errors;
    const std::string text = file.readAll().toStdString();
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &errors)) << errors;
    EXPECT_TRUE(json["ended_by"].isNull());
    EXPECT_EQ(json["tries"].asUInt64(), 4u);
    QTRY_COMPARE_WITH_TIMEOUT(w->FigureText(QStringLiteral("Tries")), QStringLiteral("8"), 2000);
    EXPECT_EQ(w->FigureText(QStringLiteral("State")), QStringLiteral("Ended by count"));
}

TEST_F(StatsWindowTest, KeyboardReachesEveryControlAndEscCloses) {
    KnownRun();
    TfrmStats* w = Window();
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    w->chtTimeline->setFocus();
    const std::vector<QWidget*> controls = {w->chtTimeline, w->chbLogScale, w->btnCopyReport,
                                            w->btnSaveReport, w->btnClose};
    std::vector<QWidget*> reached;
    for (size_t i = 0; i < controls.size() * 2 && reached.size() < controls.size(); ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (std::find(reached.begin(), reached.end(), focus) == reached.end()) {
            reached.push_back(focus);
        }
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    EXPECT_EQ(reached, controls);

    // The arrow keys walk the chart's columns and tell screen readers what is there.
    w->chtTimeline->setFocus();
    QTest::keyClick(w->chtTimeline, Qt::Key_Home);
    EXPECT_EQ(w->chtTimeline->CursorColumn(), 0);
    QTest::keyClick(w->chtTimeline, Qt::Key_Right);
    EXPECT_EQ(w->chtTimeline->CursorColumn(), 1);
    EXPECT_TRUE(w->chtTimeline->accessibleDescription().contains(
        QStringLiteral("At the cursor: 0.0 s to 0.1 s")))
        << w->chtTimeline->accessibleDescription().toStdString();

    // Space on the check box switches the axis to log scale.
    w->chbLogScale->setFocus();
    QTest::keyClick(w->chbLogScale, Qt::Key_Space);
    EXPECT_TRUE(w->chtTimeline->LogScale());

    // Enter on a focused button presses it, as Space does.
    QGuiApplication::clipboard()->clear();
    w->btnCopyReport->setFocus();
    QTest::keyClick(w->btnCopyReport, Qt::Key_Return);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("tries")));

    QTest::keyClick(w->btnCopyReport, Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(form->StatsWindow(), w);
}

// The chart as painted: 100 ms buckets, one per column, round trips of 1 to 2 ms, a spike of
// 5 to 9 ms in bucket 200, no reply in buckets 398 to 402 (a timeout in 400) and a mismatch in
// bucket 600.
stats::TimeSeries PaintedSeries(int buckets) {
    stats::TimeSeries s;
    s.buckets.resize(static_cast<size_t>(buckets));
    for (int i = 0; i < buckets; ++i) {
        stats::Bucket& b = s.buckets[static_cast<size_t>(i)];
        if (i >= 398 && i <= 402) {
            b.counts[static_cast<int>(engine::OutcomeKind::Timeout)] = i == 400 ? 1 : 0;
            continue;
        }
        const bool spike = i == 200;
        b.counts[static_cast<int>(i == 600 ? engine::OutcomeKind::Mismatch
                                           : engine::OutcomeKind::Ok)] = 2;
        b.replies = 2;
        b.rttMinMs = spike ? 5 : 1;
        b.rttMaxMs = spike ? 9 : 2;
        b.rttSumMs = b.rttMinMs + b.rttMaxMs;
    }
    return s;
}

bool IsCurve(QRgb pixel) {
    const QColor c(pixel);
    return c == statsview::TimelineChart::BandColor() || c == statsview::TimelineChart::MeanColor();
}

// The columns (of the plot) where a pixel above the plot has exactly `color`.
std::vector<int> ColumnsWithColor(const QImage& image, const QRect& plot, const QColor& color) {
    std::vector<int> columns;
    for (int x = plot.left(); x <= plot.right(); ++x) {
        for (int y = 0; y < plot.top(); ++y) {
            if (QColor(image.pixel(x, y)) == color) {
                columns.push_back(x - plot.left());
                break;
            }
        }
    }
    return columns;
}

TEST(TimelineChartPaint, BandMeanAndMarksWhereTheBucketsSay) {
    statsview::TimelineChart chart;
    chart.resize(800, 300);
    const QRect plot = chart.PlotRect();
    chart.SetSeries(PaintedSeries(plot.width()));
    for (const bool log : {false, true}) {
        chart.SetLogScale(log);
        QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
        chart.render(&image);
        const statsview::YAxis axis = statsview::ChooseYAxis(chart.Mapped(), log);
        const double top = plot.top();
        const double bottom = plot.bottom() + 1;
        struct Expect {
            int column;
            double minMs, maxMs;  // the band; maxMs 0: no band nor mean line
            // Nothing drawn above the first or below the second: the mean line from the
            // neighbours reaches into the spike's column.
            double clearAboveMs, clearBelowMs;
        } cases[] = {{100, 1, 2, 2, 1}, {200, 5, 9, 9, 1}, {400, 0, 0, 0, 0}, {700, 1, 2, 2, 1}};
        for (const Expect& e : cases) {
            const int x = plot.left() + e.column;
            const std::string where = "column " + std::to_string(e.column) + (log ? " log" : "");
            if (e.maxMs == 0) {
                for (int y = plot.top(); y <= plot.bottom(); ++y) {
                    EXPECT_FALSE(IsCurve(image.pixel(x, y))) << where << " row " << y;
                }
                continue;
            }
            const auto row = [&](double ms) { return statsview::YFor(axis, ms, top, bottom); };
            const int high = static_cast<int>(std::floor(row(e.maxMs)));
            const int low = static_cast<int>(std::ceil(row(e.minMs)));
            ASSERT_GT(low - high, 3) << where;
            for (int y = high + 1; y < low; ++y) {
                EXPECT_TRUE(IsCurve(image.pixel(x, y))) << where << " row " << y;
            }
            for (int y = plot.top() + 1; y < row(e.clearAboveMs) - 2; ++y) {
                EXPECT_FALSE(IsCurve(image.pixel(x, y))) << where << " row " << y;
            }
            for (int y = static_cast<int>(row(e.clearBelowMs)) + 3; y < plot.bottom(); ++y) {
                EXPECT_FALSE(IsCurve(image.pixel(x, y))) << where << " row " << y;
            }
        }
        // Each failure's mark in its lane, over its column, and nowhere else.
        const auto near = [](const std::vector<int>& columns, int at) {
            return !columns.empty() && columns.front() >= at - 6 && columns.back() <= at + 6;
        };
        const QColor colours[] = {
            statsview::TimelineChart::MarkColor(statsview::MarkKind::Timeout),
            statsview::TimelineChart::MarkColor(statsview::MarkKind::Mismatch),
            statsview::TimelineChart::MarkColor(statsview::MarkKind::IcmpError)};
        EXPECT_TRUE(near(ColumnsWithColor(image, plot, colours[0]), 400));
        EXPECT_TRUE(near(ColumnsWithColor(image, plot, colours[1]), 600));
        EXPECT_TRUE(ColumnsWithColor(image, plot, colours[2]).empty());
    }
}

TEST(TimelineChartPaint, EachKindHasItsColourShapeAndLegend) {
    // Shapes told apart without colour: the covered pixels of any two kinds differ widely.
    std::vector<QImage> masks;
    for (int k = 0; k < statsview::kMarkKinds; ++k) {
        QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        statsview::TimelineChart::DrawMark(p, static_cast<statsview::MarkKind>(k), QPointF(10, 10),
                                           14);
        p.end();
        masks.push_back(image);
    }
    for (int a = 0; a < statsview::kMarkKinds; ++a) {
        for (int b = a + 1; b < statsview::kMarkKinds; ++b) {
            int differ = 0;
            for (int y = 0; y < 20; ++y) {
                for (int x = 0; x < 20; ++x) {
                    differ += (qAlpha(masks[a].pixel(x, y)) > 128) !=
                              (qAlpha(masks[b].pixel(x, y)) > 128);
                }
            }
            EXPECT_GT(differ, 20) << "kinds " << a << " and " << b;
            EXPECT_NE(statsview::TimelineChart::MarkColor(static_cast<statsview::MarkKind>(a)),
                      statsview::TimelineChart::MarkColor(static_cast<statsview::MarkKind>(b)));
        }
    }
    // The legend: each kind's name beside an icon in its colour.
    stats::RunStats rs;
    TfrmStats w(rs, {});
    const QList<QLabel*> labels = w.findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    for (int k = 0; k < statsview::kMarkKinds; ++k) {
        const auto kind = static_cast<statsview::MarkKind>(k);
        const QString name = QString::fromLatin1(statsview::MarkName(kind));
        int at = -1;
        for (int i = 1; i < labels.size(); ++i) {
            at = labels[i]->text() == name ? i : at;
        }
        ASSERT_GE(at, 1) << name.toStdString();
        const QImage icon = labels[at - 1]->pixmap().toImage();
        bool coloured = false;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                coloured |= QColor(icon.pixel(x, y)) == statsview::TimelineChart::MarkColor(kind);
            }
        }
        EXPECT_TRUE(coloured) << name.toStdString();
    }
}

TEST(TimelineChartPaint, HoverTellsTheColumnsSpanAndCounts) {
    statsview::TimelineChart chart;
    chart.resize(800, 300);
    chart.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
    const QRect plot = chart.PlotRect();
    chart.SetSeries(PaintedSeries(plot.width()));
    const QPoint over(plot.left() + 400, plot.center().y());
    QHelpEvent hover(QEvent::ToolTip, over, chart.mapToGlobal(over));
    QApplication::sendEvent(&chart, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), QStringLiteral("40.0 s to 40.1 s\n1 tries: 0 ok, 1 timeout, "
                                               "0 mismatch, 0 ICMP error, 0 local\nno reply"));
    const QPoint spike(plot.left() + 200, plot.center().y());
    QHelpEvent onSpike(QEvent::ToolTip, spike, chart.mapToGlobal(spike));
    QApplication::sendEvent(&chart, &onSpike);
    EXPECT_TRUE(QToolTip::text().endsWith(
        QStringLiteral("\nround trip min 5.000, mean 7.000, max 9.000 ms")))
        << QToolTip::text().toStdString();
    // Left of the plot, over the axis labels: no tooltip.
    const QPoint axis(plot.left() - 10, plot.center().y());
    QHelpEvent offPlot(QEvent::ToolTip, axis, chart.mapToGlobal(axis));
    QApplication::sendEvent(&chart, &offPlot);
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 2000);
}

}  // namespace
