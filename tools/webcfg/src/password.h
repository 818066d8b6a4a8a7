#pragma once
// Where a password comes from, in this order: the first line of
// --password-file (secret_file.h: an empty one is an error), $WEBCFG_PASSWORD, or a prompt on the
// terminal that shows nothing of what is typed. With none of them (standard input is not a
// terminal) there is no password: nothing is sent and the user is told.
//
// Thread rules: main thread only (the prompt changes the terminal's mode).

#include <optional>
#include <string>

namespace webcfg {

struct password_outcome {
    bool ok = false;
    std::string password;
    std::string error;  // when !ok: what is missing and how to give it
};

// `prompt` is shown on stderr; with `confirm` the prompt asks twice and the
// two must match (for a new password).
password_outcome obtain_password(const std::optional<std::string>& password_file,
                                 const std::string& prompt, bool confirm = false);

}  // namespace webcfg
