// Time from starting a program to its first window on the screen, for two programs in
// interleaved rounds, and the ratio of the first to the second: the application against a
// minimal Qt Widgets window (bench/MinimalWindow.cpp), both on the same X display.
//
//   hw_first_window_bench ROUNDS PROGRAM ARGS... -- REFERENCE ARGS...
//
// HW_FIRST_WINDOW_RATIO in the environment names the ratio printed last (its default: the
// start against the minimal window). Beside the time, the processor time each program had
// used by then (all of its threads, from /proc, in the kernel's ticks) and its ratio.
//
// A program's window counts as shown when the X server maps its first top-level window (a
// child of the root window that is not override-redirect: under a window manager, the
// frame it puts the window in). Each program is stopped (SIGTERM) before the next starts.
// The first round of each is a warm-up and not counted (a first start makes its keys).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <xcb/xcb.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    xcb_connection_t* connection = nullptr;
    ~Connection() {
        if (connection != nullptr) xcb_disconnect(connection);
    }
};

void drain(xcb_connection_t* connection) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
}

// The processor time process pid has used so far, user and system, in milliseconds.
std::optional<double> processorMilliseconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    char line[4096];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) return std::nullopt;
    // After the name in parentheses: state, then fields 4 to 13, then utime and stime.
    const char* rest = std::strrchr(line, ')');
    if (rest == nullptr) return std::nullopt;
    unsigned long user = 0;
    unsigned long system = 0;
    if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
        return std::nullopt;
    }
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Start {
    double milliseconds;           // to the first window
    double processorMilliseconds;  // used by then
};

// From the start of `argv` to its first top-level window; nothing when it showed none
// within 60 s or could not be started.
std::optional<Start> timeToFirstWindow(xcb_connection_t* connection, const std::vector<char*>& argv) {
    drain(connection);
    const auto started = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    std::optional<Start> shown;
    const int fd = xcb_get_file_descriptor(connection);
    while (!shown && Clock::now() - started < std::chrono::seconds(60)) {
        pollfd wait{fd, POLLIN, 0};
        (void)::poll(&wait, 1, 100);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && !shown) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (map->override_redirect == 0) {
                    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                    shown = Start{elapsed, processorMilliseconds(pid).value_or(0.0)};
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection) != 0) break;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Let the window manager and the X server forget the windows before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return shown;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s ROUNDS PROGRAM ARGS... -- REFERENCE ARGS...\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    std::vector<char*> program;
    std::vector<char*> reference;
    bool second = false;
    for (int i = 2; i < argc; ++i) {
        if (!second && std::strcmp(argv[i], "--") == 0) {
            second = true;
            continue;
        }
        (second ? reference : program).push_back(argv[i]);
    }
    if (rounds < 1 || program.empty() || reference.empty()) return 2;
    program.push_back(nullptr);
    reference.push_back(nullptr);

    Connection x;
    int screenNumber = 0;
    x.connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x.connection) != 0) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.connection));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x.connection, screens.data->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x.connection);

    std::vector<double> programTimes;
    std::vector<double> referenceTimes;
    std::vector<double> ratios;
    std::vector<double> programProcessor;
    std::vector<double> referenceProcessor;
    std::vector<double> processorRatios;
    for (int round = 0; round <= rounds; ++round) {
        const std::optional<Start> a = timeToFirstWindow(x.connection, program);
        const std::optional<Start> b = timeToFirstWindow(x.connection, reference);
        if (!a || !b) {
            std::fprintf(stderr, "round %d: %s showed no window\n", round, !a ? "the program" : "the reference");
            return 1;
        }
        if (round == 0) continue;  // the warm-up
        std::printf("round %2d: %7.1f ms  %7.1f ms  %.2fx   processor %6.0f ms  %6.0f ms\n", round, a->milliseconds,
                    b->milliseconds, a->milliseconds / b->milliseconds, a->processorMilliseconds,
                    b->processorMilliseconds);
        programTimes.push_back(a->milliseconds);
        referenceTimes.push_back(b->milliseconds);
        ratios.push_back(a->milliseconds / b->milliseconds);
        programProcessor.push_back(a->processorMilliseconds);
        referenceProcessor.push_back(b->processorMilliseconds);
        if (b->processorMilliseconds > 0) processorRatios.push_back(a->processorMilliseconds / b->processorMilliseconds);
    }
    std::printf("\nfirst window, median of %d interleaved rounds: %.1f ms, reference %.1f ms\n", rounds,
                median(programTimes), median(referenceTimes));
    std::printf("processor time to it, median: %.0f ms, reference %.0f ms, ratio %.2fx\n", median(programProcessor),
                median(referenceProcessor), processorRatios.empty() ? 0.0 : median(processorRatios));
    // HW_FIRST_WINDOW_RATIO names the ratio and its aim when the reference is not the minimal window.
    const char* label = std::getenv("HW_FIRST_WINDOW_RATIO");
    std::printf("%s  %.2fx  (median of the rounds' ratios)\n",
                label != nullptr ? label : "start / minimal Qt window (aim: at most 1.3x)", median(ratios));
    return 0;
}
