#include "cli/Module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Paths.h"
#include "platform/Privilege.h"

namespace cli {
namespace {

// Only root could have put what lies at `path`: the file and every folder above it belong to
// root, and no group or other may write to them. *real is the path with its links resolved.
bool OnlyRootsChoice(const std::string& path, std::string* real, std::string* why) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    *real = resolved;
    std::free(resolved);
    for (std::string at = *real;; at = platform::FolderOf(at)) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) {
            *why = at + ": " + std::strerror(errno);
            return false;
        }
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            *why = at + " is not root's alone (owner uid " + std::to_string(st.st_uid) +
                   (st.st_mode & (S_IWGRP | S_IWOTH) ? ", writable by others)" : ")");
            return false;
        }
        if (at == "/") {
            return true;
        }
    }
}

}  // namespace

// A process that holds a capability (its file's, a unit's ambient one) or runs in secure-
// execution mode takes the module from the library folder fixed at build time, and only as
// root left it there: a hard link of the tool in a user's folder must not choose what code runs
// with the capability. Otherwise (root's own start, a user without capabilities) the program's
// library folder, then beside the program (a build tree). Never closed: the loader keeps one
// copy however often asked.
void* ModuleEntry(const char* file, const char* symbol, const char* what, std::string* error) {
    const bool careful = platform::SecureExecution() ||
                         (!platform::StartedByRoot() && platform::HoldsCapabilities());
    std::vector<std::string> places;
    if (careful) {
        places.push_back(std::string(KORVANDER_METRICS_MODULE_DIR "/") + file);
    } else {
        const std::string folder = platform::FolderOf(platform::ExeName());
        places.push_back(folder + "/" KORVANDER_METRICS_MODULE_FROM_BIN "/" + file);
        places.push_back(folder + "/" + file);
    }
    std::string tried;
    for (const std::string& path : places) {
        std::string real = path;
        if (careful && !OnlyRootsChoice(path, &real, &tried)) {
            continue;
        }
        void* module = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = dlerror();
            tried = why != nullptr ? why : path;
            continue;
        }
        void* entry = dlsym(module, symbol);
        if (entry != nullptr) {
            return entry;
        }
        tried = path + ": no " + symbol;
        dlclose(module);
    }
    *error = std::string("cannot load the ") + what + " module " + file + ": " + tried +
             (careful ? " (a process with a capability loads it only from " +
                            std::string(KORVANDER_METRICS_MODULE_DIR) + ", as root left it)"
                      : std::string());
    return nullptr;
}

}  // namespace cli
