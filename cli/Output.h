#pragma once

// Where the tool writes: standard output and error, and the files its options name. Every write
// is checked; the first failure is told once on the error stream, with the file and the reason,
// and ends that output (a closed pipe is not written to again), so the run goes on and ends
// with kExitOutputLost instead of claiming what was not written.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace cli {

class Output {
  public:
    // A stream the tool was handed; `what` names it in messages ("standard output").
    // `errors` is where a failure is told, null for none (standard error itself).
    Output(FILE* stream, std::string what, FILE* errors);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // `path` opened for appending as the log opens its file: a regular file only and without
    // blocking, so a FIFO or a device is refused at once, not waited on. `option` is the option
    // as typed ("--events"). Null on failure, with the message in *error:
    //   cannot open --events file 'x': Not a regular file
    static std::unique_ptr<Output> OpenFile(const std::string& option, const std::string& path,
                                            FILE* errors, std::string* error);

    // Closes the file and opens the same path again (after it was moved away, say), with the
    // same checks; a failure is kept as a write failure is. Only for OpenFile's outputs.
    bool Reopen(std::string* error);

    // All of `text`, flushed. False, writing nothing, once this output failed.
    bool Write(std::string_view text);
    bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool Failed() const { return !reason.empty(); }
    // "cannot write to standard output: Broken pipe"; empty while nothing failed.
    std::string Error() const;
    FILE* Stream() const { return stream; }

  private:
    Output(FILE* stream, std::string what, FILE* errors, std::string path);
    void Fail(int error);

    FILE* stream;
    const std::string what;
    FILE* const errors;
    const std::string path;  // empty for a stream the tool was handed
    std::string reason;
};

}  // namespace cli
