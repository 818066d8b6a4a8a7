// A separate process for the platform tests: it uses the system log and
// supervision routines the way a device program would, so that the tests
// can observe the results from outside.
//
//   platform_probe levels              prints "L:0|1" for levels -1..8
//   platform_probe log LEVEL TEXT      SYSLOG_message(LEVEL, "%s", TEXT)
//   platform_probe fire NAME           global_event_fire(NAME); exit 0 when 0
//   platform_probe live STEP_MS TICK_MS TICKS
//       send_signal_live(1, 7); set_timeout on a zero record; then TICKS
//       keep-alives TICK_MS apart, each moving the deadline by STEP_MS
//       (0: the period); prints "done" and waits for its standard input to
//       close; then send_signal_live(0, 0) and exits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lsyslog.h"
#include "supervision.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: platform_probe levels | log LEVEL TEXT | fire NAME |"
                 " live STEP_MS TICK_MS TICKS\n");
    return 2;
}

void wait_for_stdin_eof() {
    char buf[64];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* cmd = argv[1];
    if (std::strcmp(cmd, "levels") == 0 && argc == 2) {
        for (int level = -1; level <= 8; ++level)
            std::printf("%d:%d%s", level, SYSLOG_flag_get(93, level), level < 8 ? " " : "\n");
        return 0;
    }
    if (std::strcmp(cmd, "log") == 0 && argc == 4) {
        SYSLOG_message(std::atoi(argv[2]), "%s", argv[3]);
        return 0;
    }
    if (std::strcmp(cmd, "fire") == 0 && argc == 3) {
        return global_event_fire(argv[2]) == 0 ? 0 : 3;
    }
    if (std::strcmp(cmd, "live") == 0 && argc == 5) {
        const long step = std::atol(argv[2]);
        const long tick = std::atol(argv[3]);
        const long ticks = std::atol(argv[4]);
        if (send_signal_live(1, 7) != 0) return 3;
        sv_timeout_t timeout{};
        sv_timeout_t shift{};
        shift.a = step;
        if (set_timeout(&timeout) != 0) return 3;
        for (long i = 0; i < ticks; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(tick));
            if (send_and_shift_timeout(&timeout, &shift, 1) != 0) return 3;
        }
        std::printf("done\n");
        std::fflush(stdout);
        wait_for_stdin_eof();
        return send_signal_live(0, 0) == 0 ? 0 : 3;
    }
    return usage();
}
