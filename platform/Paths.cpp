#include "platform/Paths.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

namespace platform {
namespace {

std::string& ExeNameOverride() {
    static std::string path;
    return path;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool InOurGroups(gid_t gid) {
    if (gid == getegid()) {
        return true;
    }
    const int count = getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

// Folders whose content belongs to the package manager: whoever runs the program, its files
// never go there unless someone put the settings file there on purpose.
bool IsSystemProgramFolder(const std::string& dir) {
    for (const char* prefix : {"/usr", "/bin", "/sbin"}) {
        const std::string p(prefix);
        if (dir == p || dir.compare(0, p.size() + 1, p + "/") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ExeName() {
    if (!ExeNameOverride().empty()) {
        return ExeNameOverride();
    }
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<size_t>(length));
}

void SetExeNameForTesting(const std::string& path) {
    ExeNameOverride() = path;
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    const std::string::size_type slash = path.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) {
        return path + ext;
    }
    return path.substr(0, dot) + ext;
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, struct stat* opened,
                    bool* notRegular) {
    if (notRegular != nullptr) {
        *notRegular = false;
    }
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        return -1;
    }
    int err = 0;
    if (fstat(fd, opened) != 0) {
        err = errno;
    } else if (!S_ISREG(opened->st_mode)) {
        err = S_ISDIR(opened->st_mode) ? EISDIR : EINVAL;
        if (notRegular != nullptr) {
            *notRegular = true;
        }
    } else {
        const int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool ResolveOwnLinks(const std::string& path, std::string* target, std::string* reason) {
    const uid_t me = geteuid();
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) {
            if (hops == 0) {  // nothing there yet: the name itself
                *target = at;
                return true;
            }
            *reason = "a symbolic link to nothing (" + at + ")";
            return false;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (hops > 0 && st.st_uid != me) {
                *reason = "a symbolic link to a file of another user (" + at + ")";
                return false;
            }
            *target = at;
            return true;
        }
        if (st.st_uid != me) {
            *reason = "a symbolic link of another user (" + at + ")";
            return false;
        }
        std::string next(PATH_MAX, '\0');
        const ssize_t n = readlink(at.c_str(), next.data(), next.size());
        if (n <= 0 || static_cast<size_t>(n) >= next.size()) {
            *reason = "an unreadable symbolic link (" + at + ")";
            return false;
        }
        next.resize(static_cast<size_t>(n));
        at = next[0] == '/' ? next : FolderOf(at) + "/" + next;
    }
    *reason = std::strerror(ELOOP);
    return false;
}

bool MayCreateIn(const std::string& dir, std::string* reason) {
    if (geteuid() != 0 || FolderWritableForFiles(dir)) {
        return true;
    }
    // As the system words a refusal, which the window's message has always carried.
    struct stat st {};
    *reason = std::strerror(stat(dir.c_str(), &st) != 0 ? errno : EACCES);
    return false;
}

int OpenAppendRegular(const std::string& path, std::string* reason) {
    std::string target;
    if (!ResolveOwnLinks(path, &target, reason)) {
        return -1;
    }
    // The name is checked before opening, so that nothing is created under a name that holds
    // something else, and what was opened is checked again.
    struct stat st {};
    const bool exists = lstat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        *reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
        return -1;
    }
    if (!exists && !MayCreateIn(FolderOf(target), reason)) {
        return -1;
    }
    // No link at the end now: one put there since the check is not followed.
    bool notRegular = false;
    const int fd =
        OpenRegularFile(target, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666, &st, &notRegular);
    if (fd < 0) {
        *reason = notRegular || errno == ELOOP ? "Not a regular file" : std::strerror(errno);
        return -1;
    }
    if (target != path && st.st_uid != geteuid()) {
        close(fd);
        *reason = "a symbolic link to a file of another user (" + target + ")";
        return -1;
    }
    return fd;
}

// Root may write anywhere, so access() alone would call every folder writable for it, and a root
// run of an installed or deliberately read-only copy would litter that folder. The rule: the
// effective user must be allowed by access() (which also refuses read-only mounts, even to
// root), and for root the folder's owner, group or other bits that apply to it must grant
// write and search as they would for an ordinary user of that uid.
bool FolderWritableForFiles(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return false;
    }
    if (geteuid() != 0) {
        return true;
    }
    mode_t need;
    if (st.st_uid == geteuid()) {
        need = S_IWUSR | S_IXUSR;
    } else if (InOurGroups(st.st_gid)) {
        need = S_IWGRP | S_IXGRP;
    } else {
        need = S_IWOTH | S_IXOTH;
    }
    return (st.st_mode & need) == need;
}

int WriteAndRenameOver(int fd, const std::string& temp, const std::string& target,
                       const std::string& data) {
    int err = 0;
    for (size_t done = 0; err == 0 && done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            // Nothing written of what remains: the device is full.
            err = n == 0 ? ENOSPC : errno;
        }
    }
    if (err == 0 && fdatasync(fd) != 0) {
        err = errno;
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        unlink(temp.c_str());
    }
    return err;
}

bool ReplaceFileContents(const std::string& path, const std::string& data, std::string* reason) {
    // The rename replaces the name at the end of the user's own links, in that name's folder.
    std::string target;
    if (!ResolveOwnLinks(path, &target, reason)) {
        return false;
    }
    struct stat st {};
    const bool exists = lstat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    if (!MayCreateIn(FolderOf(target), reason)) {
        return false;
    }
    // Created as any new file would be, so that the umask decides a new file's permissions.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        uint32_t token = 0;
        if (getrandom(&token, sizeof token, 0) != sizeof token) {
            token = static_cast<uint32_t>(getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
        }
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", token);
        temp = target + suffix;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        *reason = std::strerror(err);
        return false;
    }
    if (const int err = WriteAndRenameOver(fd, temp, target, data); err != 0) {
        *reason = std::strerror(err);
        return false;
    }
    return true;
}

bool FilesBesideProgram() {
    const std::string exe = ExeName();
    if (exe.empty()) {
        return false;
    }
    const std::string dir = FolderOf(exe);
    const std::string settings = ChangeFileExt(exe, ".json");
    if (Exists(settings)) {
        // Someone else's copy (one set up by root, say) holds no changes of ours.
        return faccessat(AT_FDCWD, settings.c_str(), W_OK, AT_EACCESS) == 0 ||
               FolderWritableForFiles(dir);
    }
    return !IsSystemProgramFolder(dir) && FolderWritableForFiles(dir);
}

}  // namespace platform
