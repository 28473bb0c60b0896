// Start-up: time from process start to the main window shown, and resident memory at that
// moment, of the program against a bare Qt window of the same size.
//
// Both are started the same way on a private X server (Xvfb) and watched from outside: the
// clock starts just before fork and stops when the X server reports the mapping of the
// process's 219-pixel-wide top-level window. Neither program is told it is being measured.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

#include "BenchSupport.h"
#include "about/FormAbout.h"
#include "app/FormMain.h"
#include "log/LogUnit.h"
#include "platform/Messages.h"
#include "settings/FormSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Twenty, so that a moment of load on a shared machine moves the median less.
constexpr int kTrials = 20;
// WaitForMap recognises the main window by this width. If either program's window gets another
// width, its trials wait out kShowLimit and count as failures, so it must follow the real windows.
constexpr int kWidth = 219;
constexpr auto kShowLimit = std::chrono::seconds(20);
constexpr auto kExitLimit = std::chrono::seconds(10);

// Returns the first executable match in PATH order, or an empty string when there is none. With
// /usr/bin:/bin the first colon is at 8, so the first directory is characters 0 to 7 and the next
// search starts at 9; the last entry has no colon and runs to the end.
std::string FindInPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t to = dirs.find(':', from);
        const std::string dir = dirs.substr(from, to == std::string::npos ? to : to - from);
        const std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // Must leave before the step below: npos + 1 wraps to 0 and the search would start over
        // without end.
        if (to == std::string::npos) {
            break;
        }
        from = to + 1;
    }
    return {};
}

// Waits for pid to end and returns its wait status; -1 if it had not ended within the limit.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    // Polls every 5 ms because waitpid has no time limit of its own. The -1 for a timeout cannot
    // be mistaken for a wait status, which is not negative on Linux.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        // waitpid fails when pid is not a child still to be waited for. The 0 returned then reads
        // as a normal exit in Stop.
        if (r < 0) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// True when the process ended by itself with status 0.
bool Stop(pid_t pid) {
    // Sends no signal at first, so the caller must already have asked the process to end, or know
    // that it ends by itself; otherwise this takes the full kExitLimit. After SIGKILL the blocking
    // waitpid reaps the child, so no zombie stays behind. A process ended by a signal, SIGTERM
    // included, gives false.
    const int status =
        WaitExit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kExitLimit));
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class XServer {
  public:
    // Also cleans up after a Start that failed halfway: pid and connection are members, set as
    // soon as each exists, and each is tested here.
    ~XServer() {
        if (connection != nullptr) {
            xcb_disconnect(connection);
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            Stop(pid);
        }
    }

    bool Start(std::string* why) {
        const std::string xvfb = FindInPath("Xvfb");
        if (xvfb.empty()) {
            *why = "Xvfb is not installed (Debian package xvfb)";
            return false;
        }
        // Xvfb picks a free display itself and writes its number to the pipe when ready.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            *why = "pipe failed";
            return false;
        }
        pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // dup returns a descriptor that stays open across exec, while both original pipe ends
            // close by themselves. Its number is what -displayfd expects.
            const int fd = dup(ready[1]);  // without close-on-exec
            const std::string fdText = std::to_string(fd);
            execl(xvfb.c_str(), "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0",
                  "1280x1024x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
            // Reached when exec fails. _exit rather than exit, so the child does not flush output
            // buffers copied from the parent or run its exit handlers.
            _exit(127);
        }
        // The parent has to drop its write end. Otherwise a server that dies early would not show
        // as end of file, and the loop below would run to its deadline instead of stopping at a
        // read of 0 bytes.
        close(ready[1]);
        std::string number;
        pollfd pfd{ready[0], POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // The number may arrive in pieces, so bytes are gathered until the newline that ends it:
        // 99 and a newline make the display :99.
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&pfd, 1, 100) <= 0) {
                continue;
            }
            char text[16];
            const ssize_t n = read(ready[0], text, sizeof text);
            if (n <= 0) {
                break;
            }
            number.append(text, static_cast<size_t>(n));
        }
        close(ready[0]);
        if (number.find('\n') == std::string::npos) {
            *why = "Xvfb did not come up within 10 s";
            return false;
        }
        display = ":" + number.substr(0, number.find('\n'));
        connection = xcb_connect(display.c_str(), nullptr);
        // xcb_connect does not return null on failure but an object in an error state, which still
        // has to be released. The pointer is cleared so the destructor does not release it a
        // second time.
        if (xcb_connection_has_error(connection) != 0) {
            xcb_disconnect(connection);
            connection = nullptr;
        }
        if (connection == nullptr) {
            *why = "Xvfb " + display + " did not come up";
            return false;
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        // Selected on the root window, this reports the mapping of its direct children. No window
        // manager runs here to put frames around them, so these are the programs' own top-level
        // windows. It must be in place before a program starts, or its mapping could be missed.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        pidAtom = Atom("_NET_WM_PID");
        protocolsAtom = Atom("WM_PROTOCOLS");
        deleteAtom = Atom("WM_DELETE_WINDOW");
        xcb_flush(connection);
        return true;
    }

    // Asks the server and waits for the answer, so the atoms are fetched once in Start and not
    // during a trial. The 0 makes the server create a name it does not know yet. The reply is
    // allocated by xcb and freed here; a failed request gives XCB_ATOM_NONE.
    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    // Reads the process id the toolkit has stored on the window, one 32-bit value. A window
    // without it, or already gone, gives -1, which matches no child. The value lies inside the
    // reply, so it is copied before the free.
    pid_t WindowPid(xcb_window_t window) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            nullptr);
        pid_t owner = -1;
        if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
            owner = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        }
        std::free(reply);
        return owner;
    }

    // -1 when the window has vanished since its event, which cannot equal kWidth.
    int Width(xcb_window_t window) {
        xcb_get_geometry_reply_t* reply =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        const int width = reply != nullptr ? reply->width : -1;
        std::free(reply);
        return width;
    }

    // Blocks until a top-level window of pid that is kWidth wide is mapped; 0 at the deadline
    // or when the process ends first (*ended is then set and the process reaped).
    xcb_window_t WaitForMap(pid_t pid, Clock::time_point deadline, bool* ended) {
        const int fd = xcb_get_file_descriptor(connection);
        while (Clock::now() < deadline) {
            // Tested on each pass, so a program that crashes on start ends the trial at once
            // instead of after kShowLimit.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                *ended = true;
                return 0;
            }
            // Take queued events before polling the descriptor: xcb may already have read them
            // from the socket, and then poll would not report them. The 50 ms limit on poll brings
            // the loop back to the exit and deadline tests.
            xcb_generic_event_t* event = xcb_poll_for_event(connection);
            if (event == nullptr) {
                if (xcb_connection_has_error(connection) != 0) {
                    return 0;
                }
                pollfd pfd{fd, POLLIN, 0};
                poll(&pfd, 1, 50);
                continue;
            }
            xcb_window_t window = 0;
            // The top bit of response_type marks events sent by another client and is masked off
            // before the comparison.
            if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
                window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
            }
            std::free(event);
            // Skips windows of other processes and helper windows of other widths. The server is
            // asked just for real mappings, and for the width after the owner has matched.
            if (window != 0 && WindowPid(window) == pid && Width(window) == kWidth) {
                return window;
            }
        }
        return 0;
    }

    // What the window's close button does.
    void Close(xcb_window_t window) {
        // Sends WM_DELETE_WINDOW as a WM_PROTOCOLS message, so the program takes its normal way
        // out and Stop can judge its exit status. With an empty event mask the message goes to the
        // client that created the window.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocolsAtom;
        message.data.data32[0] = deleteAtom;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        // Without the flush the message could stay in xcb's buffer while Stop waits for a program
        // that was not told to close.
        xcb_flush(connection);
    }

    std::string display;

  private:
    pid_t pid = -1;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    xcb_atom_t protocolsAtom = XCB_ATOM_NONE;
    xcb_atom_t deleteAtom = XCB_ATOM_NONE;
};

std::string Base(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The defaults mean that no window was shown. main tests ms alone, as both fields are set
// together.
struct Sample {
    double ms = -1;
    double rssMiB = -1;
};

// One start of one program: fork, wait for its window, take time and memory, close it, reap it.
// The clock starts before fork, so process creation and loading are included.
Sample Trial(XServer& x, const std::string& exe, const std::string& outputFile) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child, so the parent's own environment stays as it was.
        setenv("DISPLAY", x.display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Truncated on each start, so the file holds the output of the latest trial of that
        // program.
        const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Sample sample;
    if (pid < 0) {
        return sample;
    }
    bool ended = false;
    const xcb_window_t window = x.WaitForMap(pid, start + kShowLimit, &ended);
    // WaitForMap has already reaped the process here, so there is nothing left to stop.
    if (ended) {
        std::cout << Base(exe) << " ended before showing its window\n";
        return sample;
    }
    if (window != 0) {
        // The time is taken before the memory is read, so that reading costs the sample nothing.
        // Memory has to be read before Close, while the process is still running.
        sample.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        sample.rssMiB = static_cast<double>(bench::StatusKb("VmRSS", pid)) / 1024.0;
        x.Close(window);
    } else {
        // No window came in time, so there is none to close and the process is asked by signal.
        // Its exit status is then not reported.
        kill(pid, SIGTERM);
    }
    if (!Stop(pid) && window != 0) {
        std::cout << Base(exe) << " did not end cleanly when its window was closed\n";
    }
    return sample;
}

// Also moves start forward to now, so successive calls measure adjoining stretches of time.
double MsSince(Clock::time_point& start) {
    const auto now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start).count();
    start = now;
    return ms;
}

// Where the time goes, inside one process: the bare window is built first, so the one-time
// costs of the toolkit fall on it and each form shows what it adds.
void Breakdown(int argc, char** argv) {
    platform::SetShowMessageHook([](const std::string&) {});
    auto start = Clock::now();
    QApplication app(argc, argv);
    std::cout << "in-process breakdown (for orientation): QApplication " << MsSince(start) << " ms";
    {
        QMainWindow bare;
        QMenuBar* menu = bare.menuBar();
        for (const char* title : {"File", "View", "Configuration", "Help"}) {
            menu->addMenu(QString::fromLatin1(title));
        }
        // The client area is 191 pixels below the menu bar: a bar of 22 gives a height of 213.
        bare.setFixedSize(219, menu->sizeHint().height() + 191);
        bare.show();
        // show() leaves work in the event queue. Handling it before the clock is read puts the
        // first paint into the figure.
        QCoreApplication::processEvents();
        std::cout << ", bare window shown " << MsSince(start) << " ms";
    }
    // Result dropped on purpose: this restarts the clock after the bare window is destroyed, so
    // its destruction is not charged to TfrmMain.
    MsSince(start);
    auto* main = new TfrmMain();
    std::cout << ", then TfrmMain " << MsSince(start) << " ms";
    main->show();
    QCoreApplication::processEvents();
    std::cout << ", main window shown " << MsSince(start) << " ms";
    auto* log = new TfrmLog(nullptr);
    std::cout << "; after its first paint: TfrmLog " << MsSince(start) << " ms";
    auto* settings = new TfrmSettings(nullptr);
    std::cout << "; on first use: TfrmSettings " << MsSince(start) << " ms";
    auto* about = new TfrmAbout(nullptr);
    std::cout << ", TfrmAbout " << MsSince(start) << " ms" << std::endl;
    // The forms must go while app still exists, as Qt requires widgets to be destroyed before the
    // QApplication.
    delete main;
    delete settings;
    delete about;
    delete log;
    CLog::Destroy();
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== start-up: process start to main window shown, and resident memory ==\n";
    bench::PrintMachine();
    const std::string program = argc > 1 ? argv[1] : KORVANDER_EXE;
    const std::string bare = argc > 2 ? argv[2] : BARE_WINDOW_EXE;
    const std::string timeName = "start-up time to the main window shown (" + Base(program) + ")";
    const std::string rssName = "start-up resident memory at the main window shown";

    for (const std::string& exe : {program, bare}) {
        if (access(exe.c_str(), X_OK) != 0) {
            bench::PrintUnmeasured(timeName, exe + " is not built");
            bench::PrintUnmeasured(rssName, exe + " is not built");
            return 1;
        }
    }
    XServer x;
    std::string why;
    if (!x.Start(&why)) {
        bench::PrintUnmeasured(timeName, why);
        bench::PrintUnmeasured(rssName, why);
        return 0;
    }
    std::cout << "X server " << x.display << "; programs' output in bench_startup.*.out\n";

    std::vector<double> programMs, bareMs, programRss, bareRss;
    int failures = 0;
    // One unmeasured start of each warms the file cache; then they alternate which goes first.
    for (int trial = -1; trial < kTrials; ++trial) {
        const bool bareFirst = trial % 2 == 0;
        Sample a, b;
        if (bareFirst) {
            b = Trial(x, bare, "bench_startup.bare.out");
            a = Trial(x, program, "bench_startup.program.out");
        } else {
            a = Trial(x, program, "bench_startup.program.out");
            b = Trial(x, bare, "bench_startup.bare.out");
        }
        if (a.ms < 0 || b.ms < 0) {
            std::cout << "trial " << trial + 1 << ": a window was not shown\n";
            if (++failures >= 3) {
                break;
            }
            continue;
        }
        if (trial < 0) {
            continue;
        }
        programMs.push_back(a.ms);
        programRss.push_back(a.rssMiB);
        bareMs.push_back(b.ms);
        bareRss.push_back(b.rssMiB);
        std::cout << "trial " << trial + 1 << ": program " << a.ms << " ms " << a.rssMiB
                  << " MiB, bare window " << b.ms << " ms " << b.rssMiB << " MiB\n";
    }
    if (programMs.empty()) {
        bench::PrintUnmeasured(timeName, "no trial showed both windows; see bench_startup.*.out");
        bench::PrintUnmeasured(rssName, "no trial showed both windows");
        return 1;
    }
    const std::string note =
        "median of " + std::to_string(programMs.size()) +
        " alternating starts under Xvfb, observed from outside" +
        (failures > 0 ? "; " + std::to_string(failures) + " trials failed" : std::string());
    bench::PrintFigure({timeName, bench::Median(programMs),
                        "bare Qt window of the same size with its menu bar (" + Base(bare) + ")",
                        bench::Median(bareMs), "ms", 1.1, note});
    bench::PrintFigure({rssName, bench::Median(programRss), "the same bare Qt window",
                        bench::Median(bareRss), "MiB", 1.3, "VmRSS read as the window is mapped"});
    // In a child of its own, on the same X server, so nothing of it stays in this process.
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
        setenv("DISPLAY", x.display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        Breakdown(argc, argv);
        std::cout.flush();
        _exit(0);
    }
    if (child > 0) {
        Stop(child);
    }
    return failures > 0 ? 1 : 0;
}
