#pragma once
// A password kept in a file: its first line, without the line end ("\n"
// or "\r\n"). A file whose first line is empty or white space only holds
// no password: that is an error, never a login with "" (webcfg's
// --password-file, the relay's --password-file and
// --broker-password-file).
//
// Thread rules: any thread (reads the file).

#include <string>

namespace webcfg {

// False with `error` naming the file (`what` says which one, e.g. "the
// password file") and what to do.
bool read_secret_file(const std::string& path, const std::string& what, std::string& secret,
                      std::string& error);

}  // namespace webcfg
