#pragma once

// A sandbox for the settings tests: a temporary folder that stands in for the program's
// folder and the user's home, a fixed screen, and helpers for the files in it.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Paths.h"
#include "platform/Screen.h"
#include "settings/Settings.h"

namespace settingstest {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name(name) {
        if (const char* old = std::getenv(name)) {
            previous = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (previous) {
            setenv(name.c_str(), previous->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name;
    std::optional<std::string> previous;
};

// For its life the calling thread gives up root's override of permission bits (capabilities are
// per thread and stay permitted, so they come back), and read-only files and folders bind it as
// they bind any other user. For a normal user it changes nothing. Dropped() is false if it failed.
class ScopedWithoutRootOverride {
  public:
    ScopedWithoutRootOverride() {
        if (syscall(SYS_capget, &header, saved) != 0) {
            return;
        }
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        }
        dropped = syscall(SYS_capset, &header, lowered) == 0;
    }
    ~ScopedWithoutRootOverride() {
        if (dropped) {
            syscall(SYS_capset, &header, saved);
        }
    }
    ScopedWithoutRootOverride(const ScopedWithoutRootOverride&) = delete;
    ScopedWithoutRootOverride& operator=(const ScopedWithoutRootOverride&) = delete;
    bool Dropped() const { return dropped; }

  private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    bool dropped = false;
};

// <root>/bin/korvander is the program, <root>/home the user's home with its XDG folders.
class Sandbox {
  public:
    static constexpr int kScreenWidth = 1920;
    static constexpr int kScreenHeight = 1080;

    Sandbox()
        : home(Path("home")),
          xdgConfig(Path("home/.config")),
          xdgData(Path("home/.local/share")),
          envHome("HOME", home),
          envConfig("XDG_CONFIG_HOME", xdgConfig),
          envData("XDG_DATA_HOME", xdgData) {
        // QTemporaryDir makes a private folder; other users (see WithoutRootOverride) need in.
        chmod(dir.path().toLocal8Bit().constData(), 0755);
        mkdir(BinDir().c_str(), 0755);
        mkdir(home.c_str(), 0755);
        platform::SetExeNameForTesting(Exe());
        platform::SetScreenSizeForTesting(kScreenWidth, kScreenHeight);
    }
    ~Sandbox() {
        chmod(BinDir().c_str(), 0755);
        platform::SetExeNameForTesting("");
        platform::ResetScreenSizeForTesting();
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool Valid() const { return dir.isValid(); }
    std::string Path(const std::string& name) const {
        return dir.path().toStdString() + "/" + name;
    }
    std::string BinDir() const { return Path("bin"); }
    std::string Exe() const { return BinDir() + "/korvander"; }
    std::string BesideJson() const { return BinDir() + "/korvander.json"; }
    std::string BesideLog() const { return BinDir() + "/korvander.log"; }
    std::string PerUserJson() const { return xdgConfig + "/korvander/korvander.json"; }
    std::string PerUserLog() const { return xdgData + "/korvander/korvander.log"; }

  private:
    QTemporaryDir dir;

  public:
    const std::string home;
    const std::string xdgConfig;
    const std::string xdgData;

  private:
    ScopedEnv envHome;
    ScopedEnv envConfig;
    ScopedEnv envData;
};

// The default settings file, as the program writes it.
inline const char* const kDefaultFile =
    "{\n"
    "   \"frmMain\" : {\n"
    "      \"alwaysOnTop\" : false,\n"
    "      \"height\" : 400,\n"
    "      \"maximized\" : false,\n"
    "      \"positionX\" : 30,\n"
    "      \"positionY\" : 30,\n"
    "      \"width\" : 600\n"
    "   },\n"
    "   \"logging\" : {\n"
    "      \"flush\" : false,\n"
    "      \"logToFile\" : false,\n"
    "      \"maxFileSize\" : 10485760,\n"
    "      \"maxUiLogLines\" : 5000\n"
    "   }\n"
    "}\n";

inline std::string Describe(const Settings& s) {
    std::ostringstream out;
    out << "{x=" << s.frmMain.positionX << " y=" << s.frmMain.positionY << " w=" << s.frmMain.width
        << " h=" << s.frmMain.height << " max=" << s.frmMain.maximized
        << " top=" << s.frmMain.alwaysOnTop << " file=" << s.logging.logToFile
        << " flush=" << s.logging.flush << " size=" << s.logging.maxFileSize
        << " lines=" << s.logging.maxUiLogLines << "}";
    return out.str();
}

}  // namespace settingstest

// gtest prints records readably.
inline void PrintTo(const Settings& s, std::ostream* os) {
    *os << settingstest::Describe(s);
}
