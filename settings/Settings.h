#pragma once

#include <json/value.h>

#include <string>

#include "platform/IcmpApi.h"

// The program's persistent options. Plain data: copied as a whole by the settings dialog.
struct Settings {
    struct FrmMain {
        int positionX = 30;
        int positionY = 30;
        int height = 400;
        int width = 600;
        bool maximized = false;
        bool alwaysOnTop = false;
        friend bool operator==(const FrmMain&, const FrmMain&) = default;
    };
    struct Logging {
        bool logToFile = false;
        bool flush = false;
        int maxFileSize = 10485760;
        unsigned int maxUiLogLines = 5000;
        friend bool operator==(const Logging&, const Logging&) = default;
    };

    // The Statistics window's choices. Written only once one differs from its default, so a
    // file of someone who never changed them holds the two groups above alone.
    struct Statistics {
        bool timelineByTry = false;  // "timelineAxis": "try"; "time" otherwise
        friend bool operator==(const Statistics&, const Statistics&) = default;
    };

    FrmMain frmMain;
    Logging logging;
    Statistics statistics;
    // "echoSocket": which echo socket the window opens ("auto", "datagram" or "raw"; see
    // EchoSocketSetting). Null when the file has none, and then not written; otherwise written
    // back as read, so a value this version does not know survives.
    Json::Value echoSocket;
    // "acceptance": the criteria the Statistics window judges a run by, as the tool's --accept
    // takes them ("loss<=0.1%,p99<=5ms"); empty: none, and then not written. A text that does
    // not parse is skipped when read.
    std::string acceptance;

    friend bool operator==(const Settings&, const Settings&) = default;

    // 0 read, 1 an exception while reading or a file larger than 1 MiB (left unread), 2 not a
    // JSON document (missing, empty and not a regular file count) or not an object. On 1 and 2
    // nothing changes; a value that fails its rule is skipped alone.
    int Read(const std::string& fileName);
    // 0 written, 1 not written (then `reason`, when given, says why). The file is replaced whole;
    // only in a folder where no file may be created is it written in place. A link is followed
    // only when it and its target belong to the user who writes; otherwise the link itself is
    // replaced.
    int Write(const std::string& fileName, std::string* reason = nullptr);
};

extern Settings appSettings;

// The socket kind "echoSocket" asks for: "datagram" and "raw" as named; "auto", a value not
// known and none read as automatic.
platform::EchoSocketKind EchoSocketSetting(const Settings& settings);

void getInt(const Json::Value& object, const char* key, int& value, int min, int max);
void getUInt(const Json::Value& object, const char* key, unsigned int& value);
void getBool(const Json::Value& object, const char* key, bool& value);

// Hands the logging options to the logger: the log file (or none), flushing and the size limit.
// When the log file cannot be opened the user is told which file and why, and `logToFile` is
// cleared, so that the boxes and the saved file say what happens. 0 when file logging is off or
// a file is open, -1 when it could not be opened.
int ApplyLogSettings(Settings& settings);
