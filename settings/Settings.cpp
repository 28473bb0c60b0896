#include "settings/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "log/Log.h"
#include "platform/Paths.h"
#include "platform/Screen.h"

Settings appSettings;

namespace {

constexpr int kMaxLogFileSize = 1048576000;

// Only regular files are read: a FIFO or a device under the settings name would block the
// start or feed it without end.
bool IsAbsentOrRegular(const std::string& fileName) {
    struct stat st {};
    if (stat(fileName.c_str(), &st) != 0) {
        return true;
    }
    return S_ISREG(st.st_mode);
}

// Replaces the file whole or not at all: QSaveFile writes a temporary file beside it (through a
// link, beside the link's target), keeps the old file's permissions, and renames it over the old
// one only when everything was written.
bool ReplaceFile(const std::string& fileName, const std::string& text) {
    QSaveFile file(QString::fromLocal8Bit(fileName));
    // Unbuffered, so a write cut short (a full disk, a file size limit) is seen here.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    if (file.write(text.data(), static_cast<qint64>(text.size())) !=
        static_cast<qint64>(text.size())) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    // A file that root rewrites for a user stays that user's.
    struct stat old {};
    if (geteuid() == 0 && stat(fileName.c_str(), &old) == 0 &&
        fchown(file.handle(), old.st_uid, old.st_gid) != 0) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

}  // namespace

// A value of the wrong JSON type, or a number an int cannot hold, is treated like an
// out-of-range one: the field keeps its value.
void getInt(const Json::Value& object, const char* key, int& value, int min, int max) {
    if (!object.isObject()) {
        return;
    }
    const Json::Value v = object.get(key, value);
    if (!v.isInt()) {
        return;
    }
    const int read = v.asInt();
    if (read >= min && read <= max) {
        value = read;
    }
}

void getUInt(const Json::Value& object, const char* key, unsigned int& value) {
    if (!object.isObject()) {
        return;
    }
    const Json::Value v = object.get(key, value);
    if (v.isUInt()) {
        value = v.asUInt();
    }
}

void getBool(const Json::Value& object, const char* key, bool& value) {
    if (!object.isObject()) {
        return;
    }
    const Json::Value v = object.get(key, value);
    if (v.isBool()) {
        value = v.asBool();
    }
}

int Settings::Read(const std::string& fileName) {
    Json::Value root;
    try {
        if (!IsAbsentOrRegular(fileName)) {
            return 2;
        }
        std::ifstream in(fileName, std::ios::in | std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        in.close();
        Json::Reader reader;
        if (!reader.parse(text, root, true)) {
            return 2;
        }
    } catch (...) {
        return 1;
    }
    if (!root.isObject()) {
        return 2;
    }

    const int screenWidth = platform::GetSystemMetrics(platform::SM_CXSCREEN);
    const int workHeight = platform::GetSystemMetrics(platform::SM_CYSCREEN) - 32;

    // Filled in a copy, so that nothing is half taken if anything below should throw.
    Settings next = *this;
    try {
        const Json::Value& top = root;
        const Json::Value& form = top["frmMain"];
        getInt(form, "width", next.frmMain.width, 250, screenWidth + 20);
        getInt(form, "height", next.frmMain.height, 200, workHeight + 20);
        getInt(form, "positionX", next.frmMain.positionX, 0, screenWidth - 100);
        getInt(form, "positionY", next.frmMain.positionY, 0, workHeight - 100);
        getBool(form, "maximized", next.frmMain.maximized);
        getBool(form, "alwaysOnTop", next.frmMain.alwaysOnTop);

        const Json::Value& log = top["logging"];
        getBool(log, "logToFile", next.logging.logToFile);
        getBool(log, "flush", next.logging.flush);
        getInt(log, "maxFileSize", next.logging.maxFileSize, 0, kMaxLogFileSize);
        getUInt(log, "maxUiLogLines", next.logging.maxUiLogLines);
    } catch (...) {
        return 1;
    }
    *this = next;
    return 0;
}

int Settings::Write(const std::string& fileName) {
    std::string text;
    try {
        Json::Value root;
        Json::Value& form = root["frmMain"];
        form["width"] = frmMain.width;
        form["height"] = frmMain.height;
        form["positionX"] = frmMain.positionX;
        form["positionY"] = frmMain.positionY;
        form["maximized"] = frmMain.maximized;
        form["alwaysOnTop"] = frmMain.alwaysOnTop;
        Json::Value& log = root["logging"];
        log["logToFile"] = logging.logToFile;
        log["flush"] = logging.flush;
        log["maxFileSize"] = logging.maxFileSize;
        log["maxUiLogLines"] = logging.maxUiLogLines;
        Json::StyledWriter writer;
        text = writer.write(root);
    } catch (...) {
        return 1;
    }
    return ReplaceFile(fileName, text) ? 0 : 1;
}

void ApplyLogSettings(const Settings& settings) {
    CLog* log = CLog::Instance();
    log->SetFlush(settings.logging.flush);
    log->SetMaxFileSize(static_cast<uint32_t>(std::max(settings.logging.maxFileSize, 0)));
    log->SetFile(settings.logging.logToFile ? platform::LogFileName() : std::string());
}
