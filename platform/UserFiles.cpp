#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include "platform/Paths.h"

// The window's files: where they live is the settings' folder decision, and the per-user
// folders come from Qt's. Kept apart so that the tool, which has no such files, needs no Qt.
namespace platform {
namespace {

// The per-user file `name` in `where`, its folder created; empty when there is no such folder.
std::string PerUserFile(QStandardPaths::StandardLocation where, const char* name) {
    const QString dir = QStandardPaths::writableLocation(where);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        return {};
    }
    return QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(name)).toStdString();
}

std::string FileName(const char* ext, QStandardPaths::StandardLocation where, const char* name) {
    const std::string exe = ExeName();
    if (FilesBesideProgram()) {
        return ChangeFileExt(exe, ext);
    }
    const std::string perUser = PerUserFile(where, name);
    // Without a home folder the program's folder is the only place left to try.
    if (perUser.empty() && !exe.empty()) {
        return ChangeFileExt(exe, ext);
    }
    return perUser;
}

}  // namespace

std::string SettingsFileName() {
    return FileName(".json", QStandardPaths::AppConfigLocation, "korvander.json");
}

std::vector<std::string> SettingsFilesToRead() {
    std::vector<std::string> files;
    const std::string exe = ExeName();
    const std::string beside = exe.empty() ? std::string() : ChangeFileExt(exe, ".json");
    const std::string own = SettingsFileName();
    if (!beside.empty() && beside != own &&
        faccessat(AT_FDCWD, beside.c_str(), R_OK, AT_EACCESS) == 0) {
        files.push_back(beside);
    }
    files.push_back(own);
    return files;
}

std::string LogFileName() {
    return FileName(".log", QStandardPaths::AppLocalDataLocation, "korvander.log");
}

}  // namespace platform
