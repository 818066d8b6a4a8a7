#pragma once
// Peer-supplied text (events, replies, error messages) as webcfg shows it.
// Any device process can publish an event, so a text may carry bytes that
// a terminal takes as commands. On a terminal those are shown escaped; on a
// pipe or a file every byte goes out as it came (pipelines rely on that).
//
// Thread rules: any thread (escape_controls is pure; shown_on asks the
// stream whether it is a terminal).

#include <cstdio>
#include <string>
#include <string_view>

namespace webcfg {

// `text` with every character a terminal could act on written visibly (an
// escape never breaks the line): the C0 controls but tab and newline, DEL and bytes that are no
// part of well-formed UTF-8 as \xNN (lower-case hex), the C1 controls
// U+0080..U+009F as \u00NN. Everything else, backslashes too, is left as
// it is.
std::string escape_controls(std::string_view text);

// `text` as it is to be written to `stream`: escaped when the stream is a
// terminal, else unchanged.
std::string shown_on(std::FILE* stream, std::string_view text);

// `text` (NUL bytes and all) and a newline on standard output, as shown_on
// says, flushed.
void print_line(std::string_view text);

}  // namespace webcfg
