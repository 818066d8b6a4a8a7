// webconfigd: the host web-configuration daemon.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "hv/hlog.h"
#include "log.h"
#include "log_to_stderr.h"
#include "options.h"
#include "project_version.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    webconfigd::daemon_options opts;
    std::string error;
    switch (webconfigd::parse_options(args, opts, error)) {
        case webconfigd::parse_result::help:
            std::fputs(webconfigd::usage_text().c_str(), stdout);
            return 0;
        case webconfigd::parse_result::version:
            std::puts(cp_version_line("webconfigd").c_str());
            return 0;
        case webconfigd::parse_result::error:
            std::fprintf(stderr, "webconfigd: %s\n", error.c_str());
            return 2;
        case webconfigd::parse_result::run:
            break;
    }
    // Lines to stderr with either event library (libhv's own default is a file).
    logger_set_handler(hv_default_logger(), cp_log_to_stderr);
    logger_set_level(hv_default_logger(), opts.log_level);

    // Every thread started from here on (also the plug-in's) inherits the
    // blocked mask: only the waits below take SIGINT and SIGTERM.
    const cp::stop_signals stop_signals;

    webconfigd::daemon d(opts);
    if (!d.start(error)) {
        // Once: the logger writes to stderr itself unless it is silenced.
        if (opts.log_level <= LOG_LEVEL_ERROR)
            HOST_LOG_ERROR("%s", error.c_str());
        else
            std::fprintf(stderr, "webconfigd: %s\n", error.c_str());
        return 1;
    }

    const int sig = stop_signals.wait();
    HOST_LOG_INFO("%s: stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    // A second signal while stopping ends the process at once.
    std::thread([stop_signals] {
        (void)stop_signals.wait();
        static const char msg[] = "webconfigd: second signal; exiting without cleanup\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(1);
    }).detach();
    d.stop();
    HOST_LOG_INFO("stopped");
    return 0;
}
