#pragma once
// Starting and waiting for the programs that tests drive (the daemon, the
// simulator, the tools).
//
// Thread rules: any thread.

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsupport {

// Starts `bin` with `args`; its standard output and error go to the file
// `log` (appended) when one is named. Returns the pid.
inline pid_t spawn(const std::string& bin, const std::vector<std::string>& args,
                   const std::string& log = {}) {
    return cp::spawn(bin, args, log);
}

// Exit status, 128+signal, or -1 after `timeout` (the process is then killed).
inline int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const int rc = cp::wait_process(pid, timeout);
    if (rc < 0) cp::kill_process(pid);
    return rc;
}

}  // namespace testsupport
