#pragma once
// The relay's state file: one line "session=N", the number of the last
// relay session on this device. Every start takes the next number and
// writes it back (to a new file renamed over the old one, synced), so the
// session grows across restarts and power cuts; a consumer that sees a
// higher session knows the sequence numbers started again at 1.
//
// A relay holds "<state file>.lock" (flock, exclusive) for as long as it
// runs, taken before it reads the state file: two relays on one state file
// would take numbers from it in turn and give consumers sessions that
// collide or go backwards. The lock is on a file of its own because the
// state file is replaced by a rename, and a lock on the inode it replaces
// would not keep the next relay out. The lock file holds the pid of its
// holder, for the error of the relay it turns away.
//
// Thread rules: functions of one thread (file I/O); a state_lock belongs to
// the thread that took it.

#include <cstdint>
#include <string>

namespace relay {

// The session number in a state file's text; false when the text is not
// one "session=N" line (N >= 1).
bool parse_state_text(const std::string& text, uint64_t& session);

// The lock on a state file, released when it is destroyed (or when the
// process ends, however it ends).
class state_lock {
  public:
    state_lock() = default;
    ~state_lock();
    state_lock(const state_lock&) = delete;
    state_lock& operator=(const state_lock&) = delete;

    // Takes the lock of the state file `path` (making its folder if need
    // be); false with `error` naming the file, and the holder's pid when
    // another process holds it.
    bool take(const std::string& path, std::string& error);

  private:
    int fd_ = -1;
};

// Reads `path` (missing: session 0), writes the next number and returns
// it in `session`. False with `error` saying what failed and what to do.
bool next_session(const std::string& path, uint64_t& session, std::string& error);

}  // namespace relay
