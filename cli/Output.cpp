/*
 * Printf formats its text and hands it to Write, which flushes stdio and then loops on the
 * descriptor itself. The first error goes through Fail into reason, and a non-empty reason is the
 * whole failed state: Write refuses until a successful Reopen clears it. A non-empty path marks a
 * stream opened here, which the destructor closes; a stream handed in stays open.
 */
#include "cli/Output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/Paths.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvander-cli";

FILE* OpenStream(const std::string& path, std::string* reason) {
    const int fd = platform::OpenAppendRegular(path, reason);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "a");
    // A failed fdopen leaves the descriptor with the caller, so it must be closed here, after
    // errno has been read.
    if (stream == nullptr) {
        *reason = std::strerror(errno);
        close(fd);
    }
    return stream;
}

}  // namespace

Output::Output(FILE* stream, std::string what, FILE* errors)
    : Output(stream, std::move(what), errors, std::string()) {}

Output::Output(FILE* stream, std::string what, FILE* errors, std::string path)
    : stream(stream), what(std::move(what)), errors(errors), path(std::move(path)) {}

Output::~Output() {
    if (!path.empty() && stream != nullptr) {
        std::fclose(stream);
    }
}

std::unique_ptr<Output> Output::OpenFile(const std::string& option, const std::string& path,
                                         FILE* errors, std::string* error) {
    const std::string what = option + " file '" + path + "'";
    std::string reason;
    FILE* stream = OpenStream(path, &reason);
    if (stream == nullptr) {
        *error = "cannot open " + what + ": " + reason;
        return nullptr;
    }
    return std::unique_ptr<Output>(new Output(stream, what, errors, path));
}

bool Output::Reopen(std::string* error) {
    if (path.empty()) {
        return true;
    }
    // Null after an earlier Reopen failed; the path is kept, so a later call can still succeed.
    if (stream != nullptr) {
        std::fclose(stream);
    }
    std::string why;
    stream = OpenStream(path, &why);
    if (stream == nullptr) {
        reason = why;
        *error = "cannot open " + what + ": " + why;
        return false;
    }
    // Lifts an earlier write failure too, so Write works again.
    reason.clear();
    return true;
}

void Output::Fail(int error) {
    // An error of 0 becomes EIO, so the message names a failure rather than success.
    reason = std::strerror(error != 0 ? error : EIO);
    if (errors != nullptr) {
        std::fprintf(errors, "%s: %s\n", kProgram, Error().c_str());
        std::fflush(errors);
    }
}

bool Output::Write(std::string_view text) {
    if (Failed() || stream == nullptr) {
        return false;
    }
    // Straight to the descriptor: stdio's buffered paths may drop a write's error (a large
    // write to a line-buffered stream whose pipe closed is called done). Whatever stdio holds
    // goes first.
    errno = 0;
    if (std::fflush(stream) != 0) {
        Fail(errno);
        return false;
    }
    const int fd = fileno(stream);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Fail(n < 0 ? errno : EIO);
            return false;
        }
        // A write may take only part: of 1000 bytes, 600 accepted leaves 400 for the next pass.
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Output::Printf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return Write({});
    }
    // The length excludes the NUL: 511 characters fit in small, 512 need the heap buffer of 513.
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        return Write({small, static_cast<size_t>(length)});
    }
    std::vector<char> large(static_cast<size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    return Write({large.data(), static_cast<size_t>(length)});
}

std::string Output::Error() const {
    return Failed() ? "cannot write to " + what + ": " + reason : std::string();
}

}  // namespace cli
