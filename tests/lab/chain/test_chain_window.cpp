// The Statistics window's Path tab at the end of the chain lab: a path run through the socket
// the window's echo service opened (as a window whose capability is gone still has), on the
// run's thread, its verdict and hop table shown in the tab. Run by chain_fixture.sh with a
// router damaging the requests it forwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QPixmap>
#include <cstdlib>
#include <string>

#include "ChainSupport.h"
#include "app/RunThread.h"
#include "app/WindowPath.h"
#include "ping/Ping.h"
#include "platform/IpAddress.h"
#include "statsview/PathTab.h"

namespace {

using chain_test::Env;

class ChainWindow : public testing::Test {
  protected:
    void SetUp() override {
        if (Env("CHAIN_COUNTERS").empty()) {
            GTEST_SKIP() << "runs only inside the chain lab (chain_fixture.sh)";
        }
        ASSERT_EQ(PingInit(), 0);
        PrepareGuiInbox(&inbox);
    }
    void TearDown() override { PingCleanup(); }
    QObject inbox;
};

TEST_F(ChainWindow, PathTabNamesTheLinkThatDamages) {
    const std::string hops4 = Env("CHAIN_HOPS4"), hops6 = Env("CHAIN_HOPS6");
    for (const std::string& target : {Env("CHAIN_TARGET4"), Env("CHAIN_TARGET6")}) {
        SCOPED_TRACE(target);
        statsview::PathTab tab;
        bool ended = false;
        WindowPath path(&inbox, [&ended] { ended = true; });
        RunThread thread;
        statsview::PathTabHooks hooks;
        hooks.start = [&](QString*) {
            path.Start(thread, target, &tab);
            return true;
        };
        hooks.stop = [&] { path.Stop(); };
        hooks.testRunning = [] { return false; };
        tab.SetHooks(hooks);
        ASSERT_TRUE(tab.btnPathStart->isEnabled());
        tab.btnPathStart->click();
        EXPECT_TRUE(tab.btnPathStop->isEnabled());
        EXPECT_FALSE(tab.btnPathStart->isEnabled());
        QElapsedTimer clock;
        clock.start();
        while (!ended && clock.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        thread.Join();
        ASSERT_TRUE(ended) << "the path run did not end";
        // Router 2 damages what it forwards: first seen in hop 3's quotes.
        const QString verdict = tab.lblPathVerdict->text();
        EXPECT_TRUE(verdict.startsWith("verdict: damage on the way out between hop 2 ("))
            << verdict.toStdString();
        EXPECT_TRUE(verdict.contains(") and hop 3 (")) << verdict.toStdString();
        auto* model = tab.grdHops->model();
        ASSERT_EQ(model->rowCount(), 4);
        EXPECT_GT(model->index(2, 7).data().toString().toULongLong(),
                  0u);                                         // hop 3's forward damage
        EXPECT_EQ(model->index(1, 7).data().toString(), "0");  // hop 2's
        EXPECT_TRUE(tab.btnPathStart->isEnabled());
        EXPECT_FALSE(tab.btnPathStop->isEnabled());
        // For a look at it: PATHTAB_SHOT=DIR saves the tab as the user saw it.
        if (const std::string dir = Env("PATHTAB_SHOT"); !dir.empty()) {
            tab.resize(900, 300);
            tab.grab().save(QString::fromStdString(
                dir + "/path-" + (target.find(':') != std::string::npos ? "6" : "4") + ".png"));
        }
    }
}

// Find MTU through the same socket, a link of 1400 on the way: the hop that says so is named.
TEST_F(ChainWindow, FindMtuNamesThePathsMtu) {
    if (Env("CHAIN_OPTIONS").find("--mtu") == std::string::npos) {
        GTEST_SKIP() << "needs a chain with a smaller link (--mtu)";
    }
    for (const std::string& target : {Env("CHAIN_TARGET4"), Env("CHAIN_TARGET6")}) {
        SCOPED_TRACE(target);
        statsview::PathTab tab;
        bool ended = false;
        WindowPath path(&inbox, [&ended] { ended = true; });
        RunThread thread;
        statsview::PathTabHooks hooks;
        hooks.findMtu = [&](QString*) {
            path.FindMtu(thread, target, &tab);
            return true;
        };
        tab.SetHooks(hooks);
        ASSERT_TRUE(tab.btnFindMtu->isEnabled());
        tab.btnFindMtu->click();
        EXPECT_FALSE(tab.btnFindMtu->isEnabled());
        QElapsedTimer clock;
        clock.start();
        while (!ended && clock.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        thread.Join();
        ASSERT_TRUE(ended) << "the MTU search did not end";
        const QString text = tab.lblMtu->text();
        EXPECT_TRUE(text.contains("path MTU 1400 (told by ")) << text.toStdString();
        EXPECT_TRUE(tab.btnFindMtu->isEnabled());
    }
    // The window's own probes are as before afterwards: a 1000-byte echo crosses the 1400 link.
    ping::ProbeOutcome outcome;
    EXPECT_EQ(Ping(platform::IpAddress::Parse(Env("CHAIN_TARGET4")).value(), 1000, &outcome), 0);
    EXPECT_EQ(outcome.kind, ping::OutcomeKind::Ok);
}

}  // namespace
