// The IPC peer directory: the built-in table of the device's bus peers, the
// writer of the directory file and its lookup.
#include "peers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "device_paths.h"

// The record is shared with code that was built separately (the bus library,
// tools): its layout is fixed.
static_assert(offsetof(peer_s, peer_id) == 0);
static_assert(offsetof(peer_s, secondary_id) == 4);
static_assert(offsetof(peer_s, peer_name) == 6);
static_assert(offsetof(peer_s, has_socket) == 38);
static_assert(offsetof(peer_s, socket_path) == 39);
static_assert(sizeof(peer_s) == 148);
static_assert(alignof(peer_s) == 4);

// The device's bus peers. Peer ids 0 to 64 (22 is retired), second numbers
// unique within 0 to 95; a peer that only sends has no socket.
extern "C" constexpr peer_s builtin_peers[builtin_peers_count] = {
    {0, 3, "sysinit", false, ""},
    {1, 1, "sysmgr", true, "/var/sockets/vorn_sysmgr.sock"},
    {2, 2, "cfgmgr", true, "/var/sockets/vorn_cfgmgr.sock"},
    {3, 5, "alarmd", true, "/var/sockets/vorn_alarmd.sock"},
    {4, 4, "logd", true, "/var/sockets/vorn_logd.sock"},
    {5, 7, "timed", true, "/var/sockets/vorn_timed.sock"},
    {6, 9, "ntpc", true, "/var/sockets/vorn_ntpc.sock"},
    {7, 11, "dhcps", true, "/var/sockets/vorn_dhcps.sock"},
    {8, 12, "dhcpc", true, "/var/sockets/vorn_dhcpc.sock"},
    {9, 14, "dnsproxy", true, "/var/sockets/vorn_dnsproxy.sock"},
    {10, 16, "snmpd", true, "/var/sockets/vorn_snmpd.sock"},
    {11, 18, "lldpd", true, "/var/sockets/vorn_lldpd.sock"},
    {12, 20, "stpd", true, "/var/sockets/vorn_stpd.sock"},
    {13, 22, "igmpsn", true, "/var/sockets/vorn_igmpsn.sock"},
    {14, 24, "vlanmgr", true, "/var/sockets/vorn_vlanmgr.sock"},
    {15, 26, "portmgr", true, "/var/sockets/vorn_portmgr.sock"},
    {16, 28, "poemgr", true, "/var/sockets/vorn_poemgr.sock"},
    {17, 30, "ledd", false, ""},
    {18, 31, "fand", false, ""},
    {19, 33, "sensord", true, "/var/sockets/vorn_sensord.sock"},
    {20, 35, "wdogd", false, ""},
    {21, 37, "upgrade", true, "/var/sockets/vorn_upgrade.sock"},
    {23, 39, "certmgr", true, "/var/sockets/vorn_certmgr.sock"},
    {24, 41, "radiusc", true, "/var/sockets/vorn_radiusc.sock"},
    {25, 43, "authd", true, "/var/sockets/vorn_authd.sock"},
    {26, 45, "portal", true, "/var/sockets/vorn_portal.sock"},
    {27, 47, "wlanmgr", true, "/var/sockets/vorn_wlanmgr.sock"},
    {28, 49, "radiod", true, "/var/sockets/vorn_radiod.sock"},
    {29, 51, "apmgr", true, "/var/sockets/vorn_apmgr.sock"},
    {30, 53, "meshd", true, "/var/sockets/vorn_meshd.sock"},
    {31, 55, "roamd", true, "/var/sockets/vorn_roamd.sock"},
    {32, 57, "clientdb", true, "/var/sockets/vorn_clientdb.sock"},
    {33, 59, "rfscan", true, "/var/sockets/vorn_rfscan.sock"},
    {34, 60, "spectrd", false, ""},
    {35, 62, "qosmgr", true, "/var/sockets/vorn_qosmgr.sock"},
    {36, 64, "aclmgr", true, "/var/sockets/vorn_aclmgr.sock"},
    {37, 66, "fwmgr", true, "/var/sockets/vorn_fwmgr.sock"},
    {38, 68, "natd", true, "/var/sockets/vorn_natd.sock"},
    {39, 70, "routed", true, "/var/sockets/vorn_routed.sock"},
    {40, 72, "ospfd", true, "/var/sockets/vorn_ospfd.sock"},
    {41, 74, "bgpd", true, "/var/sockets/vorn_bgpd.sock"},
    {42, 76, "vrrpd", true, "/var/sockets/vorn_vrrpd.sock"},
    {43, 78, "ipsecd", true, "/var/sockets/vorn_ipsecd.sock"},
    {44, 80, "vpnmgr", true, "/var/sockets/vorn_vpnmgr.sock"},
    {45, 81, "pppd", false, ""},
    {46, 83, "lteconn", true, "/var/sockets/vorn_lteconn.sock"},
    {47, 84, "gpsd", false, ""},
    {48, 85, "usbmgr", false, ""},
    {49, 86, "btmgr", true, "/var/sockets/vorn_btmgr.sock"},
    {50, 87, "captured", false, ""},
    {51, 88, "flowmon", true, "/var/sockets/vorn_flowmon.sock"},
    {52, 89, "statsd", true, "/var/sockets/vorn_statsd.sock"},
    {53, 90, "rrdcoll", false, ""},
    {54, 92, "cloudc", true, "/var/sockets/vorn_cloudc.sock"},
    {55, 93, "mqttc", true, "/var/sockets/vorn_mqttc.sock"},
    {56, 94, "sshd", false, ""},
    {57, 95, "consoled", false, ""},
    {58, 6, "cli", true, "/var/sockets/vorn_cli.sock"},
    {59, 8, "mgrapi", true, "/var/sockets/vorn_mgrapi.sock"},
    {60, 91, "webs", true, "/var/sockets/vorn_webs.sock"},
    {61, 10, "webauth", true, "/var/sockets/vorn_webauth.sock"},
    {62, 13, "diagd", true, "/var/sockets/vorn_diagd.sock"},
    {63, 15, "pingd", false, ""},
    {64, 17, "tracer", true, "/var/sockets/vorn_tracer.sock"},
};

namespace {

// Build-time checks of the table's invariants.
constexpr bool table_ids_unique() {
    bool seen_id[65] = {};
    bool seen_second[96] = {};
    for (const peer_s& p : builtin_peers) {
        if (p.peer_id > 64 || p.peer_id == 22 || seen_id[p.peer_id]) return false;
        if (p.secondary_id > 95 || seen_second[p.secondary_id]) return false;
        seen_id[p.peer_id] = true;
        seen_second[p.secondary_id] = true;
    }
    return true;
}

constexpr bool table_sockets_consistent() {
    size_t with_socket = 0;
    for (const peer_s& p : builtin_peers) {
        const bool has_path = p.socket_path[0] != '\0';
        if (has_path != p.has_socket) return false;
        // Every name and path ends in a NUL inside its field.
        if (p.peer_name[sizeof p.peer_name - 1] != '\0') return false;
        if (p.socket_path[sizeof p.socket_path - 1] != '\0') return false;
        if (has_path) ++with_socket;
    }
    return with_socket == 51;
}

constexpr bool same_text(const char* a, const char* b, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

constexpr bool table_paths_distinct_and_in_socket_dir() {
    constexpr char dir[] = "/var/sockets/";
    for (size_t i = 0; i < builtin_peers_count; ++i) {
        const peer_s& p = builtin_peers[i];
        if (!p.has_socket) continue;
        for (size_t k = 0; k + 1 < sizeof dir; ++k)
            if (p.socket_path[k] != dir[k]) return false;
        for (size_t j = i + 1; j < builtin_peers_count; ++j)
            if (builtin_peers[j].has_socket &&
                same_text(p.socket_path, builtin_peers[j].socket_path, sizeof p.socket_path))
                return false;
    }
    return true;
}

static_assert(table_ids_unique(), "peer ids 0..64 without 22, second numbers unique in 0..95");
static_assert(table_sockets_consistent(), "51 rows with a socket path, has_socket matching");
static_assert(table_paths_distinct_and_in_socket_dir(), "one socket per peer, in /var/sockets");

// Reads a decimal int at the start of `text` the way the directory has always
// been read (leading white space and a sign allowed, anything after the
// digits ignored). False when there are no digits or the number does not fit
// an int: such an entry is not usable and is skipped by the lookup.
bool parse_int_field(const std::string& text, int* out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

// Copies `text` into a fixed field: at most `size` bytes, the rest NUL.
void copy_field(char* field, size_t size, const std::string& text) {
    const size_t n = text.size() < size ? text.size() : size;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): NUL-padded below, full fields have none
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

// Parses one word into `peer`. True only when the word holds all five fields.
// A word that ends early, or whose first or second field is not an int,
// is abandoned; what the earlier steps stored stays in the record.
bool parse_word(const std::string& word, peer_s* peer) {
    size_t start = 0;
    size_t colon = word.find(':', start);
    if (colon == std::string::npos) return false;
    int number = 0;
    if (!parse_int_field(word.substr(start, colon - start), &number)) return false;
    peer->peer_id = static_cast<uint32_t>(number);

    start = colon + 1;
    colon = word.find(':', start);
    if (colon == std::string::npos) return false;
    if (!parse_int_field(word.substr(start, colon - start), &number)) return false;
    peer->secondary_id = static_cast<uint16_t>(static_cast<uint32_t>(number) & 0xFFFFu);

    start = colon + 1;
    colon = word.find(':', start);
    if (colon == std::string::npos) return false;
    copy_field(peer->peer_name, sizeof peer->peer_name, word.substr(start, colon - start));

    start = colon + 1;
    colon = word.find(':', start);
    if (colon == std::string::npos) return false;
    peer->has_socket = word.compare(start, colon - start, "true") == 0;

    if (peer->has_socket)
        copy_field(peer->socket_path, sizeof peer->socket_path, word.substr(colon + 1));
    else
        peer->socket_path[0] = '\0';
    return true;
}

// A new file beside `path` that no other process has opened, created with
// `mode` (less the umask, as for any new file). -1 with errno when the
// folder cannot take one.
int create_beside(const std::string& path, mode_t mode, std::string* name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = path + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the new file `fd` the owner and the mode of the file `st` it is to
// replace. The owner first: a change of owner may clear the set-id bits.
bool take_over(int fd, const struct stat& st) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0)
        return false;
    return ::fchmod(fd, st.st_mode & 07777) == 0;
}

// Where peers_generate writes. Normally a temporary file beside `path` that
// is renamed over it once complete, so that a failure (a full disk) leaves
// the previous directory or none, never a short one; the temporary file
// takes the mode and owner of the file it replaces. In place, truncated and
// written as it stands:
//   - a path that exists and is not a regular file (a device, a symbolic
//     link);
//   - a folder that cannot take a new file (read-only, immutable) while the
//     file in it can be written;
//   - a file whose owner cannot be given to a new file (another user's file
//     that this one may write).
// A file that this process may not write is not replaced either: it cannot
// be opened, as before.
struct generate_target {
    std::FILE* out = nullptr;
    std::string tmp;  // empty: writing in place

    explicit generate_target(const char* path) {
        struct stat st {};
        const bool exists = ::lstat(path, &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            out = std::fopen(path, "w");
            return;
        }
        if (exists && ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return;
        std::string name;
        const int fd = create_beside(path, exists ? (st.st_mode & 07777) : 0666, &name);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM || errno == EROFS) out = std::fopen(path, "w");
            return;
        }
        if (exists && !take_over(fd, st)) {
            ::close(fd);
            ::unlink(name.c_str());
            out = std::fopen(path, "w");
            return;
        }
        out = ::fdopen(fd, "w");
        if (!out) {
            ::close(fd);
            ::unlink(name.c_str());
            return;
        }
        tmp = std::move(name);
    }
    // Puts the written file in place (when all went well) or removes it.
    // The errno of a failed rename, else 0.
    int finish(const char* path, bool written) {
        if (tmp.empty()) return 0;
        if (written && std::rename(tmp.c_str(), path) == 0) return 0;
        const int err = written ? errno : 0;
        ::unlink(tmp.c_str());
        return err;
    }
};

}  // namespace

extern "C" {

vorn_result_t peers_generate(const char* path) {
    if (!path) return vorn_result_t{false, 2};
    generate_target target(path);
    std::FILE* out = target.out;
    if (!out) return vorn_result_t{false, 2};
    int write_errno = 0;
    for (const peer_s& p : builtin_peers) {
        errno = 0;
        const int name_len = static_cast<int>(strnlen(p.peer_name, sizeof p.peer_name));
        const int path_len = static_cast<int>(strnlen(p.socket_path, sizeof p.socket_path));
        if (std::fprintf(out, "%u:%u:%.*s:%s:%.*s\n", static_cast<unsigned>(p.peer_id),
                         static_cast<unsigned>(p.secondary_id), name_len, p.peer_name,
                         p.has_socket ? "true" : "false", path_len, p.socket_path) < 0 ||
            std::fflush(out) != 0) {
            if (write_errno == 0) write_errno = errno ? errno : EIO;
        }
    }
    errno = 0;
    if (std::fclose(out) != 0 && write_errno == 0) write_errno = errno ? errno : EIO;
    // A directory that could not be written completely (a full disk) is not
    // reported as written, and does not replace the previous one.
    const int rename_errno = target.finish(path, write_errno == 0);
    if (write_errno == 0) write_errno = rename_errno;
    if (write_errno != 0) return vorn_result_t{false, static_cast<uint64_t>(write_errno)};
    return vorn_result_t{true, 0};
}

bool peers_lookup2(const char* path, peer_s* peer, int id) {
    if (!path || !peer) return false;
    std::ifstream in(path);
    if (!in) return false;
    std::string word;
    while (in >> word) {
        if (parse_word(word, peer) && peer->peer_id == static_cast<uint32_t>(id)) return true;
    }
    return false;
}

bool peers_lookup(peer_s* peer, int id) {
    return peers_lookup2(devpaths::resolve(devpaths::kPeersFile).c_str(), peer, id);
}

}  // extern "C"
