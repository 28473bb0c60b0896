// The Statistics window over runs through the fake echo facility: built alone, the figures, the
// report, saving, keyboard and screen-reader access; from the main window, how it is built and
// how it follows the main window's runs.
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
#include <QFontInfo>
#include <QGroupBox>
#include <QHelpEvent>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/FormMain.h"
#include "ping/Ping.h"
#include "ping/Run.h"
#include "platform/Messages.h"
#include "settings/Settings.h"
#include "stats/Events.h"
#include "stats/FailureLog.h"
#include "stats/Figures.h"
#include "stats/Report.h"
#include "stats/RunStats.h"
#include "statsview/FailuresModel.h"
#include "statsview/FigureWidgets.h"
#include "statsview/FormStats.h"
#include "statsview/PathTab.h"
#include "statsview/TimelineChart.h"
#include "support/FakeIcmpApi.h"
#include "support/MainWindowRun.h"
#include "support/TestEnv.h"

using Answer = FakeIcmpApi::Answer;

namespace {

// The fake facility, keeping what each request carried.
class RecordingFake : public FakeIcmpApi {
  public:
    // One entry per echo, appended in the order the calls arrive, so index 0 is the first probe
    // since the vector was last empty. Tests read payloads back from here to work out which byte
    // was corrupted. It also drives the lookup in noReplyStatusOf, so clearing it starts that
    // numbering again from 0.
    std::vector<std::vector<uint8_t>> requests;
    // Status of the n-th echo (from 0) when it gets no reply; the default otherwise.
    std::map<int, uint32_t> noReplyStatusOf;

    // Stores a copy of the payload, picks the status this echo reports if it goes unanswered, then
    // leaves the answer itself to the base class. The recording comes first, so anything the base
    // class calls during the echo already finds this request counted.
    uint32_t IcmpSendEcho(platform::IcmpHandle handle, platform::IPAddr destination,
                          const void* data, uint16_t size,
                          const platform::IP_OPTION_INFORMATION* options, void* reply,
                          uint32_t replySize, uint32_t timeoutMs) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        requests.emplace_back(bytes, bytes + size);
        // The request is already stored, so its index is size minus one: during the fourth echo
        // the vector holds four entries and the key looked up is 3.
        const auto it = noReplyStatusOf.find(static_cast<int>(requests.size()) - 1);
        // Assigned on each call, with the timeout status as fallback, so a status chosen for one
        // echo does not stick to those after it. With {3, host unreachable}, echo 2 reports a
        // timeout and echo 3 the unreachable host.
        noReplyStatus = it != noReplyStatusOf.end() ? it->second : platform::IP_REQ_TIMED_OUT;
        return FakeIcmpApi::IcmpSendEcho(handle, destination, data, size, options, reply, replySize,
                                         timeoutMs);
    }
};

// What a screen reader walking the window meets: the names of every object it does not skip,
// in tree order, and their roles.
void CollectAccessible(QAccessibleInterface* iface, std::vector<QString>* names,
                       std::map<QString, QAccessible::Role>* roles = nullptr, int depth = 0) {
    // The depth limit ends the walk even if the accessible tree is very deep or leads back into
    // itself. A null interface counts as an object that is not there.
    if (iface == nullptr || depth > 20) {
        return;
    }
    // An invisible object is left out together with its whole subtree, because the walk returns
    // before it gets to the children.
    if (iface->state().invisible) {
        return;
    }
    const QString name = iface->text(QAccessible::Name);
    if (!name.isEmpty()) {
        // Duplicates are kept on purpose: the tests count how often a text occurs, so a figure
        // read out twice shows up as 2.
        names->push_back(name);
        if (roles != nullptr) {
            // emplace does not overwrite, so when several objects share a name the role kept is
            // that of the first one met, which is the outermost on its branch because parents are
            // visited before their children.
            roles->emplace(name, iface->role());
        }
    }
    for (int i = 0; i < iface->childCount(); ++i) {
        CollectAccessible(iface->child(i), names, roles, depth + 1);
    }
}

// The fake facility with what each probe of a known run gets.
class StatsWindowBase : public testing::Test {
  protected:
    // A run of `packets` probes to 127.0.0.1, as the main window makes one.
    virtual void Run(const QString& packets, const QString& limit = QStringLiteral("100")) = 0;

    // ok, timeout, a corrupted echo (one bit of the middle byte), an ICMP error.
    void KnownRun() {
        // The fixed seed makes whatever the run draws from rand() repeat from one execution to the
        // next. The check at the end still guards the one property the tests need, a third payload
        // that is not empty, since an empty one has no byte to corrupt.
        srand(7);
        // Answers are given by position: echo 0 succeeds, 1 and 3 get no reply, 2 comes back
        // damaged. The status map then turns only echo 3 from a timeout into host unreachable, so
        // the four tries give one outcome each of ok, timeout, mismatch and ICMP error.
        fake.answers = {Answer::Echo, Answer::NoReply, Answer::Corrupt, Answer::NoReply};
        fake.noReplyStatusOf = {{3, platform::IP_DEST_HOST_UNREACHABLE}};
        Run(QStringLiteral("4"));
        ASSERT_EQ(fake.requests.size(), 4u);
        ASSERT_GT(fake.requests[2].size(), 0u) << "the corrupted probe needs a payload";
    }

    RecordingFake fake;
    std::unique_ptr<ScopedFakeIcmp> installed;
    // Texts passed to the message hook, in order. Tests expect it to be empty after a success and
    // to hold exactly one entry after a failed save, so it is cleared between two failures in the
    // same test.
    std::vector<std::string> messages;
};

// The Statistics window built alone, over figures of the test's own that a run of the engine
// through the fake facility fills, the way the main window runs one (on this thread here).
class StatsWindowAlone : public StatsWindowBase {
  protected:
    void SetUp() override {
        installed = std::make_unique<ScopedFakeIcmp>(fake);
        platform::SetShowMessageHook([this](const std::string& m) { messages.push_back(m); });
        PingInit();
    }
    void TearDown() override {
        window.reset();
        PingCleanup();
        installed.reset();
        platform::SetShowMessageHook({});
    }

    void Run(const QString& packets, const QString& limit = QStringLiteral("100")) override {
        ping::RunConfig config;
        config.count = packets.toULongLong();
        config.errorLimit = limit.toULongLong();
        runStats.Reset();
        clock = stats::RunClock();
        clock.Start();
        header = stats::ReportHeader{"127.0.0.1", "127.0.0.1"};
        header.meta.parameters.count = config.count;
        header.meta.parameters.errorLimit = config.errorLimit;
        header.meta.parameters.sesThresholdPercent = runStats.Config().sesThresholdPercent;
        clock.Stamp(&header.meta);
        failures.Reset(header.meta.startedAt);
        started = running = true;
        ping::RunHooks hooks;
        hooks.outcome = [this](const ping::ProbeOutcome& outcome) {
            runStats.Add(outcome);
            failures.Add(outcome);
        };
        const ping::ProbeStep probe = [](uint64_t) {
            ping::ProbeOutcome outcome;
            Ping("127.0.0.1", static_cast<unsigned int>(rand() % 1024), &outcome);
            return outcome;
        };
        const std::atomic<bool> stop{false};
        const ping::RunResult result = ping::ExecuteRun(config, probe, hooks, stop);
        clock.Stop();
        header.endedBy = result.endedBy;
        running = false;
    }

    stats::ReportHeader RunHeader() const {
        stats::ReportHeader stamped = header;
        if (started) {
            clock.Stamp(&stamped.meta);
        }
        return stamped;
    }

    TfrmStats* Window() {
        if (window == nullptr) {
            window = std::make_unique<TfrmStats>(runStats, failures, [this] {
                return StatsRunInfo{RunHeader(), started, running};
            });
        }
        window->ShowAndRaise();
        return window.get();
    }

    stats::RunStats runStats;
    stats::FailureLog failures;
    stats::ReportHeader header;
    stats::RunClock clock;
    bool started = false;
    bool running = false;
    std::unique_ptr<TfrmStats> window;
};

// The main window's part: its View menu builds the window, its runs are what the window
// follows.
class StatsWindowTest : public StatsWindowBase {
  protected:
    // The fake and the message hook are set before TfrmMain is built, so whatever its constructor
    // does already meets both of them.
    void SetUp() override {
        installed = std::make_unique<ScopedFakeIcmp>(fake);
        platform::SetShowMessageHook([this](const std::string& m) { messages.push_back(m); });
        form = std::make_unique<TfrmMain>();
    }
    // Takes things down in reverse. The form goes first, PingCleanup then runs while the fake is
    // still installed, and only after that is the fake removed. The hook has to be reset here
    // because its lambda holds a pointer to this fixture, which is about to be destroyed.
    void TearDown() override {
        form.reset();
        PingCleanup();
        installed.reset();
        platform::SetShowMessageHook({});
    }

    void Run(const QString& packets, const QString& limit = QStringLiteral("100")) override {
        StartRun(*form, QStringLiteral("127.0.0.1"), packets, limit);
    }

    // Goes through the menu action as a user would, which builds the window the first time and
    // shows the same one later. The form keeps ownership, so the pointer must not be deleted and
    // is good only while the form lives.
    TfrmStats* Window() {
        form->actShowStats->trigger();
        return form->StatsWindow();
    }

    std::unique_ptr<TfrmMain> form;
};

TEST_F(StatsWindowTest, BuiltOnFirstUseInTheViewMenuAfterLog) {
    // Has to come before the first call of Window(), since triggering the action is what creates
    // the window.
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
    // Comparing pointers proves that closing only hid the window. A rebuilt one would lose its
    // state and leave the pointers held by callers dangling.
    EXPECT_EQ(Window(), w);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(StatsWindowAlone, FiguresOfAKnownRun) {
    KnownRun();
    TfrmStats* w = Window();
    // Timeout, mismatch and ICMP error in a row: one burst of three from try 2.
    EXPECT_TRUE(w->chtTimeline->accessibleDescription().contains(
        QStringLiteral("failures in bursts (failures in consecutive tries): 1, the longest began")))
        << w->chtTimeline->accessibleDescription().toStdString();
    EXPECT_TRUE(w->chtTimeline->accessibleDescription().contains(
        QStringLiteral("with try 2 and lasted 3 tries")));
    // The timeout and the ICMP error, each alone without a reply.
    EXPECT_TRUE(
        w->FigureText(QStringLiteral("Longest outage")).startsWith(QStringLiteral("1 try (")))
        << w->FigureText(QStringLiteral("Longest outage")).toStdString();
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
    // Every figure reaches a screen reader once, as one text with its caption; the caption is
    // not read a second time on its own.
    std::vector<QString> names;
    std::map<QString, QAccessible::Role> roles;
    CollectAccessible(QAccessible::queryAccessibleInterface(w), &names, &roles);
    const auto times = [&](const QString& text) {
        return std::count(names.begin(), names.end(), text);
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(w->FigureText(name), value) << name.toStdString();
        EXPECT_EQ(times(name + QStringLiteral(": ") + value), 1) << name.toStdString();
    }
    for (const QString& name : w->FigureNames()) {
        EXPECT_EQ(times(w->FigureAccessibleText(name)), 1) << name.toStdString();
        EXPECT_EQ(times(name), 0) << "a bare caption: " << name.toStdString();
    }
    EXPECT_EQ(times(QStringLiteral("Tries: 4")), 1);
    EXPECT_EQ(roles[QStringLiteral("Statistics")], QAccessible::Window);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(w)->role(), QAccessible::Window);
    const size_t payloadBits = (fake.requests[0].size() + corrupted.size()) * 8;
    EXPECT_EQ(w->FigureText(QStringLiteral("Bit error rate")),
              QString::asprintf("%.1e over %zu bits", 1.0 / static_cast<double>(payloadBits),
                                payloadBits));

    // The chart says what it is; the legend's symbols are named.
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(w->chtTimeline);
    EXPECT_EQ(chart->role(), QAccessible::Chart);
    EXPECT_TRUE(chart->text(QAccessible::Name).startsWith(QStringLiteral("Timeline chart")));
    for (const char* symbol :
         {"legend: round trip min..max", "legend: mean", "legend: timeout", "legend: mismatch",
          "legend: ICMP error", "legend: local", "legend: share failed"}) {
        EXPECT_EQ(times(QString::fromLatin1(symbol)), 1) << symbol;
    }
    // The chart marks each failure once, by kind.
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
    const QStringList tip = w->chtTimeline->DescribeColumn(0).split(QLatin1Char('\n'));
    ASSERT_GE(tip.size(), 2);
    EXPECT_TRUE(tip[0].startsWith(QStringLiteral("0.0 s to 0.1 s ("))) << tip[0].toStdString();
    EXPECT_EQ(tip[1],
              QStringLiteral("4 tries: 1 ok, 1 timeout, 1 mismatch, 1 ICMP error, 0 local"));
}

// A run of every kind of outcome: outages of one to five tries, corruption at eight offsets,
// ICMP errors, a local failure, late and duplicate replies.
void FeedEveryKind(stats::RunStats& rs) {
    using ping::OutcomeKind;
    int64_t at = 0;
    const auto add = [&](OutcomeKind kind, int64_t rttUs, uint32_t status) {
        ping::ProbeOutcome o;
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
        ping::ProbeOutcome o = add(OutcomeKind::Ok, i * 100, platform::IP_SUCCESS);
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
        ping::ProbeOutcome o = add(OutcomeKind::Mismatch, 20000, platform::IP_SUCCESS);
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
    ping::ProbeOutcome twice = add(OutcomeKind::Ok, 1000, platform::IP_SUCCESS);
    twice.duplicates = 3;
    twice.damagedDuplicates = 2;
    twice.socketDrops = 4;
    rs.Add(twice);
    rs.Add(add(OutcomeKind::Local, -1, platform::IP_GENERAL_FAILURE));
}

// Every figure against the engine's summary of a run fed straight to the statistics, with the
// values chosen apart, so a figure that shows another one's value is caught.
TEST(StatsWindowFigures, EveryValueOfTheSummary) {
    stats::RunStats rs;
    FeedEveryKind(rs);
    StatsRunInfo info;
    info.header.target = "lab-host";
    info.header.hostChecksumErrors = 7;
    info.header.datagramSocket = true;
    info.started = true;
    info.running = true;
    stats::FailureLog failures;
    TfrmStats w(rs, failures, [&] { return info; });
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
        {"Acceptance", "-"},  // no criteria set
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
        {"Socket drops",
         "4 replies dropped by this host's receive buffer: the loss figure includes them"},
        {"Bit error rate", QString::asprintf("%.1e over %llu bits", s.bitErrorRate,
                                             static_cast<unsigned long long>(s.bitsCompared))},
        {"Bit positions",
         "bit 0: 2, bit 1: 8, bit 2: 4, bit 3: 0, bit 4: 0, bit 5: 0, bit 6: 0, bit 7: 2"},
        // The six most frequent, most frequent first.
        {"Offsets", "5 x2, 6 x2, 9 x1, 12 x1, 20 x1, 30 x1, ..."},
        // The engine's seconds, each under its own name.
        {"Seconds observed", n(s.seconds.observed)},
        {"Error-free seconds", n(s.seconds.errorFree)},
        {"Errored seconds", n(s.seconds.errored)},
        {"Severely errored seconds", n(s.seconds.severelyErrored)},
        {"Unavailable seconds",
         n(s.seconds.unavailable) + (s.seconds.unavailableNow ? ", unavailable now" : "")},
        {"Availability", s.seconds.hasAvailability
                             ? QString::asprintf("%.2f %%", s.seconds.availabilityPercent)
                             : QStringLiteral("-")},
        // Each ratio a figure of its own, so a listener hears which is which.
        {"Errored second ratio",
         s.seconds.hasRatios ? QString::asprintf("%.4f", s.seconds.esr) : QStringLiteral("-")},
        {"Severely errored second ratio",
         s.seconds.hasRatios ? QString::asprintf("%.4f", s.seconds.sesr) : QStringLiteral("-")},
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

// Each figure the table of figures names for the window is shown there, with the value the
// summary's text gives it; the window shows no other but its verdict and its headline.
TEST(StatsWindowFigures, EachFigureOfTheTableIsShown) {
    stats::RunStats rs;
    FeedEveryKind(rs);
    StatsRunInfo info;
    info.header.target = "lab-host";
    info.header.hostChecksumErrors = 7;
    info.header.datagramSocket = true;
    info.started = true;
    info.running = info.header.running = true;
    stats::FailureLog failures;
    TfrmStats w(rs, failures, [&] { return info; });
    const stats::Summary s = rs.Snapshot();
    const stats::FigureInput in{info.header, s};
    QSet<QString> named = {QStringLiteral("Acceptance"), QStringLiteral("Summary")};
    for (const stats::Figure& f : stats::Figures()) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ((f.faces & stats::kWindow) != 0, f.window != nullptr);
        if (f.window == nullptr) {
            continue;
        }
        named.insert(QString::fromLatin1(f.window));
        ASSERT_NE(w.FigureWidget(QString::fromLatin1(f.window)), nullptr);
        if (f.unit == stats::Unit::Shape || !stats::Read(f, in).Has()) {
            continue;  // a shape of the window's own, or nothing to show yet
        }
        // The value whole, not a part of a longer number.
        const QString value = QString::fromStdString(stats::SummaryText(f, in));
        const QRegularExpression whole(QStringLiteral("(^|[^0-9.])") +
                                           QRegularExpression::escape(value) +
                                           QStringLiteral("($|[^0-9.])"),
                                       QRegularExpression::CaseInsensitiveOption);
        EXPECT_TRUE(whole.match(w.FigureText(QString::fromLatin1(f.window))).hasMatch())
            << value.toStdString() << " in " << w.FigureText(f.window).toStdString();
    }
    const QStringList shown = w.FigureNames();
    EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()), named);
}

TEST_F(StatsWindowAlone, CopyReportIsTheToolsSummary) {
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
    // With nothing answering, each probe is an error. That is what lets the second case reach its
    // limit of 2 errors long before its 20 packets, while the others stay under their limit of
    // 100.
    fake.defaultAnswer = Answer::NoReply;
    TfrmStats* w = Window();
    for (const Case& c : cases) {
        StartRun(*form, c.target, c.packets, c.limit);
        // Reads the statistics now instead of waiting for the window's timer, so the checks below
        // cannot meet the figures of the case before.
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
        // The request is recorded before the base class handles the echo, so a size of 3 means the
        // third probe is under way. It still finishes and is counted, hence the 3 tries expected
        // below out of 50.
        if (fake.requests.size() == 3) {
            form->btnStopClick();
        }
    };
    // The cases above left their requests in the vector. Without this the size would already be
    // past 3 and the stop would not be triggered.
    fake.requests.clear();
    Run(QStringLiteral("50"));
    w->Refresh();
    EXPECT_EQ(w->FigureText(QStringLiteral("State")), QStringLiteral("Stopped"));
    EXPECT_EQ(w->FigureText(QStringLiteral("Tries")), QStringLiteral("3"));
    EXPECT_EQ(stats::SummaryJson(form->RunHeader(), form->runStats.Snapshot())["ended_by"],
              "interrupt");
}

TEST_F(StatsWindowAlone, SaveReportWritesTheToolsJson) {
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
              Json::writeString(writer, stats::SummaryJson(RunHeader(), runStats.Snapshot())));
    EXPECT_EQ(parsed["tries"].asUInt64(), 4u);
    EXPECT_EQ(parsed["failures"]["icmp_error"].asUInt64(), 1u);
    EXPECT_EQ(parsed["corruption"]["bits"].asUInt64(), 1u);
    EXPECT_EQ(parsed["ended_by"].asString(), "count");
    // When and how it was measured: the run's start and end, and the window's parameters.
    EXPECT_TRUE(std::regex_match(parsed["started_at"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << parsed["started_at"];
    EXPECT_GE(parsed["ended_at"].asString(), parsed["started_at"].asString());
    EXPECT_GE(parsed["duration_s"].asDouble(), 0.0);
    EXPECT_EQ(parsed["parameters"]["count"].asUInt64(), 4u);
    EXPECT_EQ(parsed["parameters"]["error_limit"].asUInt64(), 100u);
    EXPECT_EQ(parsed["parameters"]["size_max"].asUInt(), 1023u);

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
    // Only remembers the path. The folder must exist before Make is called, because Make mounts
    // over it or changes its mode but does not create it.
    explicit ReadOnlyFolder(const QString& path) : path(path) {}
    // Undoes what Make did, so that the temporary folder around it can be removed. An object of
    // this class therefore has to be declared after that folder's owner, to be destroyed before
    // it. The detaching unmount goes through even if a file in the mount is still open.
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
        // Permission bits do not stop root from writing, so root needs a mount that is read-only
        // itself. Other users cannot mount, but for them the mode of the folder is enough.
        if (testenv::IsRoot()) {
            // The new namespace alone is not enough: mounts marked as shared would still pass
            // changes on to the rest of the system. Making the whole tree private first keeps the
            // tmpfs visible only in here. If either step is not permitted, the reason goes back to
            // the caller, which skips.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return std::string("no mount namespace: ") + std::strerror(errno);
            }
            if (mount("korvander-test", p.constData(), "tmpfs", 0, "size=64k") != 0) {
                return std::string("no tmpfs: ") + std::strerror(errno);
            }
            // Set as soon as the mount stands, not at the end, so that the destructor unmounts it
            // even when writing the file or the remount fails.
            mounted = true;
        }
        // Written after the tmpfs is mounted, since a mount hides whatever the folder held before,
        // and ahead of the step that makes it read-only.
        QFile f(QDir(path).filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
            return "cannot write the old file";
        }
        // Closed before the folder is locked: it flushes the buffered content, and a file system
        // with a file open for writing refuses to be remounted read-only.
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
    // Tells the destructor which of the two ways was taken: true means unmount, false means
    // restore the mode.
    bool mounted = false;
};

TEST_F(StatsWindowAlone, FailedSaveShowsAMessageAndKeepsTheOldFile) {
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
    // Opened before the run, unlike in the tests that open it afterwards, so the figures have to
    // arrive through the window's own refresh. The macro below keeps the event loop going for up
    // to two seconds while it waits for that.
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
    // Nothing is read while the window is hidden, so the figures still show the state from before
    // the run, even though the engine has finished it.
    EXPECT_EQ(w->FigureText(QStringLiteral("State")), QStringLiteral("No run yet"));
    // Showing the window has to refresh it on the spot: the checks below follow with no event loop
    // in between, so a timer could not have fired yet.
    w->ShowAndRaise();
    EXPECT_EQ(w->FigureText(QStringLiteral("Tries")), QStringLiteral("4"));
    EXPECT_EQ(w->FigureText(QStringLiteral("ICMP error")), QStringLiteral("1"));

    // Shown in the middle of a run: the run so far, and it is still going.
    w->close();
    // Filled in while the run goes on and checked after it: Run returns only when the probes are
    // done, and by then the live figures have moved on.
    QString triesAtShow, stateAtShow, reportAtShow;
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("running.json"));
    w->askSaveFileName = [&] { return saved; };
    fake.requests.clear();
    fake.answers.clear();
    // The run's probes go on off the GUI thread: the fifth waits while the GUI thread shows
    // the window.
    std::atomic<int> echoed{0};
    // Set by the thread that sends the probes and read by the GUI thread, so it has to be atomic.
    // It carries the signal across, because widgets may be touched only on the GUI thread.
    std::atomic<bool> fifthWaits{false};
    fake.onEcho = [&] {
        // Holding the fifth echo for 300 ms keeps the statistics at four finished tries. The pause
        // has to outlast the polling interval plus showing, copying and saving; otherwise the
        // fifth try could be counted and the expected 4 would no longer hold.
        if (++echoed == 5) {
            fifthWaits = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // exchange reads the flag and clears it in one step, so the block runs once however many
        // times the timer fires during the pause.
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
    // The key is there but null while the run has not ended; the State figure says "Running" at
    // the same moment.
    EXPECT_TRUE(json["ended_by"].isNull());
    EXPECT_EQ(json["tries"].asUInt64(), 4u);
    QTRY_COMPARE_WITH_TIMEOUT(w->FigureText(QStringLiteral("Tries")), QStringLiteral("8"), 2000);
    EXPECT_EQ(w->FigureText(QStringLiteral("State")), QStringLiteral("Ended by count"));
}

TEST_F(StatsWindowAlone, KeyboardReachesEveryControlAndEscCloses) {
    KnownRun();
    TfrmStats* w = Window();
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    // From the tab bar, Tab reaches each figure in turn, then the chart and its controls.
    w->tabs->tabBar()->setFocus();
    const std::vector<QWidget*> controls = {w->chtTimeline,   w->cmbXAxis,      w->chbLogScale,
                                            w->btnCopyReport, w->btnSaveReport, w->btnClose};
    std::vector<QWidget*> reached;
    for (int i = 0; i < 80 && (reached.empty() || reached.back() != w->btnClose); ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (std::find(reached.begin(), reached.end(), focus) == reached.end()) {
            reached.push_back(focus);
        }
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    for (const QString& name : w->FigureNames()) {
        const auto figure = std::find_if(reached.begin(), reached.end(), [&](QWidget* r) {
            return r->accessibleName() == w->FigureAccessibleText(name);
        });
        EXPECT_NE(figure, reached.end()) << name.toStdString();
    }
    std::vector<QWidget*> reachedControls;
    for (QWidget* r : reached) {
        if (std::find(controls.begin(), controls.end(), r) != controls.end()) {
            reachedControls.push_back(r);
        }
    }
    EXPECT_EQ(reachedControls, controls);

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
            b.counts[static_cast<int>(ping::OutcomeKind::Timeout)] = i == 400 ? 1 : 0;
            continue;
        }
        const bool spike = i == 200;
        b.counts[static_cast<int>(i == 600 ? ping::OutcomeKind::Mismatch : ping::OutcomeKind::Ok)] =
            2;
        b.replies = 2;
        b.rttMinMs = spike ? 5 : 1;
        b.rttMaxMs = spike ? 9 : 2;
        b.rttSumMs = b.rttMinMs + b.rttMaxMs;
    }
    return s;
}

bool IsCurve(const statsview::ChartColors& colors, QRgb pixel) {
    // Exact colours only. Smoothed edge pixels, a mix with the background, do not count as curve,
    // so the callers leave a few rows of slack at the edges.
    const QColor c(pixel);
    return c == colors.band || c == colors.mean;
}

// The columns (of the plot) where a pixel above the plot has exactly `color`.
std::vector<int> ColumnsWithColor(const QImage& image, const QRect& plot, const QColor& color) {
    std::vector<int> columns;
    for (int x = plot.left(); x <= plot.right(); ++x) {
        // Searches only the rows above the plot, where the marks have their lanes, and stops at
        // the first hit, so a column is listed once. The result is in rising order, which lets
        // callers judge the whole spread by the first and last entries.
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
    // The size must be set before PlotRect is asked for, since the number of buckets is taken from
    // the plot's width. One bucket per pixel column makes the column numbers below the same as the
    // bucket indexes.
    chart.resize(900, 300);
    const QRect plot = chart.PlotRect();
    chart.SetSeries(PaintedSeries(plot.width()));
    const statsview::ChartColors colors = chart.Colors();
    for (const bool log : {false, true}) {
        chart.SetLogScale(log);
        QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
        chart.render(&image);
        // The test places values with the same axis functions as the chart, so the expected rows
        // follow the scale in use and need no separate numbers for linear and log.
        const statsview::YAxis axis = statsview::ChooseYAxis(chart.Mapped(), log);
        const double top = plot.top();
        // QRect::bottom() is the last row inside the rectangle, so one is added to get the edge
        // where the axis ends.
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
                    EXPECT_FALSE(IsCurve(colors, image.pixel(x, y))) << where << " row " << y;
                }
                continue;
            }
            const auto row = [&](double ms) { return statsview::YFor(axis, ms, top, bottom); };
            // Rows count downwards, so the maximum gives the smaller row number. Rounding down for
            // the upper edge and up for the lower one, then testing strictly between them, leaves
            // out rows the band covers only in part.
            const int high = static_cast<int>(std::floor(row(e.maxMs)));
            const int low = static_cast<int>(std::ceil(row(e.minMs)));
            // Makes sure there are rows to test: with the band squeezed to a line, the loop below
            // would have nothing to check and would pass.
            ASSERT_GT(low - high, 3) << where;
            for (int y = high + 1; y < low; ++y) {
                EXPECT_TRUE(IsCurve(colors, image.pixel(x, y))) << where << " row " << y;
            }
            for (int y = plot.top() + 1; y < row(e.clearAboveMs) - 2; ++y) {
                EXPECT_FALSE(IsCurve(colors, image.pixel(x, y))) << where << " row " << y;
            }
            for (int y = static_cast<int>(row(e.clearBelowMs)) + 3; y < plot.bottom(); ++y) {
                EXPECT_FALSE(IsCurve(colors, image.pixel(x, y))) << where << " row " << y;
            }
        }
        // Each failure's mark in its lane, over its column, and nowhere else.
        const auto near = [](const std::vector<int>& columns, int at) {
            // Requires at least one hit and none further than 6 pixels away. Because the columns
            // are sorted, the first and last are enough to rule out a stray mark elsewhere in the
            // lanes.
            return !columns.empty() && columns.front() >= at - 6 && columns.back() <= at + 6;
        };
        const QColor colours[] = {colors.marks[static_cast<int>(statsview::MarkKind::Timeout)],
                                  colors.marks[static_cast<int>(statsview::MarkKind::Mismatch)],
                                  colors.marks[static_cast<int>(statsview::MarkKind::IcmpError)]};
        EXPECT_TRUE(near(ColumnsWithColor(image, plot, colours[0]), 400));
        EXPECT_TRUE(near(ColumnsWithColor(image, plot, colours[1]), 600));
        // The series holds no ICMP error, so its colour must not appear at all. This also catches
        // a mark painted in another kind's colour.
        EXPECT_TRUE(ColumnsWithColor(image, plot, colours[2]).empty());
    }
}

TEST(TimelineChartPaint, EachKindHasItsColourShapeAndLegend) {
    // Shapes told apart without colour: the covered pixels of any two kinds differ widely.
    std::vector<QImage> masks;
    const statsview::ChartColors colors = statsview::ChartColors::For(QApplication::palette());
    for (int k = 0; k < statsview::kMarkKinds; ++k) {
        QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        statsview::TimelineChart::DrawMark(p, static_cast<statsview::MarkKind>(k), QPointF(10, 10),
                                           14, colors);
        p.end();
        masks.push_back(image);
    }
    for (int a = 0; a < statsview::kMarkKinds; ++a) {
        for (int b = a + 1; b < statsview::kMarkKinds; ++b) {
            int differ = 0;
            for (int y = 0; y < 20; ++y) {
                for (int x = 0; x < 20; ++x) {
                    // Only coverage is compared: a pixel counts as drawn when it is more than half
                    // opaque, whatever its colour. Of the 400 pixels, more than 20 must differ
                    // between any two kinds.
                    differ += (qAlpha(masks[a].pixel(x, y)) > 128) !=
                              (qAlpha(masks[b].pixel(x, y)) > 128);
                }
            }
            EXPECT_GT(differ, 20) << "kinds " << a << " and " << b;
            EXPECT_NE(colors.marks[a], colors.marks[b]);
        }
    }
    // The legend: each kind's name beside an icon in its colour.
    stats::RunStats rs;
    stats::FailureLog failures;
    TfrmStats w(rs, failures, {});
    const QList<QLabel*> labels = w.findChildren<QLabel*>();
    for (int k = 0; k < statsview::kMarkKinds; ++k) {
        const auto kind = static_cast<statsview::MarkKind>(k);
        const QString name = QString::fromLatin1(statsview::MarkName(kind));
        // Relies on the legend putting each icon label directly before its text label in the list
        // of children. The search starts at 1 so that a label always stands before the match; -1
        // means the name was not found.
        int at = -1;
        for (int i = 1; i < labels.size(); ++i) {
            at = labels[i]->text() == name ? i : at;
        }
        ASSERT_GE(at, 1) << name.toStdString();
        const QImage icon = labels[at - 1]->pixmap().toImage();
        bool coloured = false;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                // One pixel of the exact colour is enough, as most of a small icon is background,
                // outline or smoothing.
                coloured |= QColor(icon.pixel(x, y)) == colors.marks[k];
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
    EXPECT_EQ(QToolTip::text(), QStringLiteral("40.0 s to 40.1 s\n1 try: 0 ok, 1 timeout, "
                                               "0 mismatch, 0 ICMP error, 0 local\nno reply"));
    const QPoint spike(plot.left() + 200, plot.center().y());
    QHelpEvent onSpike(QEvent::ToolTip, spike, chart.mapToGlobal(spike));
    QApplication::sendEvent(&chart, &onSpike);
    EXPECT_TRUE(QToolTip::text().endsWith(
        QStringLiteral("\nround trip min 5.000, mean 7.000, max 9.000 ms")))
        << QToolTip::text().toStdString();
    // With the run's start on the wall clock, the span's time of day too.
    chart.SetWallStart(QDateTime(QDate(2026, 12, 25), QTime(18, 0, 0)));
    EXPECT_TRUE(chart.DescribeColumn(400).startsWith(
        QStringLiteral("40.0 s to 40.1 s (18:00:40.000 to 18:00:40.100)\n")))
        << chart.DescribeColumn(400).toStdString();
    // By try number: the tries and when they left.
    stats::TrySeries tries;
    tries.width = 20;
    tries.buckets.resize(static_cast<size_t>(plot.width()));
    for (size_t i = 0; i < tries.buckets.size(); ++i) {
        stats::Bucket& b = tries.buckets[i];
        b.counts[static_cast<int>(ping::OutcomeKind::Ok)] = 20;
        b.firstSentMs = static_cast<double>(i) * 1000;
        b.lastSentMs = static_cast<double>(i) * 1000 + 900;
    }
    chart.SetTries(tries);
    chart.SetXAxis(statsview::XAxis::Try);
    EXPECT_TRUE(chart.DescribeColumn(2).startsWith(
        QStringLiteral("tries 41 to 60, sent 2.0 s to 2.9 s (18:00:02.000 to 18:00:02.900)\n")))
        << chart.DescribeColumn(2).toStdString();
    chart.SetXAxis(statsview::XAxis::Time);
    // Left of the plot, over the axis labels: no tooltip.
    const QPoint axis(plot.left() - 10, plot.center().y());
    QHelpEvent offPlot(QEvent::ToolTip, axis, chart.mapToGlobal(axis));
    QApplication::sendEvent(&chart, &offPlot);
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 2000);
}

// Parses any JSON text, not only an event line; one caller uses it to build an expected array. A
// parse error is reported as a test failure and an empty value is returned, so the calling test
// goes on to its other checks.
Json::Value ParseLine(const std::string& line) {
    Json::Value parsed;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &parsed, &errors)) << errors;
    return parsed;
}

std::set<std::string> KeysOf(const Json::Value& v) {
    // Names in a set compare without regard to order, and equality shows both missing and extra
    // keys.
    const auto names = v.getMemberNames();
    return {names.begin(), names.end()};
}

// The list of a known run: a row per failure with its try, kind, code, size, sender and bytes;
// sorting, copying, and the saved JSON Lines with the keys and values of the tool's --events.
TEST_F(StatsWindowAlone, FailuresListOfAKnownRun) {
    const auto before = std::chrono::system_clock::now();
    KnownRun();
    const auto after = std::chrono::system_clock::now();
    TfrmStats* w = Window();
    statsview::FailuresModel* m = w->Failures();
    ASSERT_EQ(m->rowCount(), 3);
    const auto cell = [&](int row, int column) {
        return m->data(m->index(row, column)).toString();
    };
    const std::vector<uint8_t>& corrupted = fake.requests[2];
    const size_t offset = corrupted.size() / 2;
    const QString differing = QStringLiteral("%1: 0x%2 -> 0x%3")
                                  .arg(offset)
                                  .arg(corrupted[offset], 2, 16, QLatin1Char('0'))
                                  .arg(corrupted[offset] ^ 1, 2, 16, QLatin1Char('0'));
    using C = statsview::FailuresModel;
    struct Row {
        const char *tryNo, *kind, *status;
        size_t request;
        QString from, bytes;
    } rows[] = {{"2", "timeout", "11010", 1, {}, {}},
                {"3", "mismatch", "0", 2, {}, differing},
                {"4", "icmp_error", "11003", 3, QStringLiteral("sender"), {}}};
    const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)"));
    for (int r = 0; r < 3; ++r) {
        const Row& e = rows[r];
        EXPECT_TRUE(time.match(cell(r, C::Time)).hasMatch()) << cell(r, C::Time).toStdString();
        EXPECT_EQ(cell(r, C::Try), QString::fromLatin1(e.tryNo));
        EXPECT_EQ(cell(r, C::Kind), QString::fromLatin1(e.kind));
        EXPECT_EQ(cell(r, C::Status), QString::fromLatin1(e.status));
        EXPECT_EQ(cell(r, C::Size), QString::number(fake.requests[e.request].size()));
        EXPECT_EQ(cell(r, C::From).isEmpty(), e.from.isEmpty()) << r;
        EXPECT_EQ(cell(r, C::Differing), e.bytes);
        // Within the run, on the wall clock.
        const QDateTime at =
            QDateTime::fromString(cell(r, C::Time), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        EXPECT_GE(at.toMSecsSinceEpoch() + 1,
                  std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch())
                      .count());
        EXPECT_LE(at.toMSecsSinceEpoch(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch())
                      .count());
    }
    EXPECT_EQ(w->lblFailures->text(), QStringLiteral("3 failures"));
    EXPECT_EQ(w->lblFailures->accessibleName(), QString());

    // Sorted by a header click, by kind's name; back by try.
    w->grdFailures->sortByColumn(C::Kind, Qt::AscendingOrder);
    EXPECT_EQ(cell(0, C::Kind), QStringLiteral("icmp_error"));
    EXPECT_EQ(cell(1, C::Kind), QStringLiteral("mismatch"));
    EXPECT_EQ(cell(2, C::Kind), QStringLiteral("timeout"));
    w->grdFailures->sortByColumn(C::Try, Qt::DescendingOrder);
    EXPECT_EQ(cell(0, C::Try), QStringLiteral("4"));

    // Copied: the selected rows, or all of them, tab-separated under the header.
    QGuiApplication::clipboard()->clear();
    w->btnCopyFailures->click();
    QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5);  // the header, three rows, the empty rest after the last end
    EXPECT_EQ(lines[0], QStringLiteral("Time\tTry\tKind\tStatus\tSize\tFrom\tDiffering bytes"));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("\t4\ticmp_error\t11003\t")));
    w->grdFailures->selectRow(1);
    w->grdFailures->setFocus();
    QTest::keySequence(w->grdFailures, QKeySequence::Copy);
    lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].endsWith(
        QStringLiteral("\t3\tmismatch\t0\t%1\t\t%2").arg(fake.requests[2].size()).arg(differing)))
        << lines[1].toStdString();

    // Saved: one --events object a line, in the order they happened.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("failures.jsonl"));
    w->askFailuresFileName = [&] { return path; };
    w->btnSaveFailures->click();
    EXPECT_TRUE(messages.empty());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList saved = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    ASSERT_EQ(saved.size(), 4);
    EXPECT_TRUE(saved[3].isEmpty());
    const std::set<std::string> common = {"time", "seq", "kind", "status", "size", "rtt_us"};
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    const Json::Value timeout = ParseLine(saved[0].toStdString());
    EXPECT_EQ(KeysOf(timeout), common);
    // One time for both: the list's, to the millisecond, is the saved line's.
    w->grdFailures->sortByColumn(C::Try, Qt::AscendingOrder);
    for (int r = 0; r < 3; ++r) {
        const QDateTime saved_at = QDateTime::fromString(
            QString::fromStdString(ParseLine(saved[r].toStdString())["time"].asString()),
            Qt::ISODateWithMs);
        const auto micros =
            QString::fromStdString(ParseLine(saved[r].toStdString())["time"].asString())
                .mid(20, 6)
                .toLongLong();
        const QDateTime listed = QDateTime::fromString(m->data(m->index(r, C::Time)).toString(),
                                                       QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        EXPECT_EQ(listed.toMSecsSinceEpoch(),
                  saved_at.toMSecsSinceEpoch() - saved_at.time().msec() + micros / 1000)
            << r;
    }
    EXPECT_TRUE(std::regex_match(timeout["time"].asString(), iso));
    EXPECT_EQ(timeout["seq"].asUInt64(), 2u);
    EXPECT_EQ(timeout["kind"].asString(), "timeout");
    EXPECT_EQ(timeout["status"].asUInt(), 11010u);
    EXPECT_TRUE(timeout["rtt_us"].isNull());
    const Json::Value mismatch = ParseLine(saved[1].toStdString());
    std::set<std::string> keys = common;
    keys.insert({"reply_size", "checksum", "differing"});
    EXPECT_EQ(KeysOf(mismatch), keys);
    EXPECT_EQ(mismatch["size"].asUInt(), fake.requests[2].size());
    EXPECT_EQ(mismatch["differing"], ParseLine(QStringLiteral("[[%1, %2, %3]]")
                                                   .arg(offset)
                                                   .arg(corrupted[offset])
                                                   .arg(corrupted[offset] ^ 1)
                                                   .toStdString()));
    const Json::Value icmp = ParseLine(saved[2].toStdString());
    keys = common;
    keys.insert("from");
    EXPECT_EQ(KeysOf(icmp), keys);
    EXPECT_EQ(icmp["status"].asUInt(), 11003u);
    // The sender as the list shows it (the fake facility names none).
    w->grdFailures->sortByColumn(C::Try, Qt::AscendingOrder);
    EXPECT_EQ(icmp["from"].asString(), cell(2, C::From).toStdString());
    // The file name offered: the target and the start.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^korvander-127\.0\.0\.1-\d{8}-\d{6}\.json$)"))
                    .match(w->ReportFileName())
                    .hasMatch())
        << w->ReportFileName().toStdString();
}

// The report's file name carries the target, made safe for a file name, and the local start.
TEST(StatsWindowReport, FileNameOfTargetAndStart) {
    stats::RunStats rs;
    stats::FailureLog failures;
    StatsRunInfo info;
    TfrmStats w(rs, failures, [&] { return info; });
    // Before any run has started there is neither a target nor a time to use, so a fixed name is
    // offered.
    EXPECT_EQ(w.ReportFileName(), QStringLiteral("korvander-report.json"));
    info.started = true;
    // Built in local time and then converted to a time point, so the expected 18:00:00 in the name
    // holds in whatever time zone the test runs.
    const QDateTime start = QDateTime(QDate(2026, 12, 25), QTime(18, 0, 0));
    info.header.meta.startedAt =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(start.toMSecsSinceEpoch()));
    // Letters, digits, dots and hyphens stay, while each colon, percent sign or slash becomes one
    // underscore. The two colons of "fe80::1%eth0" therefore give two underscores.
    for (const auto& [target, name] :
         std::vector<std::pair<std::string, QString>>{{"198.51.100.2", "198.51.100.2"},
                                                      {"fe80::1%eth0", "fe80__1_eth0"},
                                                      {"lab-host.example", "lab-host.example"},
                                                      {"a/b", "a_b"}}) {
        info.header.target = target;
        EXPECT_EQ(w.ReportFileName(),
                  QStringLiteral("korvander-%1-20261225-180000.json").arg(name));
    }
}

// Longer figures during a run (many status codes, a long target) leave the window's size alone.
TEST(StatsWindowLayout, TheWindowDoesNotResizeItself) {
    stats::RunStats rs;
    stats::FailureLog failures;
    StatsRunInfo info;
    info.started = true;
    info.running = true;
    info.header.target = "a-rather-long-name-of-a-host-under-test.lab.example";
    TfrmStats w(rs, failures, [&] { return info; });
    w.resize(900, 640);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.Refresh(true);
    QCoreApplication::processEvents();
    const QSize size = w.size();
    for (uint32_t code = 11001; code < 11040; ++code) {
        ping::ProbeOutcome o;
        o.kind = ping::OutcomeKind::IcmpError;
        o.status = code;
        o.seq = code;
        o.sentAtUs = code * 1000;
        rs.Add(o);
    }
    w.Refresh(true);
    QCoreApplication::processEvents();
    QTest::qWait(50);
    EXPECT_EQ(w.size(), size);
    EXPECT_TRUE(w.FigureText(QStringLiteral("Status codes"))
                    .startsWith(QStringLiteral("11001 x1, 11002 x1")));
}

// The x axis by try number: timeouts' waits take no width; the choice is kept in the settings.
TEST(StatsWindowAxis, ByTryNumberAndRemembered) {
    Settings::Statistics options;
    stats::RunStats rs;
    stats::FailureLog failures;
    // 100 quick replies, then 10 timeouts of a second each.
    for (uint64_t i = 1; i <= 110; ++i) {
        ping::ProbeOutcome o;
        o.seq = i;
        if (i <= 100) {
            o.kind = ping::OutcomeKind::Ok;
            o.status = platform::IP_SUCCESS;
            o.sentAtUs = static_cast<int64_t>(i) * 1000;
            o.roundTripUs = 500;
        } else {
            o.kind = ping::OutcomeKind::Timeout;
            o.status = platform::IP_REQ_TIMED_OUT;
            o.sentAtUs = 100000 + static_cast<int64_t>(i - 101) * 1000000;
        }
        rs.Add(o);
    }
    TfrmStats w(rs, failures, {}, &options);
    w.chtTimeline->resize(800, 300);
    EXPECT_EQ(w.chtTimeline->Axis(), statsview::XAxis::Time);
    const auto repliedShare = [&] {
        const statsview::Timeline& t = w.chtTimeline->Mapped();
        size_t replied = 0;
        for (const statsview::Column& c : t.columns) {
            replied += c.HasRtt() ? 1 : 0;
        }
        return static_cast<double>(replied) / static_cast<double>(t.columns.size());
    };
    EXPECT_LT(repliedShare(), 0.05);  // 0.1 s of replies in 10 s
    w.cmbXAxis->setCurrentIndex(1);
    EXPECT_EQ(w.chtTimeline->Axis(), statsview::XAxis::Try);
    EXPECT_TRUE(options.timelineByTry);
    EXPECT_DOUBLE_EQ(w.chtTimeline->Mapped().span, 110);
    EXPECT_NEAR(repliedShare(), 100.0 / 110, 0.02);
    // A window made later starts with the choice.
    TfrmStats again(rs, failures, {}, &options);
    EXPECT_EQ(again.chtTimeline->Axis(), statsview::XAxis::Try);
    EXPECT_EQ(again.cmbXAxis->currentIndex(), 1);
}

// Ctrl+Right and Ctrl+Left take the cursor from failure to failure (the marks of buckets 400
// and 600), staying put past the last; a column no try left in says it is waiting.
TEST(TimelineChartAccess, CtrlArrowsJumpBetweenFailures) {
    statsview::TimelineChart chart;
    chart.resize(800, 300);
    chart.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
    chart.SetSeries(PaintedSeries(chart.PlotRect().width()));
    ASSERT_GT(chart.PlotRect().width(), 600);
    const struct {
        Qt::Key key;
        int cursor;
    } presses[] = {{Qt::Key_Right, 400},
                   {Qt::Key_Right, 600},
                   {Qt::Key_Right, 600},
                   {Qt::Key_Left, 400},
                   {Qt::Key_Left, 400}};
    for (const auto& press : presses) {
        QTest::keyClick(&chart, press.key, Qt::ControlModifier);
        EXPECT_EQ(chart.CursorColumn(), press.cursor);
    }
    EXPECT_TRUE(chart.accessibleDescription().contains(
        QStringLiteral("At the cursor: 40.0 s to 40.1 s\n1 try: 0 ok, 1 timeout")))
        << chart.accessibleDescription().toStdString();
    QTest::keyClick(&chart, Qt::Key_End);
    QTest::keyClick(&chart, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(chart.CursorColumn(), 600);
    EXPECT_EQ(chart.DescribeColumn(399),
              QStringLiteral("39.9 s to 40.0 s\nwaiting: no try was sent in this span"));
}

// The description says whether the failures spread or come in bursts (failures in consecutive
// tries), and when the longest burst began and how long it was.
TEST(TimelineChartAccess, DescriptionTellsWhereTheFailuresLie) {
    statsview::TimelineChart chart;
    chart.resize(800, 300);
    const stats::TimeSeries series = PaintedSeries(chart.PlotRect().width());
    chart.SetFailureRuns(0, {1, 401, 40000, 1000});
    chart.SetSeries(series);
    EXPECT_TRUE(chart.accessibleDescription().contains(
        QStringLiteral("; the failures spread, none in consecutive tries; by time")))
        << chart.accessibleDescription().toStdString();
    chart.SetWallStart(QDateTime(QDate(2026, 12, 25), QTime(18, 0, 0)));
    chart.SetFailureRuns(3, {7, 401, 40000, 7002.117});
    chart.SetSeries(series);
    EXPECT_TRUE(chart.accessibleDescription().contains(QStringLiteral(
        "; failures in bursts (failures in consecutive tries): 3, the longest began at 18:00:40 "
        "(40.0 s into the run) with try 401 and lasted 7 tries (7002.117 ms)")))
        << chart.accessibleDescription().toStdString();
}

// A screen reader announces a focused object's changed description: during a run the chart's
// changes at most once every 10 s; a move of the cursor or the run's end at once.
TEST(TimelineChartAccess, DescriptionChangesRarelyDuringARun) {
    statsview::TimelineChart chart;
    chart.resize(600, 240);
    qint64 now = 0;
    chart.clockMs = [&] { return now; };
    QStringList seen;
    stats::TimeSeries s;
    for (int tick = 0; tick < 120; ++tick) {  // 30 s at the window's 250 ms
        now = tick * 250;
        stats::Bucket b;
        b.counts[static_cast<int>(ping::OutcomeKind::Ok)] = 1;
        b.replies = 1;
        b.rttMinMs = b.rttMaxMs = b.rttSumMs = 1 + tick % 3;
        s.buckets.push_back(b);
        chart.SetSeries(s, true);
        if (seen.isEmpty() || seen.last() != chart.accessibleDescription()) {
            seen << chart.accessibleDescription();
        }
    }
    EXPECT_LE(seen.size(), 4);  // 0 s, 10 s, 20 s, and the first reading's "No probes yet"
    EXPECT_GE(seen.size(), 3);
    EXPECT_FALSE(chart.accessibleDescription().startsWith(QStringLiteral("120 tries")));
    // The run ends: the description tells it at once.
    chart.SetSeries(s, false);
    EXPECT_TRUE(chart.accessibleDescription().startsWith(QStringLiteral("120 tries")))
        << chart.accessibleDescription().toStdString();
    // The user moves the cursor: at once, too.
    chart.SetSeries(s, true);
    QTest::keyClick(&chart, Qt::Key_Home);
    EXPECT_TRUE(chart.accessibleDescription().contains(QStringLiteral("At the cursor")));
}

// The strip under the plot: each column's colour is the share of its tries that failed, on a
// ramp from none to all, corrupt echoes in their own hue; a host that answers nothing fills it.
stats::TimeSeries ShareSeries(int columns, const std::map<int, std::pair<int, int>>& failedOf10,
                              ping::OutcomeKind kind = ping::OutcomeKind::Timeout) {
    stats::TimeSeries s;
    s.buckets.resize(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        stats::Bucket& b = s.buckets[static_cast<size_t>(i)];
        const auto it = failedOf10.find(i);
        const int failed = it != failedOf10.end() ? it->second.first : 0;
        const int tries = it != failedOf10.end() ? it->second.second : 10;
        b.counts[static_cast<int>(kind)] = static_cast<uint64_t>(failed);
        b.counts[static_cast<int>(ping::OutcomeKind::Ok)] = static_cast<uint64_t>(tries - failed);
        b.replies = static_cast<uint64_t>(tries - failed) +
                    (kind == ping::OutcomeKind::Mismatch ? static_cast<uint64_t>(failed) : 0);
        b.rttMinMs = 1;
        b.rttMaxMs = 2;
        b.rttSumMs = 1.5 * static_cast<double>(b.replies);
    }
    return s;
}

double Distance(const QColor& a, const QColor& b) {
    // Straight-line distance between the colours as points in RGB: 0 for the same colour, about
    // 441 from black to white. The thresholds in the tests below are on this scale.
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

TEST(TimelineChartPaint, TheStripShowsTheShareThatFailed) {
    statsview::TimelineChart chart;
    chart.resize(700, 260);
    const QRect plot = chart.PlotRect();
    const QRect strip = chart.StripRect();
    ASSERT_GT(strip.top(), plot.bottom());
    const statsview::ChartColors colors = chart.Colors();
    const auto stripAt = [&](int column) {
        QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
        chart.render(&image);
        return QColor(image.pixel(strip.left() + column, strip.center().y()));
    };
    // Columns: 100 none of 10 failed, 200 one, 300 five, 400 all; 500 no tries at all.
    chart.SetSeries(ShareSeries(plot.width(),
                                {{200, {1, 10}}, {300, {5, 10}}, {400, {10, 10}}, {500, {0, 0}}}));
    const QColor none = stripAt(100), one = stripAt(200), half = stripAt(300), all = stripAt(400);
    EXPECT_EQ(none, colors.stripNone);
    EXPECT_EQ(all, colors.loss);
    EXPECT_EQ(stripAt(500), colors.base);
    EXPECT_GT(Distance(one, none), 40) << "a single failure must show";
    EXPECT_GT(Distance(half, none), Distance(one, none) + 40);
    EXPECT_GT(Distance(all, none), Distance(half, none) + 40);
    EXPECT_EQ(colors.Strip(0.5, 0), half);
    // Corrupt echoes in their own hue.
    chart.SetSeries(ShareSeries(plot.width(), {{400, {10, 10}}}, ping::OutcomeKind::Mismatch));
    EXPECT_EQ(stripAt(400), colors.corrupt);
    EXPECT_GT(Distance(colors.corrupt, colors.loss), 60);
}

TEST(TimelineChartPaint, ADeadHostFillsTheStripAndSaysSo) {
    statsview::TimelineChart chart;
    chart.resize(700, 260);
    const QRect plot = chart.PlotRect();
    const QRect strip = chart.StripRect();
    stats::TimeSeries s;
    s.widthMs = 1000;
    s.buckets.resize(40);  // 40 s of timeouts, one a second
    for (stats::Bucket& b : s.buckets) {
        b.counts[static_cast<int>(ping::OutcomeKind::Timeout)] = 1;
    }
    chart.SetSeries(s);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    chart.render(&image);
    const statsview::ChartColors colors = chart.Colors();
    for (int x = strip.left(); x <= strip.right(); ++x) {
        ASSERT_EQ(QColor(image.pixel(x, strip.center().y())), colors.loss) << "column " << x;
    }
    // The note in the middle of the plot: text where the plot is otherwise empty.
    int textPixels = 0;
    for (int y = plot.center().y() - 10; y <= plot.center().y() + 10; ++y) {
        for (int x = plot.left() + plot.width() / 4; x < plot.right() - plot.width() / 4; ++x) {
            textPixels += statsview::Contrast(QColor(image.pixel(x, y)), colors.base) > 3 ? 1 : 0;
        }
    }
    EXPECT_GT(textPixels, 50);
    EXPECT_TRUE(chart.accessibleDescription().contains(QStringLiteral("no reply")));
}

// With a dark palette every colour drawn comes from it: the pixels are the chart's colours or
// the smoothing between two of them, and labels and marks stand out from the base by 3:1.
TEST(TimelineChartPaint, ADarkPaletteIsFollowed) {
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1f, 0x22));
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x30));
    dark.setColor(QPalette::Text, QColor(0xdf, 0xe1, 0xe5));
    dark.setColor(QPalette::WindowText, QColor(0xdf, 0xe1, 0xe5));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x7a, 0xd6));
    statsview::TimelineChart chart;
    chart.setPalette(dark);
    QFont big = chart.font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    chart.setFont(big);
    chart.resize(900, 360);
    stats::TimeSeries s = PaintedSeries(chart.PlotRect().width());
    s.buckets[500].counts[static_cast<int>(ping::OutcomeKind::IcmpError)] = 1;
    s.buckets[550].counts[static_cast<int>(ping::OutcomeKind::Local)] = 1;
    chart.SetSeries(s);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    chart.render(&image);
    const statsview::ChartColors c = chart.Colors();
    EXPECT_EQ(c.base, dark.color(QPalette::Base));
    EXPECT_EQ(c.text, dark.color(QPalette::Text));
    for (const QColor& mark : c.marks) {
        EXPECT_GE(statsview::Contrast(mark, c.base), 3.0) << mark.name().toStdString();
    }
    EXPECT_GE(statsview::Contrast(c.mean, c.base), 3.0);
    EXPECT_GE(statsview::Contrast(c.loss, c.base), 3.0);
    EXPECT_GE(statsview::Contrast(c.corrupt, c.base), 3.0);
    std::vector<QColor> drawn = {c.base, c.text,      c.grid, c.frame,  c.band,
                                 c.mean, c.stripNone, c.loss, c.corrupt};
    drawn.insert(drawn.end(), std::begin(c.marks), std::end(c.marks));
    for (double share : {0.1, 0.2, 0.5}) {
        drawn.push_back(c.Strip(share, 0));
    }
    // Off every segment between two drawn colours by more than rounding: a colour of its own.
    const auto fromPalette = [&](const QColor& p) {
        for (size_t a = 0; a < drawn.size(); ++a) {
            for (size_t b = a; b < drawn.size(); ++b) {
                const double abx = drawn[b].red() - drawn[a].red(),
                             aby = drawn[b].green() - drawn[a].green(),
                             abz = drawn[b].blue() - drawn[a].blue();
                const double len = abx * abx + aby * aby + abz * abz;
                const double t = len == 0 ? 0
                                          : std::clamp(((p.red() - drawn[a].red()) * abx +
                                                        (p.green() - drawn[a].green()) * aby +
                                                        (p.blue() - drawn[a].blue()) * abz) /
                                                           len,
                                                       0.0, 1.0);
                const double dx = drawn[a].red() + t * abx - p.red(),
                             dy = drawn[a].green() + t * aby - p.green(),
                             dz = drawn[a].blue() + t * abz - p.blue();
                if (dx * dx + dy * dy + dz * dz <= 9) {
                    return true;
                }
            }
        }
        return false;
    };
    // Smoothed marks blend their fill, their outline and the base.
    const auto inTriangle = [](const QColor& p, const QColor& a, const QColor& b, const QColor& c) {
        const double u[3] = {double(b.red() - a.red()), double(b.green() - a.green()),
                             double(b.blue() - a.blue())};
        const double v[3] = {double(c.red() - a.red()), double(c.green() - a.green()),
                             double(c.blue() - a.blue())};
        const double w[3] = {double(p.red() - a.red()), double(p.green() - a.green()),
                             double(p.blue() - a.blue())};
        const auto dot = [](const double* x, const double* y) {
            return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
        };
        const double uu = dot(u, u), uv = dot(u, v), vv = dot(v, v);
        const double det = uu * vv - uv * uv;
        if (det == 0) {
            return false;
        }
        const double s = (vv * dot(w, u) - uv * dot(w, v)) / det;
        const double t = (uu * dot(w, v) - uv * dot(w, u)) / det;
        if (s < -0.02 || t < -0.02 || s + t > 1.02) {
            return false;
        }
        double r = 0;
        for (int i = 0; i < 3; ++i) {
            const double d = w[i] - s * u[i] - t * v[i];
            r += d * d;
        }
        return r <= 9;
    };
    const auto fromMark = [&](const QColor& p) {
        for (const QColor& mark : c.marks) {
            if (inTriangle(p, mark, c.text, c.base)) {
                return true;
            }
        }
        return false;
    };
    int foreign = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor p(image.pixel(x, y));
            if (!fromPalette(p) && !fromMark(p) && ++foreign <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << " " << p.name().toStdString();
            }
        }
    }
    EXPECT_EQ(foreign, 0);
    // Labels in the larger font: the widest y label and the lanes' marks fit the left margin,
    // nothing is cut at the widget's left edge.
    const QFontMetrics fm(big);
    EXPECT_GE(chart.PlotRect().left(), fm.horizontalAdvance(QStringLiteral("10000 ms")));
    for (int y = 0; y < image.height(); ++y) {
        EXPECT_EQ(QColor(image.pixel(0, y)), c.base) << "row " << y;
    }
    // The labels are legible: text pixels at full contrast in the left margin.
    int legible = 0;
    for (int y = chart.PlotRect().top(); y < chart.PlotRect().bottom(); ++y) {
        for (int x = 0; x < chart.PlotRect().left() - 4; ++x) {
            legible += QColor(image.pixel(x, y)) == c.text ? 1 : 0;
        }
    }
    EXPECT_GT(legible, 20);
}

}  // namespace

namespace {

// What a figure label shows, read as its value: the breaks of no width and the blanks that
// keep words together taken out, the status codes' lines joined as the value lists them.
QString AsValue(const QString& shown) {
    QString text = shown;
    text.remove(QChar(0x200b)).replace(QChar(0xa0), QLatin1Char(' '));
    return text.replace(QLatin1Char('\n'), QStringLiteral(", "));
}

// Laid out as the label lays out its text: no line wider than the label, all lines within its
// height.
::testing::AssertionResult HoldsItsText(const statsview::FigureLabel* label) {
    const QRect room = label->contentsRect();
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room.width());
        if (line.naturalTextWidth() > room.width()) {
            return ::testing::AssertionFailure()
                   << "a line " << line.naturalTextWidth() << " px wide in " << room.width();
        }
        height += line.height();
    }
    layout.endLayout();
    if (height > room.height() + 1) {
        return ::testing::AssertionFailure() << height << " px of lines in " << room.height();
    }
    if (!label->parentWidget()->rect().contains(label->geometry())) {
        return ::testing::AssertionFailure() << "outside its group";
    }
    return ::testing::AssertionSuccess();
}

QPalette DarkPalette() {
    QPalette dark;
    for (auto [role, rgb] : std::initializer_list<std::pair<QPalette::ColorRole, QRgb>>{
             {QPalette::Window, 0x2b2d30},
             {QPalette::WindowText, 0xdfe1e5},
             {QPalette::Base, 0x1e1f22},
             {QPalette::Text, 0xdfe1e5},
             {QPalette::Button, 0x3c3f41},
             {QPalette::ButtonText, 0xdfe1e5},
             {QPalette::Highlight, 0x3d7ad6},
             {QPalette::HighlightedText, 0xffffff}}) {
        dark.setColor(role, QColor(rgb));
    }
    return dark;
}

}  // namespace

// At every font size the desktop offers and in a light and a dark palette, at the window's
// smallest size and its first one: each figure shows its whole value in the room it has (the
// offset lists whole or shortened, the whole list in the tooltip and the accessible text), in a
// colour that reads against the window, and the chart keeps its height and clear axis labels.
// STATSVIEW_FONT_SHOTS=<folder> saves each window as drawn.
TEST(StatsWindowLayout, EveryFigureWholeAtEveryFontSize) {
    stats::RunStats rs;
    FeedEveryKind(rs);
    for (uint32_t code = 11001; code < 11006; ++code) {
        ping::ProbeOutcome o;
        o.kind = ping::OutcomeKind::IcmpError;
        o.status = code;
        rs.Add(o);
    }
    StatsRunInfo info;
    info.started = true;
    info.header.target = "a-rather-long-name-of-a-host-under-test.lab.example";
    info.header.hostChecksumErrors = 7;
    info.header.datagramSocket = true;
    stats::FailureLog failures;
    const QFont original = QApplication::font();
    const QPalette light = QApplication::palette();
    const QString shots = qEnvironmentVariable("STATSVIEW_FONT_SHOTS");
    for (int points = 8; points <= 20; ++points) {
        QFont font = original;
        font.setPointSize(points);
        QApplication::setFont(font);
        for (const auto& [paletteName, palette] :
             {std::pair{"light", light}, std::pair{"dark", DarkPalette()}}) {
            QApplication::setPalette(palette);
            TfrmStats w(rs, failures, [&] { return info; });
            w.chtTimeline->SetSeries(PaintedSeries(600));
            // As it opens, at its least size, at its first size on a large screen.
            for (const QSize size : {QSize(), QSize(1, 1), QSize(1040, 700)}) {
                if (size.isValid()) {
                    w.resize(size);
                }
                w.show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
                QCoreApplication::processEvents();
                SCOPED_TRACE(QStringLiteral("%1 pt, %2 palette, %3 x %4")
                                 .arg(points)
                                 .arg(QLatin1String(paletteName))
                                 .arg(w.width())
                                 .arg(w.height())
                                 .toStdString());
                auto* area = w.findChild<QScrollArea*>(QStringLiteral("scrFigures"));
                ASSERT_NE(area, nullptr);
                // Nothing runs off the page's right edge.
                EXPECT_LE(area->widget()->width(), area->viewport()->width());
                for (const QString& name : w.FigureNames()) {
                    const auto* label =
                        dynamic_cast<const statsview::FigureLabel*>(w.FigureWidget(name));
                    if (label == nullptr) {
                        continue;  // the bit positions' bars
                    }
                    SCOPED_TRACE(name.toStdString());
                    const QString value = w.FigureText(name);
                    EXPECT_TRUE(HoldsItsText(label));
                    EXPECT_TRUE(w.FigureAccessibleText(name).endsWith(value));
                    if (label->MayShorten() && label->text() != value) {
                        EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
                        EXPECT_TRUE(value.startsWith(label->text().chopped(1)));
                        EXPECT_EQ(label->toolTip(), value);
                    } else {
                        EXPECT_EQ(AsValue(label->text()), value);
                    }
                    EXPECT_GE(statsview::Contrast(label->palette().color(label->foregroundRole()),
                                                  label->palette().color(QPalette::Window)),
                              4.5);
                }
                statsview::TimelineChart* chart = w.chtTimeline;
                EXPECT_GE(chart->height(), chart->minimumSizeHint().height());
                const auto labels = chart->AxisLabels();
                const QFontMetrics fm(chart->font());
                int yLabels = 0;
                for (size_t i = 0; i < labels.size(); ++i) {
                    yLabels += labels[i].text.endsWith(QStringLiteral(" ms")) ? 1 : 0;
                    EXPECT_TRUE(QRectF(chart->rect()).contains(labels[i].rect));
                    EXPECT_LE(fm.horizontalAdvance(labels[i].text), labels[i].rect.width())
                        << labels[i].text.toStdString();
                    for (size_t j = 0; j < i; ++j) {
                        EXPECT_FALSE(labels[i].rect.intersects(labels[j].rect))
                            << labels[i].text.toStdString() << " over "
                            << labels[j].text.toStdString();
                    }
                }
                EXPECT_GE(yLabels, 2);
                if (!shots.isEmpty()) {
                    w.grab().save(QStringLiteral("%1/stats-%2pt-%3-%4x%5.png")
                                      .arg(shots)
                                      .arg(points)
                                      .arg(QLatin1String(paletteName))
                                      .arg(w.width())
                                      .arg(w.height()));
                }
            }
        }
    }
    QApplication::setFont(original);
    QApplication::setPalette(light);
}

// The Path tab's MTU table keeps its fixed pitch at the size the user chose, as it opens and
// when the font changes later.
TEST(StatsWindowLayout, TheMtuTableFollowsTheFontSize) {
    stats::RunStats rs;
    stats::FailureLog failures;
    StatsRunInfo info;
    const QFont original = QApplication::font();
    QFont big = original;
    big.setPointSize(13);
    QApplication::setFont(big);
    TfrmStats w(rs, failures, [&] { return info; });
    const QLabel* mtu = w.Path()->lblMtu;
    EXPECT_EQ(mtu->font().pointSizeF(), 13.0);
    EXPECT_TRUE(QFontInfo(mtu->font()).fixedPitch());
    big.setPointSize(17);
    QApplication::setFont(big);
    QCoreApplication::processEvents();
    EXPECT_EQ(mtu->font().pointSizeF(), 17.0);
    QApplication::setFont(original);
}
