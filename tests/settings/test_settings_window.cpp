// The main window's settings steps: what a start takes from the file, what a close writes.
// Each Start() is a fresh program start: the record at its defaults, then the main window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "app/FormMain.h"
#include "log/Log.h"
#include "platform/Messages.h"
#include "settings/Settings.h"
#include "support/FakeIcmpApi.h"

using namespace settingstest;

namespace {

// Builds the whole text a close is expected to write: keys in alphabetical order, three spaces per
// level, and everything but the geometry and the maximized state at its default. The tests compare
// files with it byte for byte, so a new key, a changed default or another indent has to be brought
// in here as well.
std::string FileFor(int x, int y, int w, int h, bool maximized) {
    return std::string("{\n") +
           "   \"frmMain\" : {\n"
           "      \"alwaysOnTop\" : false,\n"
           "      \"height\" : " +
           std::to_string(h) + ",\n" + "      \"maximized\" : " + (maximized ? "true" : "false") +
           ",\n" + "      \"positionX\" : " + std::to_string(x) + ",\n" +
           "      \"positionY\" : " + std::to_string(y) + ",\n" +
           "      \"width\" : " + std::to_string(w) + "\n" +
           "   },\n"
           "   \"logging\" : {\n"
           "      \"flush\" : false,\n"
           "      \"logToFile\" : false,\n"
           "      \"maxFileSize\" : 10485760,\n"
           "      \"maxUiLogLines\" : 5000\n"
           "   }\n"
           "}\n";
}

// Runs the main window's start and close against a sandboxed program folder. A test may put a file
// there, calls Start(), which fills the global record from it, and then Close(), which writes the
// record back; the checks read the record, the window, the logger and the files. Messages to the
// user land in a vector through the hook.
class MainWindowSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.Valid());
        platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });
        // A logger left over from an earlier test would bring its state along, and the checks on
        // an open file would then tell about the wrong start.
        CLog::Destroy();
    }
    void TearDown() override {
        // The window goes first, while the logger and the message hook are still in place for
        // anything it does on its way out.
        window.reset();
        // The open file outlives the logger object, so it is let go before the logger is
        // destroyed.
        CLog::Instance()->SetFile("");
        CLog::Destroy();
        // The hook holds this fixture's address and must not stay behind when the fixture is gone.
        platform::SetShowMessageHook({});
        appSettings = Settings();
    }

    TfrmMain* Start() {
        // Back to the defaults, so that any other value seen after a start can only have come from
        // a file.
        appSettings = Settings();
        window = std::make_unique<TfrmMain>();
        window->show();
        QCoreApplication::processEvents();
        return window.get();
    }
    // Destroys the window too. A pointer kept from Start() dangles afterwards, so whatever a check
    // needs from the window is read before this call.
    void Close() {
        window->close();
        QCoreApplication::processEvents();
        window.reset();
    }

    Sandbox sandbox;
    FakeIcmpApi fake;
    // Takes a reference to the fake and so is declared after it: members are built in this order
    // and destroyed in reverse.
    ScopedFakeIcmp useFake{fake};
    std::vector<std::string> messages;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(MainWindowSettings, FirstStartWithoutAFileUsesTheDefaultsAndWritesAllKeysAtExit) {
    TfrmMain* w = Start();
    EXPECT_EQ(w->pos(), QPoint(30, 30));
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(w->isMaximized());
    EXPECT_FALSE(CLog::Instance()->IsFileOpen());
    // Read while the window still exists. The stored width and height are those of the frame, not
    // of the client area inside it.
    const QRect frame = w->frameGeometry();
    Close();
    EXPECT_FALSE(FileExists(sandbox.BesideLog()));
    EXPECT_EQ(ReadText(sandbox.BesideJson()),
              FileFor(30, 30, frame.width(), frame.height(), false));
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowSettings, WindowComesBackWhereItWasClosed) {
    Start()->move(123, 77);
    Close();
    // The second start resets the record first, so 123 and 77 can only have travelled through the
    // file.
    EXPECT_EQ(Start()->pos(), QPoint(123, 77));
    EXPECT_EQ(appSettings.frmMain.positionX, 123);
    EXPECT_EQ(appSettings.frmMain.positionY, 77);
}

TEST_F(MainWindowSettings, MaximisedCloseWritesMaximizedAndKeepsTheEarlierGeometry) {
    // A stored width of 700 is neither the default 600 nor the window's own fixed width, so
    // finding it again proves that the close left the size alone.
    const std::string earlier = FileFor(100, 120, 700, 300, false);
    WriteText(sandbox.BesideJson(), earlier);
    TfrmMain* w = Start();
    EXPECT_EQ(w->pos(), QPoint(100, 120));
    w->showMaximized();
    QCoreApplication::processEvents();
    ASSERT_TRUE(w->isMaximized());
    Close();
    EXPECT_EQ(ReadText(sandbox.BesideJson()), FileFor(100, 120, 700, 300, true));
    // The next start opens maximised, and closing it so changes nothing else either.
    EXPECT_TRUE(Start()->windowState().testFlag(Qt::WindowMaximized));
    Close();
    EXPECT_EQ(ReadText(sandbox.BesideJson()), FileFor(100, 120, 700, 300, true));
}

TEST_F(MainWindowSettings, WidthBelow250WrittenAtCloseIsRejectedAtTheNextStart) {
    Start();
    Close();
    Settings written;
    // Starts below the limit, not at the default 600. Whether the read takes the narrow width or
    // leaves the field untouched, it stays under 250 unless a wider value was stored.
    written.frmMain.width = -1;
    ASSERT_EQ(written.Read(sandbox.BesideJson()), 0);
    ASSERT_LT(written.frmMain.width, 250) << "the fixed-size window is narrower than 250";
    Start();
    EXPECT_EQ(appSettings.frmMain.width, 600);
}

TEST_F(MainWindowSettings, StoredOptionsReachTheWindowAndTheLogger) {
    WriteText(sandbox.BesideJson(),
              R"({"frmMain": {"alwaysOnTop": true},
                  "logging": {"logToFile": true, "flush": true, "maxFileSize": 1000}})");
    TfrmMain* w = Start();
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(CLog::Instance()->GetFileName(), sandbox.BesideLog());
    // Flushed at once: the start message is on disk while the file is open.
    EXPECT_EQ(ReadText(sandbox.BesideLog()), "Application started\n");
    Close();
    // A fresh record has these three switches off and a limit of 10485760, so the values below
    // must come from the file.
    Settings written;
    ASSERT_EQ(written.Read(sandbox.BesideJson()), 0);
    EXPECT_TRUE(written.frmMain.alwaysOnTop);
    EXPECT_TRUE(written.logging.logToFile);
    EXPECT_TRUE(written.logging.flush);
    EXPECT_EQ(written.logging.maxFileSize, 1000);
}

TEST_F(MainWindowSettings, ABrokenFileNeverStopsTheStart) {
    // In turn: an object cut off in the middle, sound JSON of the wrong kind, nesting 5000 levels
    // deep, bytes that are no text, and known keys with values of the wrong type. The length 3 is
    // given because the leading zero byte would otherwise end the string.
    const std::string broken[] = {"{\"frmMain\": {\"positionX\": ", "[1, 2, 3]",
                                  std::string(5000, '['), std::string("\0\xff\xfe", 3),
                                  R"({"frmMain": "wide", "logging": {"logToFile": "yes"}})"};
    for (const std::string& text : broken) {
        // Keeps the trace short for the text of 5000 brackets.
        SCOPED_TRACE(text.substr(0, 40));
        WriteText(sandbox.BesideJson(), text);
        TfrmMain* w = Start();
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->pos(), QPoint(30, 30));
        EXPECT_FALSE(CLog::Instance()->IsFileOpen());
        Close();
        // The close replaces it with a sound file.
        Settings written;
        EXPECT_EQ(written.Read(sandbox.BesideJson()), 0);
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowSettings, AnInstalledCopyKeepsItsSettingsPerUser) {
    // Without write permission on the program's folder the settings have to go to the per-user
    // file.
    ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0555), 0);
    Start()->move(140, 90);
    Close();
    EXPECT_TRUE(FileExists(sandbox.PerUserJson()));
    EXPECT_FALSE(FileExists(sandbox.BesideJson()));
    EXPECT_EQ(Start()->pos(), QPoint(140, 90));
}

// A copy that root ran once in its root-owned folder: a normal user still starts from the values
// in it, and keeps their own changes, which go to the per-user file.
TEST_F(MainWindowSettings, ChangesAreKeptWhenTheFileBesideTheProgramIsSomeoneElses) {
    // Written before the permissions are taken away, as it could not be created afterwards.
    WriteText(sandbox.BesideJson(), FileFor(140, 90, 600, 400, false));
    ASSERT_EQ(chmod(sandbox.BesideJson().c_str(), 0444), 0);
    ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0555), 0);
    // Root may write in spite of the permission bits, which would hide what is tested here. The
    // effect ends with the test body, before TearDown.
    ScopedWithoutRootOverride asUser;
    ASSERT_TRUE(asUser.Dropped());
    EXPECT_EQ(Start()->pos(), QPoint(140, 90));
    window->move(200, 110);
    Close();
    EXPECT_EQ(ReadText(sandbox.BesideJson()), FileFor(140, 90, 600, 400, false));
    Settings saved;
    ASSERT_EQ(saved.Read(sandbox.PerUserJson()), 0);
    EXPECT_EQ(saved.frmMain.positionX, 200);
    // Both files exist now, with 140, 90 beside the program and 200, 110 per user. The user's own
    // file wins.
    EXPECT_EQ(Start()->pos(), QPoint(200, 110));
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowSettings, SettingsThatCannotBeSavedAreReportedAndTheCloseGoesOn) {
    // A folder where the settings file should be: nothing can be written under that name.
    ASSERT_EQ(mkdir(sandbox.BesideJson().c_str(), 0755), 0);
    Start();
    EXPECT_TRUE(messages.empty());
    // Closed directly and not through Close(), because the window is still asked for its
    // visibility below. TearDown destroys it.
    EXPECT_TRUE(window->close());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Cannot save the settings to \"" + sandbox.BesideJson() + "\". Is a directory");
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowSettings, ALogFileThatCannotBeOpenedAtStartIsReportedAndSwitchedOff) {
    WriteText(sandbox.BesideJson(), R"({"logging": {"logToFile": true}})");
    ASSERT_EQ(mkdir(sandbox.BesideLog().c_str(), 0755), 0);
    Start();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Cannot open log file \"" + sandbox.BesideLog() + "\". Is a directory");
    EXPECT_FALSE(CLog::Instance()->IsFileOpen());
    // The failed open clears the option in the record, so the close stores it as off and the next
    // start does not try again.
    EXPECT_FALSE(appSettings.logging.logToFile);
    Close();
    Settings saved;
    ASSERT_EQ(saved.Read(sandbox.BesideJson()), 0);
    EXPECT_FALSE(saved.logging.logToFile);
    struct stat st {};
    // The folder in the log file's place is still there: neither the start nor the close removed
    // it.
    ASSERT_EQ(stat(sandbox.BesideLog().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
