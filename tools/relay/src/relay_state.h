#pragma once
// The relay's state file: one line "session=N", the number of the last
// relay session on this device. Every start takes the next number and
// writes it back (to a new file renamed over the old one, synced), so the
// session grows across restarts and power cuts; a consumer that sees a
// higher session knows the sequence numbers started again at 1.
//
// Thread rules: functions of one thread (file I/O).

#include <cstdint>
#include <string>

namespace relay {

// The session number in a state file's text; false when the text is not
// one "session=N" line (N >= 1).
bool parse_state_text(const std::string& text, uint64_t& session);

// Reads `path` (missing: session 0), writes the next number and returns
// it in `session`. False with `error` saying what failed and what to do.
bool next_session(const std::string& path, uint64_t& session, std::string& error);

}  // namespace relay
