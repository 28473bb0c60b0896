// The settings record against real files: defaults, read rules, layout, safe writing, where
// the files live, the logging options handed to the logger, and the log file's rotation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/sysmacros.h>
#include <QDir>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "log/Log.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

using namespace settingstest;

namespace {

// Both "." and ".." are filtered out and QDir's default order is by name, so callers can compare
// the result directly with a literal list such as bin, home, settings.json.
std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const QString& name :
         QDir(QString::fromStdString(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        names.push_back(name.toStdString());
    }
    return names;
}

// An in-range record that differs from the defaults in every field.
Settings Previous() {
    Settings s;
    // The braces fill the fields in their declaration order, so reordering the members of either
    // group changes what each number means here. The values also have to pass the range tests of
    // Read, because several tests write this record and expect it back unchanged.
    s.frmMain = {111, 222, 333, 444, true, true};
    // The timeline axis and the acceptance text are not set here and keep their defaults; the
    // tests for those two build their own records.
    s.logging = {true, true, 12345, 77};
    return s;
}

// Base of all tests that touch files. GoogleTest builds a new fixture object for each test, so
// every test starts with its own Sandbox and sees no file left by another one.
class SettingsFileTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with paths
    // into a folder that could not be made.
    void SetUp() override { ASSERT_TRUE(sandbox.Valid()); }
    std::string File() const { return sandbox.Path("settings.json"); }

    Sandbox sandbox;
};

}  // namespace

// ---- Reading ------------------------------------------------------------------------------

struct ReadCase {
    // Becomes part of the GoogleTest test name, so it has to be unique in the table and made of
    // letters and digits.
    const char* name;
    const char* text;
    // 0 when the text was read as a settings object, even if every value in it was refused; 2 when
    // it is no such object. The value 1 does not occur in the table and is covered by the tests on
    // nesting and on file size.
    int result;
    // What the read takes; every field it does not set keeps the value it had.
    std::function<void(Settings&)> taken;
};

// GoogleTest finds this overload through the type of its argument. Without it a failing case would
// be printed as the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadRules : public SettingsFileTest, public ::testing::WithParamInterface<ReadCase> {};

// Screen 1920 x 1080: width 250..1940, height 200..1068, positionX 0..1820, positionY 0..948.
const ReadCase kReadCases[] = {
    {"NegativePositionXRejected", R"({"frmMain": {"positionX": -5, "positionY": 40}})", 0,
     [](Settings& s) { s.frmMain.positionY = 40; }},
    {"PositionsAtUpperBounds", R"({"frmMain": {"positionX": 1820, "positionY": 948}})", 0,
     [](Settings& s) {
         // The upper bounds are inclusive: 1820 and 948 are taken, while 1821 and 949 in
         // PositionsPastUpperBounds leave both fields alone.
         s.frmMain.positionX = 1820;
         s.frmMain.positionY = 948;
     }},
    {"PositionsAtZero", R"({"frmMain": {"positionX": 0, "positionY": 0}})", 0,
     [](Settings& s) {
         s.frmMain.positionX = 0;
         s.frmMain.positionY = 0;
     }},
    {"PositionsPastUpperBounds", R"({"frmMain": {"positionX": 1821, "positionY": 949}})", 0,
     [](Settings&) {}},
    {"SizeAtLowerBounds", R"({"frmMain": {"width": 250, "height": 200}})", 0,
     [](Settings& s) {
         // The lower bounds are inclusive too: 250 and 200 pass, 249 and 199 do not.
         s.frmMain.width = 250;
         s.frmMain.height = 200;
     }},
    {"SizeAtUpperBounds", R"({"frmMain": {"width": 1940, "height": 1068}})", 0,
     [](Settings& s) {
         // The largest width taken, 1940, is 20 more than the screen's 1920, while the largest
         // height, 1068, is 12 less than its 1080. The two limits are therefore not derived from
         // the screen in the same way.
         s.frmMain.width = 1940;
         s.frmMain.height = 1068;
     }},
    {"SizeBelowLowerBounds", R"({"frmMain": {"width": 249, "height": 199}})", 0, [](Settings&) {}},
    {"SizeAboveUpperBounds", R"({"frmMain": {"width": 1941, "height": 1069}})", 0,
     [](Settings&) {}},
    {"MaxFileSizeOneAboveBound", R"({"logging": {"maxFileSize": 1048576001}})", 0,
     [](Settings&) {}},
    {"MaxFileSizeAtBound", R"({"logging": {"maxFileSize": 1048576000}})", 0,
     [](Settings& s) { s.logging.maxFileSize = 1048576000; }},
    {"MaxFileSizeZero", R"({"logging": {"maxFileSize": 0}})", 0,
     [](Settings& s) { s.logging.maxFileSize = 0; }},
    {"MaxFileSizeNegative", R"({"logging": {"maxFileSize": -1}})", 0, [](Settings&) {}},
    {"MaxUiLogLinesSeven", R"({"logging": {"maxUiLogLines": 7}})", 0,
     [](Settings& s) { s.logging.maxUiLogLines = 7; }},
    // Outside 1..1,000,000 the log window would show nothing or queue without bound.
    {"MaxUiLogLinesBounds", R"({"logging": {"maxUiLogLines": 1}})", 0,
     [](Settings& s) { s.logging.maxUiLogLines = 1; }},
    {"MaxUiLogLinesMillion", R"({"logging": {"maxUiLogLines": 1000000}})", 0,
     [](Settings& s) { s.logging.maxUiLogLines = 1000000; }},
    {"MaxUiLogLinesZeroReadsAsDefault", R"({"logging": {"maxUiLogLines": 0}})", 0,
     [](Settings& s) { s.logging.maxUiLogLines = 5000; }},
    {"MaxUiLogLinesAboveMillionReadsAsDefault", R"({"logging": {"maxUiLogLines": 1000001}})", 0,
     [](Settings& s) { s.logging.maxUiLogLines = 5000; }},
    {"MaxUiLogLinesLargestUnsignedReadsAsDefault", R"({"logging": {"maxUiLogLines": 4294967295}})",
     0, [](Settings& s) { s.logging.maxUiLogLines = 5000; }},
    {"FrmMainWithoutWidth", R"({"frmMain": {"height": 300}})", 0,
     [](Settings& s) { s.frmMain.height = 300; }},
    {"BooleansTrue",
     R"({"frmMain": {"maximized": true, "alwaysOnTop": true},
         "logging": {"logToFile": true, "flush": true}})",
     0,
     [](Settings& s) {
         s.frmMain.maximized = s.frmMain.alwaysOnTop = true;
         s.logging.logToFile = s.logging.flush = true;
     }},
    {"BooleansFalse",
     R"({"frmMain": {"maximized": false, "alwaysOnTop": false},
         "logging": {"logToFile": false, "flush": false}})",
     0,
     [](Settings& s) {
         // This case tells most when it starts from Previous, whose four flags are all true: a
         // false in the file has to overwrite them and must not be mistaken for a missing key.
         s.frmMain.maximized = s.frmMain.alwaysOnTop = false;
         s.logging.logToFile = s.logging.flush = false;
     }},
    {"CommentsBetweenMembers",
     "// written by hand\n"
     "{\n"
     "   /* the main window */ \"frmMain\" : {\n"
     "      \"width\" : 700, // wider\n"
     "      /* not on top */\n"
     "      \"alwaysOnTop\" : true\n"
     "   },\n"
     "   // logging\n"
     "   \"logging\" : { \"maxUiLogLines\" : 9 /* few */ }\n"
     "}\n"
     "// end\n",
     0,
     [](Settings& s) {
         // Only the three keys in the text change. Comments stand before the root, between a key
         // and its value's neighbours, and after the closing brace, so the parser has to accept
         // them in all those places.
         s.frmMain.width = 700;
         s.frmMain.alwaysOnTop = true;
         s.logging.maxUiLogLines = 9;
     }},
    {"UnknownKeysIgnored",
     R"({"colour": "red", "frmMain": {"shape": [1, 2], "width": 700}, "more": {"width": 800}})", 0,
     [](Settings& s) { s.frmMain.width = 700; }},
    {"EmptyObject", "{}", 0, [](Settings&) {}},
    // A value of the wrong type is skipped like an out-of-range one; the rest is still read.
    {"StringUnderWidth", R"({"frmMain": {"width": "700", "height": 300}})", 0,
     [](Settings& s) { s.frmMain.height = 300; }},
    {"WidthTooLargeForInt", R"({"frmMain": {"width": 3000000000, "height": 300}})", 0,
     [](Settings& s) { s.frmMain.height = 300; }},
    {"PositionTooSmallForInt", R"({"frmMain": {"positionX": -3000000000, "height": 300}})", 0,
     [](Settings& s) { s.frmMain.height = 300; }},
    // What converts without raising is taken as converted: a real is cut towards zero, a
    // boolean is 1 or 0, null is 0 or false, a number is true unless it is 0.
    {"FractionalWidth", R"({"frmMain": {"width": 700.5, "height": 300}})", 0,
     [](Settings& s) {
         // The fraction is dropped, not rounded: 700.5 gives 700. The range test works on the
         // converted value, as NegativeFractionCutToZero shows, where -0.5 becomes 0 and passes
         // the lower bound 0.
         s.frmMain.width = 700;
         s.frmMain.height = 300;
     }},
    {"NegativeFractionCutToZero", R"({"frmMain": {"positionX": -0.5}})", 0,
     [](Settings& s) { s.frmMain.positionX = 0; }},
    {"BooleansAndNullAsNumbers",
     R"({"frmMain": {"positionX": true, "positionY": null, "width": false}})", 0,
     [](Settings& s) {
         // The width in this text is false, which converts to 0. That is below 250, so width keeps
         // its old value, while 1 and 0 are valid positions and are taken.
         s.frmMain.positionX = 1;
         s.frmMain.positionY = 0;
     }},
    {"NumbersAsBooleans",
     R"({"frmMain": {"maximized": 1, "alwaysOnTop": 0.0},
         "logging": {"logToFile": 2, "flush": 0.25}})",
     0,
     [](Settings& s) {
         // Any number other than zero counts as true, fractions included: 1, 2 and 0.25 set their
         // flags and 0.0 clears alwaysOnTop.
         s.frmMain.maximized = true;
         s.frmMain.alwaysOnTop = false;
         s.logging.logToFile = s.logging.flush = true;
     }},
    {"NullAsBooleanIsFalse", R"({"logging": {"logToFile": null, "flush": null}})", 0,
     [](Settings& s) { s.logging.logToFile = s.logging.flush = false; }},
    {"BooleanAndRealAsUnsigned", R"({"logging": {"maxUiLogLines": true, "maxFileSize": 64.9}})", 0,
     [](Settings& s) {
         // true converts to 1, the smallest line count allowed, so it passes the range test; 64.9
         // is cut to 64.
         s.logging.maxUiLogLines = 1;
         s.logging.maxFileSize = 64;
     }},
    {"WholeNumberWrittenAsReal", R"({"frmMain": {"width": 700.0}})", 0,
     [](Settings& s) { s.frmMain.width = 700; }},
    {"HugeNumber", R"({"frmMain": {"width": 1e300, "height": 300}})", 0,
     [](Settings& s) { s.frmMain.height = 300; }},
    {"NegativeMaxUiLogLines", R"({"logging": {"maxUiLogLines": -1, "maxFileSize": 5}})", 0,
     [](Settings& s) { s.logging.maxFileSize = 5; }},
    {"FractionalMaxUiLogLines", R"({"logging": {"maxUiLogLines": 7.5, "maxFileSize": 5}})", 0,
     [](Settings& s) {
         // 7.5 can be converted and is cut to 7. A value such as -1 or 4294967296 does not fit an
         // unsigned int at all, so it is skipped and the old count stays, unlike 0 or 1000001,
         // which fit and read as 5000.
         s.logging.maxUiLogLines = 7;
         s.logging.maxFileSize = 5;
     }},
    {"RealTooLargeForUnsigned", R"({"logging": {"maxUiLogLines": 5e9, "maxFileSize": 5}})", 0,
     [](Settings& s) { s.logging.maxFileSize = 5; }},
    {"MaxUiLogLinesTooLarge", R"({"logging": {"maxUiLogLines": 4294967296, "maxFileSize": 5}})", 0,
     [](Settings& s) { s.logging.maxFileSize = 5; }},
    // Strings and containers never convert: skipped one by one.
    {"NonBooleansUnderBooleans",
     R"({"frmMain": {"maximized": "true", "alwaysOnTop": [true]},
         "logging": {"logToFile": {"on": true}, "flush": true}})",
     0, [](Settings& s) { s.logging.flush = true; }},
    {"BooleanUnderNumber", R"({"frmMain": {"width": true, "positionX": 40}})", 0,
     [](Settings& s) { s.frmMain.positionX = 40; }},
    {"ContainersUnderNumbers",
     R"({"frmMain": {"width": [700], "height": {"v": 300}, "positionX": 40},
         "logging": {"maxUiLogLines": [7]}})",
     0, [](Settings& s) { s.frmMain.positionX = 40; }},
    {"NullUnderNumber", R"({"frmMain": {"width": null, "positionX": 40}})", 0,
     [](Settings& s) { s.frmMain.positionX = 40; }},
    // A group that is not an object counts as a group without keys.
    {"FrmMainNumber", R"({"frmMain": 5, "logging": {"maxUiLogLines": 7}})", 0,
     [](Settings& s) { s.logging.maxUiLogLines = 7; }},
    {"LoggingArray", R"({"frmMain": {"width": 700}, "logging": [true, 7]})", 0,
     [](Settings& s) { s.frmMain.width = 700; }},
    {"GroupsNull", R"({"frmMain": null, "logging": null})", 0, [](Settings&) {}},
    // Not a settings document at all: nothing changes.
    {"RootArray", R"([{"frmMain": {"width": 700}}])", 2, [](Settings&) {}},
    {"RootNumber", "42", 2, [](Settings&) {}},
    {"RootString", R"("frmMain")", 2, [](Settings&) {}},
    {"RootNull", "null", 2, [](Settings&) {}},
    {"EmptyFile", "", 2, [](Settings&) {}},
    {"OnlyWhitespaceAndComments", "  \n// nothing\n/* here */\n", 2, [](Settings&) {}},
    {"Truncated", R"({"frmMain": {"width": 700)", 2, [](Settings&) {}},
    {"MissingColon", R"({"frmMain" {"width": 700}})", 2, [](Settings&) {}},
    {"Binary",
     "\x7f"
     "ELF\x01\x01\xff\xfe",
     2, [](Settings&) {}},
};

// The last argument turns each case's name into the test name, so a single case can be picked with
// a test filter instead of by its index.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRules, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs one table row from two starting records and compares the whole record, so a change to a
// field that the row does not mention also fails.
TEST_P(ReadRules, FromDefaultsAndFromAnEarlierRecord) {
    const ReadCase& c = GetParam();
    WriteText(File(), c.text);
    // One start alone could not tell a kept value from a reset one. With maxUiLogLines at 0 the
    // result is 5000 from both starts, so the field was reset; with "width": 249 each start keeps
    // its own width.
    for (const Settings& before : {Settings(), Previous()}) {
        SCOPED_TRACE(Describe(before));
        Settings expected = before;
        // For any other result taken is not applied, so expected stays equal to before: a read
        // that fails must not leave the record half filled.
        if (c.result == 0) {
            c.taken(expected);
        }
        Settings s = before;
        EXPECT_EQ(s.Read(File()), c.result);
        EXPECT_EQ(s, expected);
    }
}

TEST_F(SettingsFileTest, NoUsableFileReturnsTwoAndChangesNothing) {
    const std::string folder = sandbox.Path("a-folder.json");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Four ways of having no usable file: no entry, a folder, a missing parent folder and a
    // device. /dev/zero delivers bytes without end, so a Read that went on until the end of the
    // file would not return.
    for (const std::string& name :
         {sandbox.Path("missing.json"), folder, sandbox.Path("no-such-folder/settings.json"),
          std::string("/dev/zero")}) {
        SCOPED_TRACE(name);
        Settings s = Previous();
        EXPECT_EQ(s.Read(name), 2);
        EXPECT_EQ(s, Previous());
    }
}

TEST_F(SettingsFileTest, NestingBeyondTheParsersLimitReturnsOne) {
    // Arrays and objects are tried separately, as the parser descends into each of them. The
    // longer opener has 11 characters, so the text is at most 55,000 bytes and the result 1 cannot
    // come from the size limit of one mebibyte.
    for (const char* open : {"[", "{\"frmMain\":"}) {
        std::string text;
        for (int i = 0; i < 5000; ++i) {
            text += open;
        }
        WriteText(File(), text);
        Settings s = Previous();
        // The text is also cut short, which on its own gives 2, as the Truncated case shows. The 1
        // expected here shows that giving up because of depth is reported differently from a plain
        // syntax error.
        EXPECT_EQ(s.Read(File()), 1) << open;
        EXPECT_EQ(s, Previous());
    }
}

// Bytes this process has read through read(2) and its kin so far.
uint64_t BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // The file consists of lines such as "rchar: 4096". Extraction splits at white space, so the
    // colon stays part of the key. The result is 0 when the file cannot be opened or has no such
    // line.
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

TEST_F(SettingsFileTest, AFileOverOneMebibyteIsUnreadableAndLeftUnread) {
    const std::string body = R"({"frmMain": {"width": 700}})";
    constexpr size_t kCap = 1 << 20;
    // The limit itself is still accepted: 1,048,576 bytes read with 0, while 1,048,577 bytes give
    // 1 and change nothing.
    for (const auto& [size, result] : {std::pair{kCap, 0}, std::pair{kCap + 1, 1}}) {
        SCOPED_TRACE(size);
        // Trailing spaces mean nothing in JSON, so both files hold the same document and differ in
        // their size only.
        WriteText(File(), body + std::string(size - body.size(), ' '));
        Settings s = Previous();
        EXPECT_EQ(s.Read(File()), result);
        Settings expected = Previous();
        if (result == 0) {
            expected.frmMain.width = 700;
        }
        EXPECT_EQ(s, expected);
    }
    // A gibibyte, sparse: refused from its size alone.
    const int fd = open(File().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // Extending the emptied file this way leaves a hole that takes up no disk blocks, so the test
    // needs no gigabyte of free space.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
    // Taken right before Read, so that the earlier reading done by the test is not counted.
    const uint64_t before = BytesReadSoFar();
    Settings s = Previous();
    EXPECT_EQ(s.Read(File()), 1);
    EXPECT_EQ(s, Previous());
    // Reading the whole file would add 1,073,741,824 bytes to the counter. The 64 KiB allowance
    // leaves room for small reads that have nothing to do with the contents, such as the one of
    // /proc/self/io itself.
    EXPECT_LT(BytesReadSoFar() - before, 64u * 1024) << "the file was read";
}

TEST_F(SettingsFileTest, WithoutAScreenNoWindowValueIsTaken) {
    // The window limits depend on the screen size, so with a size of 0 x 0 there is no range that
    // a position or size could lie in.
    platform::SetScreenSizeForTesting(0, 0);
    // All four numbers would pass on the 1920 x 1080 screen of the table above, so only the
    // missing screen can keep them out. The flag and the logging group do not depend on the screen
    // and are still read.
    WriteText(File(), R"({"frmMain": {"width": 300, "height": 300, "positionX": 0,
                                      "positionY": 0, "maximized": true},
                          "logging": {"maxUiLogLines": 7}})");
    Settings s;
    EXPECT_EQ(s.Read(File()), 0);
    Settings expected;
    expected.frmMain.maximized = true;
    expected.logging.maxUiLogLines = 7;
    EXPECT_EQ(s, expected);
}

TEST(SettingsGetters, MissingKeyYieldsTheCurrentValueUnderTheSameRangeTest) {
    // An object without members, as opposed to a default constructed Json::Value, which is null
    // and is covered in the loop below.
    const Json::Value object(Json::objectValue);
    int inRange = 5;
    getInt(object, "absent", inRange, 0, 10);
    EXPECT_EQ(inRange, 5);
    // 50 lies outside 0..10. With the key missing, the current value is what goes through the
    // range test; failing it must leave the variable as it is and not clamp it to 10.
    int outOfRange = 50;
    getInt(object, "absent", outOfRange, 0, 10);
    EXPECT_EQ(outOfRange, 50);
    unsigned lines = 9;
    getUInt(object, "absent", lines);
    EXPECT_EQ(lines, 9u);
    bool flag = true;
    getBool(object, "absent", flag);
    EXPECT_TRUE(flag);
    // Not an object: nothing to fetch and nothing thrown.
    for (const Json::Value& notObject :
         {Json::Value(), Json::Value(3), Json::Value("x"), Json::Value(Json::arrayValue)}) {
        // JsonCpp raises an error when a member is asked of a number, a string or an array, so the
        // getter has to deal with those types before it looks up the key. This is what lets Read
        // treat "frmMain": 5 as a group without keys.
        int v = 4;
        getInt(notObject, "absent", v, 0, 10);
        EXPECT_EQ(v, 4);
    }
}

// ---- Writing ------------------------------------------------------------------------------

TEST_F(SettingsFileTest, WrittenFileHasTheTenKeysInStyledLayout) {
    EXPECT_EQ(Settings().Write(File()), 0);
    // The comparison is byte for byte, so a change in key order, indentation or spacing around the
    // colons counts as a change of the file format.
    EXPECT_EQ(ReadText(File()), kDefaultFile);
}

TEST_F(SettingsFileTest, WrittenValuesReadBackUnchanged) {
    Settings written = Previous();
    // These are the largest values Read accepts. Writing them and reading them back shows that a
    // record at its limits survives a save and a load.
    written.logging.maxUiLogLines = 1000000;
    written.logging.maxFileSize = 1048576000;
    ASSERT_EQ(written.Write(File()), 0);
    const std::string text = ReadText(File());
    // The line break right after the digits shows that the number is written in full, not as
    // 1e+06, and that this is the last key of its group. The alwaysOnTop line ends with a comma
    // because it sorts first in its group.
    EXPECT_NE(text.find("\"maxUiLogLines\" : 1000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"alwaysOnTop\" : true,\n"), std::string::npos) << text;
    // Starts from the defaults, so each value that differs from them can only have come from the
    // file.
    Settings read;
    EXPECT_EQ(read.Read(File()), 0);
    EXPECT_EQ(read, written);
}

// The Statistics window's axis: a group of its own, written only once it differs from the
// default, so the file of someone who never chose is the ten keys alone; older versions read
// past it.
TEST_F(SettingsFileTest, TheTimelineAxisIsWrittenOnlyWhenChosen) {
    Settings byTry;
    byTry.statistics.timelineByTry = true;
    ASSERT_EQ(byTry.Write(File()), 0);
    const std::string text = ReadText(File());
    const std::string plain = kDefaultFile;
    // The last "\n}" in either text is the closing brace of the root. Cutting both there leaves
    // the default text plus one more group, which comes last because the keys are sorted and
    // "statistics" follows "logging".
    EXPECT_EQ(text.substr(0, text.rfind("\n}")),
              plain.substr(0, plain.rfind("\n}")) +
                  ",\n   \"statistics\" : {\n      \"timelineAxis\" : \"try\"\n   }")
        << text;
    Settings read;
    ASSERT_EQ(read.Read(File()), 0);
    EXPECT_EQ(read, byTry);
    // Back to the default: the group goes.
    read.statistics.timelineByTry = false;
    ASSERT_EQ(read.Write(File()), 0);
    EXPECT_EQ(ReadText(File()), kDefaultFile);
    // What is no axis leaves the choice as it was.
    for (const char* value : {"\"tries\"", "1", "true", "null", "[\"try\"]"}) {
        WriteText(File(), std::string("{ \"statistics\" : { \"timelineAxis\" : ") + value + " } }");
        // Starts with the axis already chosen, so a bad value that fell back to the default would
        // show up as false.
        Settings kept = byTry;
        EXPECT_EQ(kept.Read(File()), 0);
        EXPECT_TRUE(kept.statistics.timelineByTry) << value;
    }
    WriteText(File(), "{ \"statistics\" : { \"timelineAxis\" : \"time\" } }");
    // Starts from the other axis, so false can only be the result of reading the word "time"; a
    // value that was merely ignored would leave true.
    Settings time = byTry;
    EXPECT_EQ(time.Read(File()), 0);
    EXPECT_FALSE(time.statistics.timelineByTry);
}

// The Statistics window's criteria: a text of their own, written only when set; read back as
// written, and what does not parse as criteria leaves the choice as it was.
TEST_F(SettingsFileTest, AcceptanceIsWrittenOnlyWhenSetAndReadOnlyWhenItParses) {
    Settings judged;
    // Two criteria joined by a comma. The text is kept as written, so the file has to show exactly
    // this string again.
    judged.acceptance = "loss<=0.1%,p99<=5ms";
    ASSERT_EQ(judged.Write(File()), 0);
    const std::string text = ReadText(File());
    const std::string plain = kDefaultFile;
    // The writer sorts the keys: it comes first.
    ASSERT_EQ(plain.rfind("{\n", 0), 0u);
    // The assertion above makes sure that the default text begins with an opening brace and a line
    // break. Dropping those two characters and putting the new first line in front gives the whole
    // expected file.
    EXPECT_EQ(text, "{\n   \"acceptance\" : \"loss<=0.1%,p99<=5ms\",\n" + plain.substr(2));
    Settings read;
    ASSERT_EQ(read.Read(File()), 0);
    EXPECT_EQ(read, judged);
    read.acceptance.clear();
    ASSERT_EQ(read.Write(File()), 0);
    EXPECT_EQ(ReadText(File()), kDefaultFile);
    // The first three are strings that fail to parse: a limit that is no number, a name that is
    // not known, and a comma with nothing after it. The others are not strings. Read still returns
    // 0, because one refused value does not spoil the document.
    for (const char* value : {R"("loss<=x")", R"("lost<1%")", R"("loss<1%,")", "1", "true", "null",
                              R"(["loss<=1%"])", R"({"loss": "1%"})"}) {
        WriteText(File(), std::string("{ \"acceptance\" : ") + value + " }");
        Settings kept = judged;
        EXPECT_EQ(kept.Read(File()), 0) << value;
        EXPECT_EQ(kept.acceptance, judged.acceptance) << value;
    }
    WriteText(File(), "{ \"acceptance\" : \"\" }");
    Settings none = judged;
    EXPECT_EQ(none.Read(File()), 0);
    EXPECT_EQ(none.acceptance, "");
}

// The echo socket kind: what a file names is what the window opens, a value not known reads as
// automatic, and whatever was read is written back as it was; a file without it gets none.
TEST_F(SettingsFileTest, EchoSocketReadsAsItsKindAndIsWrittenBackAsRead) {
    // Pairs the JSON text of a value, quotes included, with the socket kind it has to lead to.
    struct Case {
        const char* value;
        platform::EchoSocketKind kind;
    };
    // The words are compared with their case, so "RAW" is not "raw" and reads as automatic, just
    // like an unknown word or the number 17.
    const Case cases[] = {
        {R"("auto")", platform::EchoSocketKind::Automatic},
        {R"("datagram")", platform::EchoSocketKind::Datagram},
        {R"("raw")", platform::EchoSocketKind::Raw},
        {R"("RAW")", platform::EchoSocketKind::Automatic},
        {R"("icmp6")", platform::EchoSocketKind::Automatic},
        {"17", platform::EchoSocketKind::Automatic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        {
            // The inner block closes the stream before Read opens the file; until then the text
            // could still sit in the stream's buffer.
            std::ofstream out(File());
            out << R"({ "echoSocket" : )" << c.value << R"(, "logging" : { "flush" : true } })";
        }
        Settings read;
        ASSERT_EQ(read.Read(File()), 0);
        // The kind is worked out from the stored value on request. The record itself keeps what
        // the file said, which is why "icmp6" can act as automatic and still be written back as
        // "icmp6".
        EXPECT_EQ(EchoSocketSetting(read), c.kind);
        // Shows that a value not known under echoSocket does not stop the reading of the other
        // groups.
        EXPECT_TRUE(read.logging.flush);
        ASSERT_EQ(read.Write(File()), 0);
        // The value has to come back in its own type: 17 stays a number without quotes. A comma
        // follows it because "frmMain" sorts after "echoSocket" and is written in every file.
        EXPECT_NE(ReadText(File()).find(std::string("\"echoSocket\" : ") + c.value + ",\n"),
                  std::string::npos)
            << ReadText(File());
    }
    Settings none;
    EXPECT_EQ(EchoSocketSetting(none), platform::EchoSocketKind::Automatic);
    ASSERT_EQ(none.Write(File()), 0);
    EXPECT_EQ(ReadText(File()).find("echoSocket"), std::string::npos);
}

TEST_F(SettingsFileTest, WriteReplacesTheWholeOldFileAndLeavesNothingElse) {
    // At 5,002 bytes the old file is much longer than the new text, so overwriting it without
    // cutting off the rest would leave spaces and a second object behind.
    WriteText(File(), std::string(5000, ' ') + "{}");
    EXPECT_EQ(Settings().Write(File()), 0);
    EXPECT_EQ(ReadText(File()), kDefaultFile);
    // bin and home belong to the sandbox. A temporary file left by Write under a visible name
    // would turn up as a fourth entry.
    EXPECT_EQ(FolderEntries(sandbox.Path("")),
              (std::vector<std::string>{"bin", "home", "settings.json"}));
}

// What Write does with whatever is at the settings name. Run as root, a link that someone else
// planted there must not make root overwrite the link's target.
enum class Owner { Me, Nobody };

// One arrangement of settings name, optional second link and target, with the owner of each part
// and the outcome expected from Write.
struct LinkCase {
    const char* name;
    Owner link;     // owner of the link at the settings name
    Owner via;      // owner of a second link between it and the target (Me: no second link)
    Owner target;   // owner of the target
    bool dangling;  // the target does not exist
    bool followed;  // the target is written; otherwise the link itself is replaced
};

// Builds each arrangement anew, writes the defaults through the settings name and checks which
// file received them. A link is followed only if every link on the way and the final file belong
// to the writer; otherwise the link is replaced and its target left alone.
TEST_F(SettingsFileTest, ALinkIsFollowedOnlyWhenItAndItsTargetAreTheWritersOwn) {
    const bool root = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    const LinkCase cases[] = {
        {"own link to own file", Owner::Me, Owner::Me, Owner::Me, false, true},
        {"own dangling link", Owner::Me, Owner::Me, Owner::Me, true, false},
        {"link of nobody to own file", Owner::Nobody, Owner::Me, Owner::Me, false, false},
        {"own link to a file of nobody", Owner::Me, Owner::Me, Owner::Nobody, false, false},
        {"own link via a link of nobody", Owner::Me, Owner::Nobody, Owner::Me, false, false},
    };
    // Files made by the test already belong to the writer, so Me needs no action. lchown changes
    // the owner of a link itself, where chown would follow it and change the target.
    const auto own = [&](const std::string& path, Owner owner) {
        return owner == Owner::Me || lchown(path.c_str(), kNobody, kNobody) == 0;
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another user takes root, so these rows can be set up only then. The
        // others still run for an ordinary user, which is why the loop goes on instead of skipping
        // the whole test.
        const bool needsRoot =
            c.link == Owner::Nobody || c.via == Owner::Nobody || c.target == Owner::Nobody;
        if (needsRoot && !root) {
            std::printf("not root: \"%s\" left out\n", c.name);
            continue;
        }
        // All rows share one sandbox. The three names are cleared first, since symlink fails on an
        // existing name; a name that does not exist is no error here.
        unlink(File().c_str());
        const std::string target = sandbox.Path("target.json");
        const std::string via = sandbox.Path("via.json");
        unlink(target.c_str());
        unlink(via.c_str());
        if (!c.dangling) {
            WriteText(target, "{ \"target\" : true }");
            // A mode stricter than the usual 0644 makes it visible later whether the write kept
            // the mode of the file or gave it a new one.
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
            ASSERT_TRUE(own(target, c.target));
        }
        // What the settings link points at: the target itself or, when a second link is wanted,
        // that link. The longest chain is settings.json to via.json to target.json.
        std::string first = target;
        if (c.via == Owner::Nobody) {
            ASSERT_EQ(symlink(target.c_str(), via.c_str()), 0);
            ASSERT_TRUE(own(via, c.via));
            first = via;
        }
        ASSERT_EQ(symlink(first.c_str(), File().c_str()), 0);
        ASSERT_TRUE(own(File(), c.link));

        EXPECT_EQ(Settings().Write(File()), 0);
        for (const std::string& entry : FolderEntries(sandbox.Path(""))) {
            EXPECT_TRUE(entry == "bin" || entry == "home" || entry == "settings.json" ||
                        entry == "target.json" || entry == "via.json")
                << "left behind: " << entry;
        }
        struct stat st {};
        // lstat describes the entry at the settings name itself. stat would follow a link and
        // could not tell a link that was kept from a regular file put in its place.
        ASSERT_EQ(lstat(File().c_str(), &st), 0);
        if (c.followed) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(ReadText(target), kDefaultFile);
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file stays private";
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(ReadText(File()), kDefaultFile);
        if (c.dangling) {
            EXPECT_FALSE(FileExists(target)) << "nothing made where the link pointed";
        } else {
            // The marker text, the owner and the mode are all checked, because a target can be
            // changed without a write to its contents, for example by passing on an owner or a
            // mode through the link.
            EXPECT_EQ(ReadText(target), "{ \"target\" : true }");
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.target == Owner::Me ? geteuid() : kNobody);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

TEST_F(SettingsFileTest, ALinkOfNobodyToADeviceLeavesTheDevice) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a device node and a link of another user";
    }
    const std::string device = sandbox.Path("null-device");
    // On Linux the character device with major 1 and minor 3 is the null device. The node is made
    // inside the sandbox, so the device in /dev is not involved.
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(symlink(device.c_str(), File().c_str()), 0);
    ASSERT_EQ(lchown(File().c_str(), 65534, 65534), 0);
    EXPECT_EQ(Settings().Write(File()), 0);
    struct stat st {};
    // Replacing the file behind the link, instead of the link, would have left a regular file
    // under the device's name.
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(ReadText(File()), kDefaultFile);
}

TEST_F(SettingsFileTest, RootRewritingAUsersFileLeavesItThatUsersAndPrivate) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    WriteText(File(), "{}");
    ASSERT_EQ(chmod(File().c_str(), 0600), 0);
    // From here on the file belongs to another user. Replacing it with a new file would by itself
    // make root its owner, so Write has to carry over owner, group and mode, or the user could no
    // longer open their own settings.
    ASSERT_EQ(chown(File().c_str(), 65534, 65534), 0);
    EXPECT_EQ(Settings().Write(File()), 0);
    EXPECT_EQ(ReadText(File()), kDefaultFile);
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SettingsFileTest, WhatIsNoFileUnderTheNameIsNotWrittenInto) {
    const std::string folder = sandbox.Path("a-folder.json");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string reason;
    EXPECT_EQ(Settings().Write(folder, &reason), 1);
    // The caller gets the system's own text for the error. Passing the pointer is optional, as the
    // other calls of Write show.
    EXPECT_EQ(reason, std::strerror(EISDIR));
    EXPECT_TRUE(FolderEntries(folder).empty());
    // A FIFO would block a write into it; it is replaced instead.
    ASSERT_EQ(mkfifo(File().c_str(), 0644), 0);
    // Opening a FIFO for writing waits until someone opens it for reading. There is no reader
    // here, so a Write that opened it would hang the test.
    EXPECT_EQ(Settings().Write(File()), 0);
    EXPECT_EQ(ReadText(File()), kDefaultFile);
}

// In a folder where no file may be created the file is written in place, if it may be written.
TEST_F(SettingsFileTest, UnwritableFolderWritesAWritableFileInPlace) {
    const std::string folder = sandbox.Path("locked");
    const std::string file = folder + "/korvander.json";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The folder refuses new files in both rounds, so only the mode of the file decides: 0644 can
    // be written in place, 0444 cannot and gives 1 with a reason.
    for (const auto& [mode, written] : {std::pair{0644, true}, std::pair{0444, false}}) {
        SCOPED_TRACE(mode);
        chmod(folder.c_str(), 0755);
        WriteText(file, "{ \"old\" : true }");
        ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        int result = -1;
        std::string reason;
        {
            // Permission bits do not hold root back, so the test must give up that power for a
            // while. The block ends before the folder is unlocked and the results are read.
            ScopedWithoutRootOverride asUser;
            ASSERT_TRUE(asUser.Dropped());
            const std::string probe = folder + "/probe";
            // Proves that no new file can be made in the folder. Without this check the case could
            // pass through the ordinary way of writing and show nothing about writing in place.
            const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_LT(fd, 0) << "the folder stayed writable";
            result = Previous().Write(file, &reason);
        }
        chmod(folder.c_str(), 0755);
        EXPECT_EQ(result, written ? 0 : 1);
        // The reason is filled exactly when the write fails and stays empty on success.
        EXPECT_EQ(reason.empty(), written) << reason;
        Settings read;
        if (written) {
            EXPECT_EQ(read.Read(file), 0);
            EXPECT_EQ(read, Previous());
        } else {
            EXPECT_EQ(ReadText(file), "{ \"old\" : true }");
        }
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"korvander.json"});
    }
}

TEST_F(SettingsFileTest, MissingFolderReturnsOne) {
    // Write does not make missing folders; the per-user folders are made when the file names are
    // asked for, before Write is called.
    EXPECT_EQ(Settings().Write(sandbox.Path("no-such-folder/settings.json")), 1);
}

TEST_F(SettingsFileTest, WriteCutShortLeavesTheOldFileAndReturnsOne) {
    WriteText(File(), "{ \"old\" : true }");
    // The file size limit stops the write part way, as a full disk would.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
    // an error that Write can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 64 bytes are too few for the default text, so the write fails part way. Only the soft limit
    // is lowered; the hard limit stays, so the old value can be set again without special rights.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = Settings().Write(File());
    // The limit applies to every file of the process, so it is lifted before the checks below,
    // which may themselves write a test report.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(result, 1);
    // The old text can only survive if the new one is completed elsewhere before it takes the
    // name; cutting the old file first would have lost it.
    EXPECT_EQ(ReadText(File()), "{ \"old\" : true }");
    EXPECT_EQ(FolderEntries(sandbox.Path("")),
              (std::vector<std::string>{"bin", "home", "settings.json"}));
}

// ---- Where the files live -----------------------------------------------------------------

TEST(ChangeFileExt, ReplacesOrAppendsTheExtensionOfTheLastComponent) {
    // Only a dot in the last component counts, so "/opt/k.d/korvander" gets the extension
    // appended. A leading dot belongs to the name, as in ".korvander.json", only the last of
    // several extensions is replaced, and a dot at the end counts as an empty extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/k/korvander", "/opt/k/korvander.json"},
        {"/opt/k/korvander.exe", "/opt/k/korvander.json"},
        {"/opt/k/korvander.tar.gz", "/opt/k/korvander.tar.json"},
        {"/opt/k.d/korvander", "/opt/k.d/korvander.json"},
        {"/opt/k/.korvander", "/opt/k/.korvander.json"},
        {"korvander", "korvander.json"},
        {"korvander.", "korvander.json"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(platform::ChangeFileExt(path, ".json"), expected) << path;
    }
}

// The states of the program's folder that decide where the files go.
enum class Folder { Writable, ReadOnly, ReadOnlyWithSettingsFile, Missing };

struct PlaceCase {
    const char* name;
    Folder folder;
    // True when settings and log belong beside the program, false when they belong in the per-user
    // folders.
    bool beside;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class FilePlace : public SettingsFileTest, public ::testing::WithParamInterface<PlaceCase> {};

const PlaceCase kPlaceCases[] = {
    {"WritableFolderIsPortable", Folder::Writable, true},
    {"ReadOnlyFolderIsInstalled", Folder::ReadOnly, false},
    {"ReadOnlyFolderWithSettingsIsPortable", Folder::ReadOnlyWithSettingsFile, true},
    {"MissingFolderIsInstalled", Folder::Missing, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FilePlace, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings file and the log file have to agree on one place, so every case checks both names,
// and also which folders were made on the way.
TEST_P(FilePlace, BothFilesFollowOneDecision) {
    const PlaceCase& c = GetParam();
    switch (c.folder) {
        case Folder::Writable:
            break;
        case Folder::ReadOnlyWithSettingsFile:
            // The file is put there before the folder is locked by the next case label; in the
            // other order an ordinary user could not create it.
            WriteText(sandbox.BesideJson(), "{}");
            [[fallthrough]];
        case Folder::ReadOnly:
            ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0555), 0);
            break;
        case Folder::Missing:
            platform::SetExeNameForTesting(sandbox.Path("gone/korvander"));
            break;
    }
    EXPECT_EQ(platform::FilesBesideProgram(), c.beside);
    if (c.beside) {
        EXPECT_EQ(platform::SettingsFileName(), sandbox.BesideJson());
        // Holds for the locked folder with a settings file as well: the log follows the settings
        // file, although no new file could be made in that folder.
        EXPECT_EQ(platform::LogFileName(), sandbox.BesideLog());
        EXPECT_FALSE(FileExists(sandbox.xdgConfig + "/korvander"));
        EXPECT_FALSE(FileExists(sandbox.xdgData + "/korvander"));
        return;
    }
    EXPECT_EQ(platform::SettingsFileName(), sandbox.PerUserJson());
    EXPECT_TRUE(FileExists(sandbox.xdgConfig + "/korvander"));
    // Has to stand between the two name calls. SettingsFileName makes only the configuration
    // folder, and the data folder appears once LogFileName is called below.
    EXPECT_FALSE(FileExists(sandbox.xdgData + "/korvander")) << "made before it was needed";
    EXPECT_EQ(platform::LogFileName(), sandbox.PerUserLog());
    EXPECT_TRUE(FileExists(sandbox.xdgData + "/korvander"));
    // The per-user file works like the one beside the program.
    EXPECT_EQ(Previous().Write(platform::SettingsFileName()), 0);
    Settings read;
    EXPECT_EQ(read.Read(platform::SettingsFileName()), 0);
    EXPECT_EQ(read, Previous());
    if (c.folder == Folder::ReadOnly) {
        // Finding the place must not leave a trial file in the program's folder.
        EXPECT_TRUE(FolderEntries(sandbox.BinDir()).empty());
    }
}

// A settings file that someone else left beside the program (a copy once run as root in a
// root-owned folder) is read first, but our changes go to the per-user file.
TEST_F(SettingsFileTest, ASettingsFileWeCannotWriteIsReadButNotChosen) {
    WriteText(sandbox.BesideJson(), R"({"frmMain": {"positionX": 140}})");
    ASSERT_EQ(chmod(sandbox.BesideJson().c_str(), 0444), 0);
    ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0555), 0);
    ScopedWithoutRootOverride asUser;
    ASSERT_TRUE(asUser.Dropped());
    // Neither the file, at 0444, nor its folder, at 0555, can be written now, so the program
    // counts as installed even though a settings file lies beside it.
    EXPECT_FALSE(platform::FilesBesideProgram());
    EXPECT_EQ(platform::SettingsFileName(), sandbox.PerUserJson());
    EXPECT_EQ(platform::LogFileName(), sandbox.PerUserLog());
    // The order matters: Read changes only the fields a file names, so reading the per-user file
    // second lets its values win over those from beside the program.
    EXPECT_EQ(platform::SettingsFilesToRead(),
              (std::vector<std::string>{sandbox.BesideJson(), sandbox.PerUserJson()}));
    // Either of the two being writable is enough to keep the files beside the program.
    ASSERT_EQ(chmod(sandbox.BesideJson().c_str(), 0644), 0);
    EXPECT_TRUE(platform::FilesBesideProgram());
    EXPECT_EQ(platform::SettingsFilesToRead(), std::vector<std::string>{sandbox.BesideJson()});
    ASSERT_EQ(chmod(sandbox.BesideJson().c_str(), 0444), 0);
    // The reverse of the step before: the file is read-only again but its folder can be written,
    // so the file could still be replaced by a new one.
    ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0755), 0);
    EXPECT_TRUE(platform::FilesBesideProgram());
    // One we may not even read is left out.
    ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0555), 0);
    ASSERT_EQ(chmod(sandbox.BesideJson().c_str(), 0), 0);
    EXPECT_EQ(platform::SettingsFilesToRead(), std::vector<std::string>{sandbox.PerUserJson()});
}

TEST_F(SettingsFileTest, PerUserFoldersDefaultToTheHomeFolder) {
    // Locks the program's folder to force the per-user choice; otherwise both names would lie
    // beside the program and the variables would play no part.
    ASSERT_EQ(chmod(sandbox.BinDir().c_str(), 0555), 0);
    const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(platform::SettingsFileName(), sandbox.home + "/.config/korvander/korvander.json");
    EXPECT_EQ(platform::LogFileName(), sandbox.home + "/.local/share/korvander/korvander.log");
}

TEST_F(SettingsFileTest, ProgramUnderUsrIsInstalledEvenForRoot) {
    // A settings file that really exists there could change the decision, so on such a machine the
    // test would say nothing.
    if (FileExists("/usr/bin/korvander.json")) {
        GTEST_SKIP() << "/usr/bin/korvander.json exists on this machine";
    }
    // Root usually has write permission in /usr/bin, so the permission test alone would call this
    // folder portable. The answer has to come from the path.
    platform::SetExeNameForTesting("/usr/bin/korvander");
    EXPECT_FALSE(platform::FilesBesideProgram());
    EXPECT_EQ(platform::SettingsFileName(), sandbox.PerUserJson());
    EXPECT_EQ(platform::LogFileName(), sandbox.PerUserLog());
}

TEST(FolderWritable, FollowsThePermissionBitsForEveryUser) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.path().toStdString();
    // Making a file in a folder takes both write and search permission. 0355 has both and passes
    // although the folder cannot be listed; 0655 has write but no search permission for its owner
    // and fails.
    for (const auto& [mode, writable] :
         {std::pair{0755, true}, std::pair{0700, true}, std::pair{0555, false},
          std::pair{0355, true}, std::pair{0655, false}}) {
        ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        EXPECT_EQ(platform::FolderWritableForFiles(path), writable) << std::oct << mode;
    }
    // Restores full access so that the temporary folder can be removed at the end.
    chmod(path.c_str(), 0755);
    EXPECT_FALSE(platform::FolderWritableForFiles(path + "/missing"));
}

// ---- The logging options and the log file ------------------------------------------------

class LogFileTest : public SettingsFileTest {
  protected:
    void SetUp() override {
        SettingsFileTest::SetUp();
        // Discards any logger left from before, so the next call of Instance starts with default
        // options.
        CLog::Destroy();
    }
    void TearDown() override {
        // The open file belongs to the logger's module and outlives the logger.
        CLog::Instance()->SetFile("");
        // Comes after the file is closed. The other way round, the next test could start with a
        // file still open in a sandbox that is gone.
        CLog::Destroy();
    }
};

TEST_F(LogFileTest, LogToFileOpensTheLogFileAndOffClosesIt) {
    Settings s;
    s.logging.logToFile = true;
    ApplyLogSettings(s);
    EXPECT_EQ(CLog::Instance()->GetFileName(), sandbox.BesideLog());
    EXPECT_TRUE(CLog::Instance()->IsFileOpen());
    CLog::Instance()->Print("one\n");
    s.logging.logToFile = false;
    ApplyLogSettings(s);
    EXPECT_FALSE(CLog::Instance()->IsFileOpen());
    EXPECT_EQ(CLog::Instance()->GetFileName(), "");
    // Printed after the file was closed; the last check shows that it did not reach the file.
    CLog::Instance()->Print("two\n");
    EXPECT_EQ(ReadText(sandbox.BesideLog()), "one\n");
}

TEST_F(LogFileTest, FlushAndSizeLimitReachTheLogger) {
    Settings s;
    s.logging.logToFile = true;
    s.logging.flush = true;
    s.logging.maxFileSize = 64;
    ApplyLogSettings(s);
    const std::string line(40, 'a');
    CLog::Instance()->Print("%s", line.c_str());
    // Flushed: on disk while the file is still open.
    EXPECT_EQ(ReadText(sandbox.BesideLog()), line);
    // The first line brings the file to 40 bytes, within the limit of 64. The second makes it 80,
    // and the rotation follows that write: both lines end up in the old file and the new one
    // starts empty.
    CLog::Instance()->Print("%s", line.c_str());
    EXPECT_EQ(ReadText(sandbox.BesideLog() + ".1"), line + line);
    EXPECT_EQ(ReadText(sandbox.BesideLog()), "");
}

TEST_F(LogFileTest, NegativeSizeLimitMeansNoLimit) {
    Settings s;
    s.logging.logToFile = true;
    // Read would refuse -1, so it can only get here by being set in code. The logger must not take
    // it for a limit that every message exceeds.
    s.logging.maxFileSize = -1;
    ApplyLogSettings(s);
    for (int i = 0; i < 100; ++i) {
        CLog::Instance()->Print("%s\n", std::string(100, 'b').c_str());
    }
    CLog::Instance()->SetFile("");
    // 100 lines of 100 characters and a line break each give 100 x 101 = 10,100 bytes, all in one
    // file.
    EXPECT_EQ(ReadText(sandbox.BesideLog()).size(), 10100u);
    EXPECT_FALSE(FileExists(sandbox.BesideLog() + ".1"));
}

// The parameter switches flushing on or off. Rotation has to count the same bytes whether or not
// they have left the buffer.
class LogRotation : public LogFileTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Flush, LogRotation, ::testing::Bool());

// Messages of uneven length, so rotations fall at different places within them.
std::string Message(int i) {
    // The number of dots runs from 0 to 36 and starts again. Message 0 is 10 bytes long and
    // message 36 is 47.
    return "message " + std::to_string(i) + std::string(i % 37, '.') + "\n";
}

TEST_P(LogRotation, KeepsEveryByteLoggedInTheTwoFiles) {
    const std::string log = sandbox.BesideLog();
    std::string expected = "from an earlier run\n";
    // The log exists before the logger opens it, so opening has to append: this line must still be
    // there at the start of the rotated file.
    WriteText(log, expected);
    CLog* logger = CLog::Instance();
    logger->SetFlush(GetParam());
    logger->SetMaxFileSize(1000);
    ASSERT_EQ(logger->SetFile(log), 0);
    int i = 0;
    // The appearance of the second file marks the first rotation. Stopping soon after it matters,
    // because another rotation would replace the old file and expected would no longer match.
    while (!FileExists(log + ".1")) {
        ASSERT_LT(i, 1000) << "never rotated";
        expected += Message(i);
        logger->Print("%s", Message(i++).c_str());
    }
    // These go to the new file. A message has at most 49 bytes here, so five of them stay far
    // below 1000 and cause no second rotation.
    for (int more = 0; more < 5; ++more) {
        expected += Message(i);
        logger->Print("%s", Message(i++).c_str());
    }
    // Closes the file before it is read, as without flushing the latest messages may still be in
    // the buffer.
    logger->SetFile("");
    const std::string kept = ReadText(log + ".1");
    EXPECT_GT(kept.size(), 1000u);
    EXPECT_EQ(kept + ReadText(log), expected);
}

TEST_P(LogRotation, AfterManyRotationsTheTwoFilesHoldTheLatestMessagesWhole) {
    const std::string log = sandbox.BesideLog();
    CLog* logger = CLog::Instance();
    logger->SetFlush(GetParam());
    logger->SetMaxFileSize(1000);
    ASSERT_EQ(logger->SetFile(log), 0);
    std::vector<std::string> messages;
    // The 600 messages come to 17,774 bytes, so with a limit of 1000 the log rotates more than a
    // dozen times and most of the messages are dropped.
    for (int i = 0; i < 600; ++i) {
        messages.push_back(Message(i));
        logger->Print("%s", messages.back().c_str());
    }
    logger->SetFile("");
    const std::string kept = ReadText(log + ".1");
    const std::string current = ReadText(log);
    EXPECT_GT(kept.size(), 1000u);
    // The old file is above the limit because it includes the message that crossed it. The current
    // one cannot be, since crossing the limit would have rotated it at once.
    EXPECT_LE(current.size(), 1000u);
    // However often the log rotates, a single old file is kept; each rotation replaces the one
    // before.
    EXPECT_EQ(FolderEntries(sandbox.BinDir()),
              (std::vector<std::string>{"korvander.log", "korvander.log.1"}));
    // The two files are the last messages, each whole, with the split between two of them.
    std::string tail;
    size_t first = messages.size();
    // Puts messages together from the newest backwards until they are at least as long as both
    // files. If a file began in the middle of a message, the tail would come out longer than the
    // files and the comparison below would fail.
    while (tail.size() < kept.size() + current.size() && first > 0) {
        tail = messages[--first] + tail;
    }
    EXPECT_EQ(kept + current, tail);
    std::string keptTail;
    // Goes forwards again from the oldest message still kept until the size of the old file is
    // reached. Equality shows that the old file ends at the end of a message and that none is
    // split across the two files.
    for (size_t i = first; keptTail.size() < kept.size(); ++i) {
        keptTail += messages[i];
    }
    EXPECT_EQ(keptTail, kept);
}
