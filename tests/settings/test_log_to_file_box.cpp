// "Log to file" in the log window and the settings dialog when the log file cannot be opened:
// the user is told which file and why, the box shows unchecked and the setting is off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTimer>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "platform/Messages.h"
#include "settings/FormSettings.h"
#include "settings/Settings.h"

using namespace settingstest;

namespace {

enum class Obstacle { Folder, Fifo, ReadOnlyFolder };

// One way to make opening the log file fail, with the text expected at the end of the report.
struct BoxCase {
    const char* name;
    Obstacle obstacle;
    const char* reason;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name;
}

const BoxCase kCases[] = {
    {"AFolderUnderTheLogName", Obstacle::Folder, "Is a directory"},
    {"AFifoUnderTheLogName", Obstacle::Fifo, "Not a regular file"},
    {"AReadOnlyFolder", Obstacle::ReadOnlyFolder, "Permission denied"},
};

// Puts an obstacle at the log file's name before a window is made, and collects the messages the
// program would show, so that a test can compare them.
class LogToFileBox : public ::testing::TestWithParam<BoxCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.Valid());
        appSettings = Settings();
        CLog::Destroy();
        // The hook takes the text in place of a message on screen. It captures this, so TearDown
        // must remove it before the fixture goes.
        platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });
        switch (GetParam().obstacle) {
            case Obstacle::Folder:
                ASSERT_EQ(mkdir(sandbox.BesideLog().c_str(), 0755), 0);
                break;
            case Obstacle::Fifo:
                ASSERT_EQ(mkfifo(sandbox.BesideLog().c_str(), 0644), 0);
                break;
            case Obstacle::ReadOnlyFolder:
                // Our settings file stays writable there, so the files stay beside the program.
                WriteText(sandbox.BesideJson(), "{}");
                // The settings file has to be written before this, since the folder then accepts
                // no new files.
                ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0555), 0);
                // Root could create the log file even in a 0555 folder; without the override it
                // fails as for a normal user.
                asUser = std::make_unique<ScopedWithoutRootOverride>();
                ASSERT_TRUE(asUser->Dropped());
                break;
        }
        // The expected report names this path, so the obstacle must lie where the program will
        // look.
        ASSERT_EQ(platform::LogFileName(), sandbox.BesideLog());
    }
    void TearDown() override {
        // Gives root its override back first, so the cleanup that follows is not bound by the 0555
        // folder.
        asUser.reset();
        platform::SetShowMessageHook({});
        CLog::Instance()->SetFile("");
        CLog::Destroy();
        appSettings = Settings();
    }

    // Expects exactly one report, then empties the list, so a later check sees just what came
    // after.
    void ExpectReportedAndOff() {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0],
                  "Cannot open log file \"" + sandbox.BesideLog() + "\". " + GetParam().reason);
        EXPECT_FALSE(appSettings.logging.logToFile);
        EXPECT_FALSE(CLog::Instance()->IsFileOpen());
        messages.clear();
    }

    Sandbox sandbox;
    std::unique_ptr<ScopedWithoutRootOverride> asUser;
    std::vector<std::string> messages;
};

INSTANTIATE_TEST_SUITE_P(Cases, LogToFileBox, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(LogToFileBox, LogWindowShowsTheBoxUncheckedAfterTheReport) {
    TfrmLog form;
    form.show();
    ASSERT_FALSE(form.chbLogToFile->isChecked());
    // click() toggles the box and emits its signals as a user's click would; setting the state
    // directly would skip the clicked signal.
    form.chbLogToFile->click();
    ExpectReportedAndOff();
    EXPECT_FALSE(form.chbLogToFile->isChecked());
    // Shown again, it stays unchecked.
    form.hide();
    form.show();
    EXPECT_FALSE(form.chbLogToFile->isChecked());
    EXPECT_TRUE(messages.empty());
}

TEST_P(LogToFileBox, SettingsDialogReportsAtApplyAndShowsTheBoxUncheckedNextTime) {
    TfrmSettings dialog;
    // Runs the dialog once, ticking the box if asked, and returns whether the box was checked when
    // the dialog came up.
    const auto run = [&](bool tick) {
        bool shownChecked = true;
        // The zero timer fires when ShowSettingsDialog runs its event loop, so the box is read
        // after the dialog has been filled, and Apply then ends the call.
        QTimer::singleShot(0, &dialog, [&] {
            shownChecked = dialog.chbLogToFile->isChecked();
            if (tick) {
                dialog.chbLogToFile->click();
            }
            dialog.btnApply->click();
        });
        ShowSettingsDialog(&dialog, {});
        return shownChecked;
    };
    EXPECT_FALSE(run(true));
    ExpectReportedAndOff();
    // The second run applies without touching the box: nothing is to be opened, so nothing may be
    // reported.
    EXPECT_FALSE(run(false)) << "shown checked although nothing is logged to a file";
    EXPECT_TRUE(messages.empty());
}

}  // namespace
