#include "mgrapi_sim/users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace mgrsim {
namespace {

struct entry {
    std::string name;
    std::string hash;
};

// A hash of a random password, checked against when the user is unknown so
// that unknown names and wrong passwords take about the same time.
constexpr const char* kDummyHash =
    "$6$w6Ypn3dZt9SgJ0eQ$4b0Ck1nO0Wvf6qKpR9n1mJb3O1xYhZtS0m2wQy3j2yXz1kQe6r1nDqzJp4o0L9"
    "aVbCwEeFgHiJkLmNoPqRsTuV";

// `file_error` is true for trouble with files or the system and false for refused input or a wrong
// password, so a caller can tell the two apart.
users_result fail(std::string text, bool file_error = false) {
    users_result r;
    r.error = std::move(text);
    r.file_error = file_error;
    return r;
}

users_result success() {
    users_result r;
    r.ok = true;
    return r;
}

// Reads the file's entries; a missing file is an empty list when
// `missing_ok`, else an error.
users_result read_entries(const std::string& file, std::vector<entry>& out,
                          std::vector<std::string>* raw_lines, bool missing_ok) {
    std::ifstream in(file);
    if (!in) {
        const int err = errno;
        if (missing_ok && err == ENOENT) return success();
        return fail("users file " + file + " cannot be read: " + std::strerror(err), true);
    }
    std::string line;
    while (std::getline(in, line)) {
        if (raw_lines) raw_lines->push_back(line);
        // Comments, blank lines and lines without a colon give no entry, but they are already in
        // `raw_lines`, so a rewrite by add_user keeps them.
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The split is at the first colon: "bob:$6$x" gives the name "bob" and the hash "$6$x".
        out.push_back(entry{line.substr(0, colon), line.substr(colon + 1)});
    }
    // The loop also ends in a failed state at a normal end of file; only bad() marks a real read
    // error.
    if (in.bad()) return fail("users file " + file + " cannot be read", true);
    return success();
}

bool read_random(unsigned char* buf, size_t n) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, so this goes on
    // until `n` bytes are there. An end or an error leaves `got` short and the result false.
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return got == n;
}

// "$6$" and 16 salt characters from the crypt alphabet.
bool make_salt(std::string& salt) {
    static const char kAlphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[16];
    if (!read_random(bytes, sizeof(bytes))) return false;
    salt = "$6$";
    // The alphabet has 64 characters, so the low six bits pick one, and each is equally likely
    // because 256 is a multiple of 64. Byte 193 gives 193 & 63 = 1, which is '/'.
    for (unsigned char b : bytes) salt.push_back(kAlphabet[b & 63]);
    return true;
}

// crypt_r into `out`; false when the library refuses the setting.
bool hash_password(const std::string& password, const std::string& setting, std::string& out) {
    // crypt_data is large, so it lives on the heap; crypt_r wants it zeroed before its first use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r(password.c_str(), setting.c_str(), data.get());
    // Failure: null, or (some implementations) a text starting with '*'.
    if (!h || h[0] == '*' || h[0] == '\0') return false;
    out = h;
    return true;
}

bool equal_constant_time(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are collected instead of returning at the first one, so the time does not tell
    // how many leading characters match. 'a' ^ 'b' is 3, and once a bit is set in `diff` it stays
    // set.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// The allowed set leaves out ':', '#' and line breaks, which would split the entry, turn it into a
// comment or add a second line to the file.
bool valid_user_name(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

users_result add_user(const std::string& file, const std::string& name,
                      const std::string& password) {
    if (!valid_user_name(name))
        return fail("user name '" + name +
                    "' is not valid: use 1 to 32 characters of A-Z a-z 0-9 . _ -");
    if (password.empty()) return fail("the password must not be empty");
    // crypt_r takes a C string and would stop at the NUL: "ab", NUL, "cd" would be hashed as just
    // "ab".
    if (password.find('\0') != std::string::npos)
        return fail("the password must not contain a NUL byte");

    std::string salt;
    if (!make_salt(salt)) return fail("cannot read /dev/urandom for a salt", true);
    std::string hash;
    if (!hash_password(password, salt, hash)) return fail("crypt(3) refused the salt", true);

    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return fail("cannot create the folder " + parent.string() + ": " + ec.message(), true);
    }
    // Two writers at once must not lose each other's user.
    const std::string lock_path = file + ".lock";
    // The lock is on a file of its own because the rename below puts a new file under the users
    // path, and a lock on the old one would not stop the next writer.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return fail("cannot open " + lock_path + ": " + std::strerror(errno), true);
    struct lock_release {
        int fd;
        ~lock_release() { ::close(fd); }  // closing drops the lock
    } release{lock_fd};
    while (::flock(lock_fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return fail("cannot lock " + lock_path + ": " + std::strerror(errno), true);

    std::vector<entry> entries;
    std::vector<std::string> lines;
    // The file is read only after the lock is held, so a user added by the previous writer is
    // among the lines. A missing file counts as empty, which lets the first user create it.
    users_result r = read_entries(file, entries, &lines, true);
    if (!r.ok) return r;

    std::ostringstream text;
    bool replaced = false;
    for (const std::string& line : lines) {
        const size_t colon = line.find(':');
        if (!line.empty() && line[0] != '#' && colon != std::string::npos &&
            line.compare(0, colon, name) == 0 && colon == name.size()) {
            // The new hash takes the place of the user's first line; later lines with the same
            // name are dropped, so one entry remains.
            if (!replaced) text << name << ':' << hash << '\n';
            replaced = true;
            continue;
        }
        text << line << '\n';
    }
    if (!replaced) text << name << ':' << hash << '\n';
    const std::string content = text.str();

    // The temporary file is in the same folder, as rename cannot cross file systems. O_TRUNC
    // clears what an earlier run with the same process id may have left.
    const std::string tmp = file + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + tmp + ": " + std::strerror(errno), true);
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first, since close and unlink may change it.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("cannot write " + tmp + ": " + std::strerror(err), true);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("cannot write " + tmp + ": " + std::strerror(err), true);
    }
    // The content is synced before this step, so the users path does not come to name a file whose
    // data has not reached the disk.
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("cannot replace " + file + ": " + std::strerror(err), true);
    }
    return success();
}

users_result check_password(const std::string& file, const std::string& name,
                            const std::string& password) {
    std::vector<entry> entries;
    users_result r = read_entries(file, entries, nullptr, false);
    if (!r.ok) return r;
    const entry* found = nullptr;
    for (const entry& e : entries)
        if (e.name == name) {
            found = &e;
            break;
        }
    const std::string stored = found ? found->hash : std::string(kDummyHash);
    // crypt(3) reads a C string: with a NUL only the part before it would
    // be checked.
    if (password.find('\0') != std::string::npos) return fail("wrong user name or password");
    std::string computed;
    const bool hashed = hash_password(password, stored, computed);
    if (found && hashed && equal_constant_time(computed, stored)) return success();
    return fail("wrong user name or password");
}

}  // namespace mgrsim
