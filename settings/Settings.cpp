#include "settings/Settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "log/Log.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "platform/Screen.h"
#include "stats/Acceptance.h"

Settings appSettings;

namespace {

constexpr int kMaxLogFileSize = 1048576000;
// A settings file is a few hundred bytes; anything near this size is not one of ours, and
// reading it whole would cost the start seconds and gigabytes.
constexpr off_t kMaxSettingsFileBytes = 1 << 20;
constexpr unsigned kMinUiLogLines = 1;
constexpr unsigned kMaxUiLogLines = 1000000;

std::string Reason(int error) {
    return std::strerror(error);
}

// Only regular files are read: a FIFO or a device under the settings name would block the
// start or feed it without end. 0 with the text, 2 when there is no regular file to read,
// 1 when it cannot be read or exceeds the cap.
int ReadCapped(const std::string& fileName, std::string& text) {
    struct stat st {};
    if (stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 2;
    }
    if (st.st_size > kMaxSettingsFileBytes) {
        return 1;
    }
    // Checked again on what was opened: the name may have changed in between.
    const int fd = platform::OpenRegularFile(fileName, O_RDONLY, 0, &st);
    if (fd < 0) {
        return 2;
    }
    if (st.st_size > kMaxSettingsFileBytes) {
        close(fd);
        return 1;
    }
    // Room for one byte more than fstat said, to see a file that grew since; it may grow up to
    // one byte past the cap, which tells a file that grew too large.
    constexpr size_t kMostRead = static_cast<size_t>(kMaxSettingsFileBytes) + 1;
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < kMostRead) {
        if (got == text.size()) {
            text.resize(std::min(kMostRead, text.size() * 2));
        }
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return 1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > static_cast<size_t>(kMaxSettingsFileBytes)) {
        return 1;
    }
    text.resize(got);
    return 0;
}

// Where writing `fileName` may go through: the file at the end of its chain of links, when every
// link and that file belong to the user who writes and it is a regular file. Otherwise (someone
// else's link, say one planted for root to follow, a dangling one, one to a device) empty: the
// name itself is replaced.
std::string FollowOwnLinks(const std::string& fileName) {
    const uid_t me = geteuid();
    std::string path = fileName;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            return {};
        }
        if (!S_ISLNK(st.st_mode)) {
            return st.st_uid == me && S_ISREG(st.st_mode) ? path : std::string();
        }
        if (st.st_uid != me) {
            return {};
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
            return {};
        }
        target.resize(static_cast<size_t>(n));
        path = target[0] == '/' ? target : platform::FolderOf(path) + "/" + target;
    }
    return {};
}

// Replaces the name `fileName` (a link or whatever else is there) by a new regular file, without
// looking at what it pointed to.
bool ReplaceName(const std::string& fileName, const std::string& text, std::string& reason) {
    const std::string::size_type slash = fileName.rfind('/');
    const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    std::string temp = platform::FolderOf(fileName) + "/." + base + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = Reason(errno);
        return false;
    }
    if (const int err = platform::WriteAndRenameOver(fd, temp, fileName, text); err != 0) {
        reason = Reason(err);
        return false;
    }
    return true;
}

// Replaces the file whole or not at all: QSaveFile writes a temporary file beside it, keeps the
// old file's permissions, and renames it over the old one only when everything was written.
// In a folder we may not create files in, it writes into the file itself, if that is writable.
bool ReplaceFile(const std::string& fileName, const std::string& text, std::string& reason) {
    struct stat st {};
    const bool exists = lstat(fileName.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        reason = Reason(EISDIR);
        return false;
    }
    std::string target = fileName;
    // A link, or something else that is no regular file.
    if (exists && !S_ISREG(st.st_mode)) {
        target = FollowOwnLinks(fileName);
        if (target.empty()) {
            return ReplaceName(fileName, text, reason);
        }
    }
    QSaveFile file(QFile::decodeName(QByteArray::fromStdString(target)));
    file.setDirectWriteFallback(true);
    // Unbuffered, so a write cut short (a full disk, a file size limit) is seen here.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        reason = file.errorString().toStdString();
        return false;
    }
    if (file.write(text.data(), static_cast<qint64>(text.size())) !=
        static_cast<qint64>(text.size())) {
        reason = file.errorString().toStdString();
        file.cancelWriting();
        file.commit();
        return false;
    }
    // A file that root rewrites for a user stays that user's.
    struct stat old {};
    if (geteuid() == 0 && stat(target.c_str(), &old) == 0 &&
        fchown(file.handle(), old.st_uid, old.st_gid) != 0) {
        reason = Reason(errno);
        file.cancelWriting();
        file.commit();
        return false;
    }
    if (!file.commit()) {
        reason = file.errorString().toStdString();
        return false;
    }
    return true;
}

}  // namespace

// Values convert as jsoncpp converts them (true is 1, 700.5 is 700, null is 0 or false); only a
// value whose conversion raises (a string, a container, a number out of the type's range) is
// skipped, and the field keeps its value.
void getInt(const Json::Value& object, const char* key, int& value, int min, int max) {
    if (!object.isObject()) {
        return;
    }
    int read = 0;
    try {
        read = object.get(key, value).asInt();
    } catch (const std::exception&) {
        return;
    }
    if (read >= min && read <= max) {
        value = read;
    }
}

void getUInt(const Json::Value& object, const char* key, unsigned int& value) {
    if (!object.isObject()) {
        return;
    }
    try {
        value = object.get(key, value).asUInt();
    } catch (const std::exception&) {
    }
}

void getBool(const Json::Value& object, const char* key, bool& value) {
    if (!object.isObject()) {
        return;
    }
    try {
        value = object.get(key, value).asBool();
    } catch (const std::exception&) {
    }
}

namespace {

// A text of criteria that parses, or an empty one (none); anything else leaves it as it was.
void ReadAcceptance(const Json::Value& value, std::string& acceptance) {
    if (!value.isString()) {
        return;
    }
    const std::string text = value.asString();
    std::string error;
    if (text.empty() || stats::ParseCriteria(text, &error)) {
        acceptance = text;
    }
}

}  // namespace

int Settings::Read(const std::string& fileName) {
    Json::Value root;
    try {
        std::string text;
        const int read = ReadCapped(fileName, text);
        if (read != 0) {
            return read;
        }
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
        if (top.isMember("echoSocket")) {
            next.echoSocket = top["echoSocket"];
        }
        // 0 would show nothing, a huge value would leave the log window's queue unbounded.
        if (next.logging.maxUiLogLines < kMinUiLogLines ||
            next.logging.maxUiLogLines > kMaxUiLogLines) {
            next.logging.maxUiLogLines = Logging().maxUiLogLines;
        }
        ReadAcceptance(top["acceptance"], next.acceptance);
        const Json::Value& view = top["statistics"];
        if (view.isObject() && view["timelineAxis"].isString()) {
            const std::string axis = view["timelineAxis"].asString();
            if (axis == "try" || axis == "time") {
                next.statistics.timelineByTry = axis == "try";
            }
        }
    } catch (...) {
        return 1;
    }
    *this = next;
    return 0;
}

int Settings::Write(const std::string& fileName, std::string* reason) {
    std::string text;
    std::string why;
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
        if (!echoSocket.isNull()) {
            root["echoSocket"] = echoSocket;
        }
        if (!acceptance.empty()) {
            root["acceptance"] = acceptance;
        }
        if (statistics != Statistics()) {
            root["statistics"]["timelineAxis"] = statistics.timelineByTry ? "try" : "time";
        }
        Json::StyledWriter writer;
        text = writer.write(root);
    } catch (...) {
        if (reason != nullptr) {
            *reason = "the settings could not be rendered";
        }
        return 1;
    }
    if (ReplaceFile(fileName, text, why)) {
        return 0;
    }
    if (reason != nullptr) {
        *reason = why;
    }
    return 1;
}

platform::EchoSocketKind EchoSocketSetting(const Settings& settings) {
    const Json::Value& v = settings.echoSocket;
    if (v.isString() && v.asString() == "datagram") {
        return platform::EchoSocketKind::Datagram;
    }
    if (v.isString() && v.asString() == "raw") {
        return platform::EchoSocketKind::Raw;
    }
    return platform::EchoSocketKind::Automatic;
}

int ApplyLogSettings(Settings& settings) {
    CLog* log = CLog::Instance();
    log->SetFlush(settings.logging.flush);
    log->SetMaxFileSize(static_cast<uint32_t>(std::max(settings.logging.maxFileSize, 0)));
    if (!settings.logging.logToFile) {
        log->SetFile(std::string());
        return 0;
    }
    const std::string fileName = platform::LogFileName();
    if (log->SetFile(fileName) == 0) {
        return 0;
    }
    settings.logging.logToFile = false;
    platform::ShowMessage("Cannot open log file \"" + fileName + "\". " + log->GetLastError());
    return -1;
}
