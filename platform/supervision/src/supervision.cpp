// Supervision stand-in: readiness events and heartbeats as small files under
// the device root, so that another process can observe them.
#include "supervision.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "device_paths.h"
#include "log_throttle.h"
#include "lsyslog.h"
#include "thread_annotations.h"

namespace {

// Device paths, passed through devpaths::resolve at each use rather than opened as they stand.
constexpr const char* kEventsDir = "/var/run/supervision/events";
constexpr const char* kHeartbeatDir = "/var/run/supervision/heartbeat";
// Counted after the leading "/" is removed. It leaves room for the temporary name's dots, pid,
// counter and ".tmp" within the usual 255-byte limit on file names.
constexpr size_t kMaxEventName = 200;

// For display in the files only: this clock can jump when the time is set, so deadlines and ages
// use mono_ms.
int64_t wall_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Truncates to whole milliseconds: 12 s and 345678901 ns give 12345.
int64_t mono_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* program_name() {
    const char* p = program_invocation_short_name;
    return p && *p ? p : "unknown";
}

// Lets a function set errno and return -1 in one statement. Callers that clean up first must save
// the original errno, as close and unlink may overwrite it.
int fail(int err) {
    errno = err;
    return -1;
}

// The file name for an event name, or "" when the name is refused.
std::string event_file_name(const char* event_name) {
    if (!event_name) return {};
    std::string name(event_name);
    // Removes one slash only, so "//x" becomes "/x" and is refused by the character check below.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    // Refusing a leading dot also keeps event files apart from the temporary files, whose names
    // start with one.
    if (name.empty() || name.size() > kMaxEventName || name[0] == '.') return {};
    if (name.find("..") != std::string::npos) return {};
    for (const char c : name) {
        // The ranges are spelled out so that the accepted set does not depend on the process
        // locale.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '@' ||
                        c == '+' || c == '-';
        if (!ok) return {};
    }
    return name;
}

// mkdir -p for an absolute path; true when it exists as a directory.
bool make_dirs(const std::string& path) {
    std::string partial;
    partial.reserve(path.size());
    size_t pos = 0;
    // Each round creates the prefix up to the next slash. For "/a/b" the prefixes are ""
    // (skipped), "/a" and "/a/b", after which no slash is left and the loop ends.
    while (pos <= path.size()) {
        const size_t next = path.find('/', pos);
        const size_t end = next == std::string::npos ? path.size() : next;
        partial.assign(path, 0, end);
        // EEXIST is normal, including when another process creates the same directory at the same
        // moment.
        if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    // EEXIST is also reported for a plain file of that name, so the final stat decides whether the
    // path really is a directory.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps temporary names distinct between threads of one process; the pid in the name does so
// between processes.
std::atomic<unsigned> g_tmp_counter{0};

// Writes `content` to dir/name through a temporary file and a rename, so a
// reader sees the old file or the new one, never a part.
int write_file_atomically(const std::string& dir, const std::string& name,
                          const std::string& content) {
    if (!make_dirs(dir)) return -1;
    const std::string target = dir + "/" + name;
    const std::string tmp = dir + "/." + name + "." + std::to_string(::getpid()) + "." +
                            std::to_string(g_tmp_counter.fetch_add(1)) + ".tmp";
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    // O_EXCL refuses a name that already exists instead of writing into someone else's file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // write may take only part of the data, so the loop advances until nothing is left.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // close can report a delayed write error, so it comes before the rename; if it fails, the
    // rename is skipped and readers keep the previous file.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(err);
    }
    return 0;
}

// Reads "key=value" lines; calls `fn(key, value)` for each. False when the
// file cannot be opened.
template <typename Fn>
bool read_key_values(const std::string& path, Fn fn) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Lines without "=" are skipped. The split is at the first "=", so a value may itself
        // contain one.
        if (eq == std::string::npos) continue;
        fn(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

// Gives 0 for text without a leading number or out of range, and ignores trailing characters
// ("12x" is 12). A result of 0 therefore doesn't show whether the value was valid.
int64_t to_int64(const std::string& s) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str()) return 0;
    return static_cast<int64_t>(v);
}

// What this process last told the supervisor.
struct Liveness {
    // Changed by send_signal_live alone; a process that only uses the watchdog calls is written
    // with state 0.
    int64_t state = 0;
    int64_t tag = 0;
    // Raised by all three keep-alive calls and not reset when the process leaves supervision.
    int64_t count = 0;
    int64_t period_ms = 0;
    int64_t deadline_mono_ms = 0;
};

cp::mutex g_live_mutex;
Liveness g_live GUARDED_BY(g_live_mutex);

// The failures of a run of keep-alives that could not be written: at most
// one line a minute, and one line when a keep-alive is written again.
struct KeepAliveFailures {
    log_throttle lines{std::chrono::minutes(1)};
    uint64_t in_run = 0;
};
KeepAliveFailures g_failures GUARDED_BY(g_live_mutex);

constexpr int kLevelError = 3;
constexpr int kLevelInfo = 6;

// Logs the outcome of one keep-alive (`rc` of its write, `err` its errno)
// when it starts or ends a run of failures. A supervisor that sees no
// keep-alive stops the process, so a keep-alive that cannot be written (a
// full disk) must not go unnoticed, nor fill that disk's log.
void note_keep_alive_locked(int rc, int err) REQUIRES(g_live_mutex) {
    KeepAliveFailures& f = g_failures;
    if (rc == 0) {
        if (f.lines.in_run()) {
            f.lines.ended();
            SYSLOG_message(kLevelInfo,
                           "%%SUPERVISION-I-INFO: watchdog: keep-alive written again after %llu "
                           "failures",
                           static_cast<unsigned long long>(f.in_run));
        }
        f.in_run = 0;
        return;
    }
    ++f.in_run;
    uint64_t left_out = 0;
    if (f.lines.occurred(std::chrono::steady_clock::now(), left_out))
        SYSLOG_message(kLevelError,
                       "%%SUPERVISION-E-ERR: watchdog: keep-alive not written: %s (%llu more "
                       "since the last line)",
                       std::strerror(err), static_cast<unsigned long long>(left_out));
}

std::string heartbeat_dir() {
    return devpaths::resolve(kHeartbeatDir);
}

// Writes the heartbeat file from g_live for a keep-alive at `now_mono`;
// caller holds g_live_mutex.
int write_heartbeat_locked(int64_t now_mono) REQUIRES(g_live_mutex) {
    const int64_t now_wall = wall_ms();
    std::string content;
    content += "pid=" + std::to_string(::getpid()) + "\n";
    content += std::string("program=") + program_name() + "\n";
    content += "state=" + std::to_string(g_live.state) + "\n";
    content += "tag=" + std::to_string(g_live.tag) + "\n";
    content += "count=" + std::to_string(g_live.count) + "\n";
    content += "last_ms=" + std::to_string(now_wall) + "\n";
    content += "last_mono_ms=" + std::to_string(now_mono) + "\n";
    content += "period_ms=" + std::to_string(g_live.period_ms) + "\n";
    content += "deadline_mono_ms=" + std::to_string(g_live.deadline_mono_ms) + "\n";
    errno = 0;
    const int rc = write_file_atomically(heartbeat_dir(), std::to_string(::getpid()), content);
    const int err = errno ? errno : EIO;
    note_keep_alive_locked(rc, err);
    if (rc != 0) errno = err;
    return rc;
}

// Callers refuse negative periods beforehand, so the default of 30000 replaces only 0.
int64_t effective_period(int64_t period) {
    return period > 0 ? period : SUPERVISION_DEFAULT_PERIOD_MS;
}

}  // namespace

extern "C" {

// Firing again replaces the earlier file with a new time. As in the other entry points, exceptions
// stop here because callers use a C interface; they come back as ENOMEM.
int global_event_fire(const char* event_name) {
    try {
        const std::string name = event_file_name(event_name);
        if (name.empty()) return fail(EINVAL);
        std::string content;
        content += "pid=" + std::to_string(::getpid()) + "\n";
        content += "time_ms=" + std::to_string(wall_ms()) + "\n";
        content += std::string("program=") + program_name() + "\n";
        return write_file_atomically(devpaths::resolve(kEventsDir), name, content);
    } catch (...) {
        return fail(ENOMEM);
    }
}

int send_signal_live(int state, int tag) {
    try {
        cp::lock_guard lock(g_live_mutex);
        g_live.state = state;
        g_live.tag = tag;
        if (state == 0) {
            const std::string path = heartbeat_dir() + "/" + std::to_string(::getpid());
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
            return 0;
        }
        ++g_live.count;
        return write_heartbeat_locked(mono_ms());
    } catch (...) {
        return fail(ENOMEM);
    }
}

int set_timeout(sv_timeout_t* timeout) {
    if (!timeout || timeout->b < 0) return fail(EINVAL);
    try {
        const int64_t now = mono_ms();
        timeout->b = effective_period(timeout->b);
        timeout->a = now + timeout->b;
        cp::lock_guard lock(g_live_mutex);
        g_live.period_ms = timeout->b;
        g_live.deadline_mono_ms = timeout->a;
        ++g_live.count;
        return write_heartbeat_locked(now);
    } catch (...) {
        return fail(ENOMEM);
    }
}

int send_and_shift_timeout(sv_timeout_t* timeout, sv_timeout_t* shift, int count) {
    if (!timeout || timeout->a < 0 || timeout->b < 0 || count < 1) return fail(EINVAL);
    const int64_t step_in = shift ? shift->a : 0;
    const int64_t grace = shift ? shift->b : 0;
    if (step_in < 0 || grace < 0) return fail(EINVAL);
    try {
        const int64_t period = effective_period(timeout->b);
        const int64_t step = step_in > 0 ? step_in : period;
        // Saturate rather than wrap on absurd values.
        constexpr int64_t kMax = INT64_MAX / 4;
        int64_t ahead = step > kMax / count ? kMax : step * count;
        ahead = grace > kMax - ahead ? kMax : ahead + grace;
        const int64_t now = mono_ms();
        timeout->b = period;
        timeout->a = now + ahead;
        cp::lock_guard lock(g_live_mutex);
        g_live.period_ms = period;
        g_live.deadline_mono_ms = timeout->a;
        ++g_live.count;
        return write_heartbeat_locked(now);
    } catch (...) {
        return fail(ENOMEM);
    }
}

int supervision_event_path(const char* event_name, char* buf, unsigned long size) {
    try {
        const std::string name = event_file_name(event_name);
        if (name.empty() || !buf) return fail(EINVAL);
        const std::string path = devpaths::resolve(kEventsDir) + "/" + name;
        // `size` must include the terminating NUL: a path of 40 characters needs 41 bytes. ERANGE
        // tells a short buffer from a refused name (EINVAL), and buf is left untouched in both
        // cases.
        if (path.size() + 1 > size) return fail(ERANGE);
        std::memcpy(buf, path.c_str(), path.size() + 1);
        return 0;
    } catch (...) {
        return fail(ENOMEM);
    }
}

int supervision_event_fired(const char* event_name, int timeout_ms, sv_event_info_t* info) {
    try {
        const std::string name = event_file_name(event_name);
        if (name.empty()) return fail(EINVAL);
        const std::string path = devpaths::resolve(kEventsDir) + "/" + name;
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
        for (;;) {
            // Fresh for each look, so values from one reading never mix with those of the next.
            sv_event_info_t found{};
            bool have_pid = false;
            const bool there =
                read_key_values(path, [&](const std::string& k, const std::string& v) {
                    if (k == "pid") {
                        found.pid = to_int64(v);
                        have_pid = true;
                    } else if (k == "time_ms") {
                        found.time_ms = to_int64(v);
                    }
                });
            // A file without a pid line counts as not fired yet, and the wait goes on.
            if (there && have_pid) {
                if (info) *info = found;
                return 1;
            }
            // Checked after the look, so a timeout of 0 or less still looks once, and an event
            // that arrives during the last sleep is still found.
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (...) {
        return fail(ENOMEM);
    }
}

int supervision_event_clear(const char* event_name) {
    try {
        const std::string name = event_file_name(event_name);
        if (name.empty()) return fail(EINVAL);
        const std::string path = devpaths::resolve(kEventsDir) + "/" + name;
        // An event that was never fired counts as cleared; for other failures errno is left as
        // unlink set it.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
        return 0;
    } catch (...) {
        return fail(ENOMEM);
    }
}

int supervision_heartbeat_read(int pid, sv_heartbeat_t* out) {
    if (pid <= 0 || !out) return fail(EINVAL);
    try {
        // Filled locally and copied out at the end, so *out is unchanged on failure. Keys missing
        // from the file read as 0.
        sv_heartbeat_t hb{};
        bool have_pid = false;
        const std::string path = heartbeat_dir() + "/" + std::to_string(pid);
        const bool there = read_key_values(path, [&](const std::string& k, const std::string& v) {
            const int64_t n = to_int64(v);
            if (k == "pid") {
                hb.pid = n;
                have_pid = true;
            } else if (k == "state") {
                hb.state = n;
            } else if (k == "tag") {
                hb.tag = n;
            } else if (k == "count") {
                hb.count = n;
            } else if (k == "last_ms") {
                hb.last_ms = n;
            } else if (k == "last_mono_ms") {
                hb.last_mono_ms = n;
            } else if (k == "period_ms") {
                hb.period_ms = n;
            } else if (k == "deadline_mono_ms") {
                hb.deadline_mono_ms = n;
            }
        });
        // The pid line serves as proof of a real record; a file without one is reported like a
        // missing file.
        if (!there || !have_pid) return fail(ENOENT);
        *out = hb;
        return 0;
    } catch (...) {
        return fail(ENOMEM);
    }
}

// A process that ends without sending state 0 leaves its file behind, so a growing age, not a
// missing file, is what shows that it has stopped.
int64_t supervision_heartbeat_age_ms(int pid) {
    sv_heartbeat_t hb{};
    if (supervision_heartbeat_read(pid, &hb) != 0) return -1;
    const int64_t age = mono_ms() - hb.last_mono_ms;
    // Negative ages are raised to 0 so that -1 keeps its single meaning of no readable heartbeat:
    // a last_mono_ms of 90000 read at 5000 gives 0, not -85000.
    return age < 0 ? 0 : age;
}

// Gives other programs the same clock and rounding as the stored values, so they can compare it
// directly with deadline_mono_ms.
int64_t supervision_monotonic_ms(void) {
    return mono_ms();
}

}  // extern "C"
