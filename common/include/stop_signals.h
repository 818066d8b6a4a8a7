#pragma once
// The signal set-up of a daemon's main(): SIGPIPE ignored (a write to a
// peer that went away fails with EPIPE instead of ending the process), and
// SIGINT and SIGTERM blocked so that only wait() takes them. Make the object
// before starting any thread: every thread started afterwards inherits the
// blocked mask.
//
// Thread rules: construct on the main thread before other threads start;
// wait() on one thread at a time.

#include <signal.h>

namespace cp {

class stop_signals {
  public:
    stop_signals() {
        ::signal(SIGPIPE, SIG_IGN);
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    // Blocks until SIGINT or SIGTERM arrives; returns which.
    int wait() const {
        int sig = 0;
        sigwait(&set_, &sig);
        return sig;
    }

  private:
    sigset_t set_;
};

}  // namespace cp
