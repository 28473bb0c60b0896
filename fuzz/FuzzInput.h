#pragma once

// The input of one run, in a file in memory that the code under test opens by its name like any
// other file. Returns that name; aborts when the file cannot be made or written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline const std::string& WriteInputFile(const char* name, const uint8_t* data, size_t size) {
    static const int fd = memfd_create(name, MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    if (ftruncate(fd, 0) != 0 ||
        (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
        std::perror("writing the input");
        std::abort();
    }
    return path;
}
