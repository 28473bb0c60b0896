#include "settings/Settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>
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

bool WriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Writes `text` to a new file beside `fileName` and renames it over `fileName`, so whatever goes
// wrong, the old file is either replaced whole or left as it was.
bool ReplaceFile(const std::string& fileName, const std::string& text) {
    std::string target = fileName;
    // A link to the settings file stays a link: the file it points to is the one replaced.
    char resolved[PATH_MAX];
    if (realpath(fileName.c_str(), resolved) != nullptr) {
        target = resolved;
    }
    struct stat old {};
    const bool hadOld = stat(target.c_str(), &old) == 0;

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, text);
    if (ok && hadOld) {
        // The new file keeps the old one's access: private stays private, and a file that root
        // rewrites for a user stays that user's.
        ok = fchmod(fd, old.st_mode & 0777) == 0;
        if (ok && geteuid() == 0) {
            ok = fchown(fd, old.st_uid, old.st_gid) == 0;
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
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
