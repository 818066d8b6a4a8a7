#pragma once
// The simulator's users file.
//
// Format: one user a line, "name:hash", where hash is a crypt(3) hash with a
// "$6$" (SHA-512) salt drawn from /dev/urandom, e.g.
//   admin:$6$Jx0c9m2Q7bqZ1v3t$4lR...
// Empty lines and lines starting with '#' are ignored. A name is 1 to 32
// characters of [A-Za-z0-9._-]. The password itself is never stored.
//
// Thread rules: any thread. add_user rewrites the file atomically (a
// temporary file in the same folder, mode 0600, then rename) under an
// exclusive flock of FILE.lock, creating missing folders; readers see the
// old or the new file.

#include <string>

namespace mgrsim {

struct users_result {
    bool ok = false;
    bool file_error = false;  // the file could not be read or written (else: bad input)
    std::string error;        // what failed, when !ok
};

// True when `name` is acceptable as a user name.
bool valid_user_name(const std::string& name);

// Adds `name` with `password` to `file` (created when missing), or replaces
// the password of an existing user. The password must not be empty.
users_result add_user(const std::string& file, const std::string& name,
                      const std::string& password);

// Checks `password` for `name` against `file`. A wrong password and an
// unknown user give the same error text, and cost about the same time.
users_result check_password(const std::string& file, const std::string& name,
                            const std::string& password);

}  // namespace mgrsim
