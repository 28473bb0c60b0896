// Replacing a file's content as a whole: what a reader of the file finds afterwards, and what
// is left in its folder when the replacement cannot be made.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Paths.h"

namespace {

struct TempDir {
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/korvander-replace-XXXXXX";
        path = mkdtemp(name);
    }
    // Removes the folder with whatever a test left in it; the quotes keep the path one shell word.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") {
                    names.push_back(n);
                }
            }
            closedir(d);
        }
        // readdir gives names in no fixed order; sorting lets tests compare with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path;
};

std::string Read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t ModeOf(const std::string& file) {
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
    // yields 0, which matches none of the expected modes.
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ReplaceFileContents, ReplacesWholeKeepingWhatTheFileWas) {
    TempDir dir;
    const std::string file = dir.path + "/m.prom";
    std::string why;

    // With this umask a new file gets 0666 & ~027 = 0640. The umask belongs to the whole process,
    // so it is put back right after the call.
    const mode_t mask = umask(027);
    ASSERT_TRUE(platform::ReplaceFileContents(file, "first\n", &why)) << why;
    umask(mask);
    EXPECT_EQ(Read(file), "first\n");
    EXPECT_EQ(ModeOf(file), 0640u) << "a new file as the umask says";

    // 0604 is not what the umask would give, so finding it afterwards shows that the mode came
    // from the old file.
    ASSERT_EQ(chmod(file.c_str(), 0604), 0);
    ASSERT_TRUE(platform::ReplaceFileContents(file, "second, longer\n", &why)) << why;
    EXPECT_EQ(Read(file), "second, longer\n");
    EXPECT_EQ(ModeOf(file), 0604u) << "an existing file keeps its permissions";

    // A link stays a link; what it names gets the content.
    const std::string link = dir.path + "/link.prom";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_TRUE(platform::ReplaceFileContents(link, "third\n", &why)) << why;
    struct stat st {};
    // lstat looks at the link itself, where stat would report the file behind it.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Read(file), "third\n");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.prom", "m.prom"}));
}

TEST(ReplaceFileContents, FailsWithItsReasonAndLeavesNothing) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0755), 0);
    const struct {
        const char* what;
        std::string path;
        std::string reason;
    } cases[] = {
        {"a folder", dir.path + "/folder", "not a regular file"},
        {"a missing folder", dir.path + "/none/m.prom", "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(platform::ReplaceFileContents(c.path, "x", &why)) << c.what;
        EXPECT_EQ(why, c.reason) << c.what;
    }
    // Root too is held to the folder's mode, as its owner would be.
    const std::string locked = dir.path + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    std::string why;
    EXPECT_FALSE(platform::ReplaceFileContents(locked + "/m.prom", "x", &why));
    EXPECT_EQ(why.rfind("Permission denied", 0), 0u) << why;
    EXPECT_EQ(dir.Names().size(), 2u) << "a temporary file left";
}

// The user's own links, however chained, are followed, by both ways of writing a file; a link
// that ends nowhere, or in a loop, is refused with its reason and nothing is written. (Other
// users' links: tests/install/cli_privilege.sh, which can plant them.)
TEST(OwnLinks, AreFollowedAndBrokenOnesRefused) {
    TempDir dir;
    const std::string file = dir.path + "/file", first = dir.path + "/first";
    std::ofstream(file) << "old\n";
    ASSERT_EQ(symlink("file", (dir.path + "/second").c_str()), 0);
    ASSERT_EQ(symlink("second", first.c_str()), 0);
    std::string why;
    ASSERT_TRUE(platform::ReplaceFileContents(first, "whole\n", &why)) << why;
    const int fd = platform::OpenAppendRegular(first, &why);
    ASSERT_GE(fd, 0) << why;
    ASSERT_EQ(write(fd, "more\n", 5), 5);
    close(fd);
    EXPECT_EQ(Read(file), "whole\nmore\n");
    struct stat st {};
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";

    ASSERT_EQ(symlink("nowhere", (dir.path + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir.path + "/loop").c_str()), 0);
    const struct {
        const char* name;
        std::string reason;
    } cases[] = {
        {"dangling", "a symbolic link to nothing (" + dir.path + "/nowhere)"},
        {"loop", std::strerror(ELOOP)},
    };
    const std::vector<std::string> before = dir.Names();
    for (const auto& c : cases) {
        const std::string path = dir.path + "/" + c.name;
        EXPECT_FALSE(platform::ReplaceFileContents(path, "x", &why)) << c.name;
        EXPECT_EQ(why, c.reason) << c.name;
        EXPECT_LT(platform::OpenAppendRegular(path, &why), 0) << c.name;
        EXPECT_EQ(why, c.reason) << c.name;
    }
    EXPECT_EQ(dir.Names(), before) << "something was created";
}

}  // namespace
