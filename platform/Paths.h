#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace platform {

// Full path of the running executable.
std::string ExeName();

// Where the settings and the log file live: "<exe base>.json"/".log" beside a portable copy,
// or the per-user folders for an installed one. One decision, made in one place.
std::string SettingsFileName();
std::string LogFileName();

// The decision itself: true when both files live beside the program. That is so when the
// program's folder already holds "<exe base>.json" that we may replace (the file or its folder
// writable for us), or when there is none, we may write into that folder (see
// FolderWritableForFiles) and it is not one of the system's program folders.
bool FilesBesideProgram();

// The settings files a start reads, in order: a readable "<exe base>.json" that is not ours to
// write (its values stand until our own file has its say), then SettingsFileName().
std::vector<std::string> SettingsFilesToRead();

// The folder part of `path`: "." when it has none, "/" for a file in the root.
std::string FolderOf(const std::string& path);

// `path` with the extension of its last component replaced by `ext` (".json"), or with `ext`
// appended when that component has none. A leading dot does not start an extension.
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// Whether files may be created in `dir`, judged by its permission bits even for root.
bool FolderWritableForFiles(const std::string& dir);

// Opens `path` with `flags` (and `mode` for O_CREAT) only if it is a regular file: opened
// without blocking, so that a FIFO cannot hang the caller, then checked on what was opened (a
// name may change in between), then made blocking again. The file's status goes to `opened`.
// -1 on failure, with errno set; *notRegular (when given) tells that the name held no regular
// file.
int OpenRegularFile(const std::string& path, int flags, mode_t mode, struct stat* opened,
                    bool* notRegular = nullptr);

// Where writing `path` may go: the name itself when it is no symbolic link (or holds nothing
// yet), else the end of its chain of links, when every link and the file it ends at belong to
// the effective user. Otherwise (a link someone planted, say for root to follow; a dangling one)
// false with the reason in *reason.
bool ResolveOwnLinks(const std::string& path, std::string* target, std::string* reason);

// Whether a file may be created in `dir` by this rule: root is held to FolderWritableForFiles,
// everyone else meets the kernel's own rules when creating it. false with *reason.
bool MayCreateIn(const std::string& dir, std::string* reason);

// `path` opened for appending (created when missing) if it is a regular file, as the log and the
// tool's output files are: a FIFO would block the program once its pipe fills (or at the open,
// with no reader), and a directory would be renamed away by rotation. Links only as
// ResolveOwnLinks allows; a new file only where MayCreateIn allows. -1 on failure, with the
// reason in *reason, the same words for every such file.
int OpenAppendRegular(const std::string& path, std::string* reason);

// Writes all of `data` to `fd` (a new file, named `temp`, beside `target`), makes it durable,
// closes it and renames it over `target`. On failure the new file is removed and the error
// number returned; 0 on success. `fd` is closed either way.
int WriteAndRenameOver(int fd, const std::string& temp, const std::string& target,
                       const std::string& data);

// Replaces the content of `path` with `data` as a whole: written to a new file beside it, made
// durable, then renamed over it, so that a reader sees the old content or the new, never a part.
// A symbolic link is followed only as ResolveOwnLinks allows (its target is replaced, in its own
// folder), and only where MayCreateIn allows the new file; an existing file keeps its
// permissions, a new one gets 0666 less the umask. false with the reason in *reason (nothing
// replaced).
bool ReplaceFileContents(const std::string& path, const std::string& data, std::string* reason);

// Tests run the program as if it were installed elsewhere. An empty path restores the real one.
void SetExeNameForTesting(const std::string& path);

}  // namespace platform
