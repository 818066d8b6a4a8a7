#pragma once
// libvorn: the device's IPC bus.
//
// Every peer owns a UNIX-domain datagram socket at its path in the peer
// directory (/var/lib/vorn/peers, see peers.h; paths resolved under
// CONFIG_PLUGIN_ROOT). A peer joins with vorn_init, waits for traffic with
// vorn_io_loop, takes the requests sent to it with vorn_msg_request_pull, and
// sends with vorn_msg_send. A program that only sends (a tool) joins the bus
// the same way, under its own peer id from the directory.
//
// Each message is one datagram: a vorn_wire_header (below) followed by the
// payload. Datagrams that are short, carry a wrong magic or version, whose
// length does not match, that are addressed to another peer, or whose sender
// is not bound at the socket path of the source peer it names, are discarded
// with a log line through the options' log hook; they never become requests.
//
// Thread rules: a handle belongs to the thread that uses it (one thread at
// a time); different handles may be used on different threads at once.

#include <cstddef>
#include <cstdint>

extern "C" {

// Two-word result: ok, and the value when ok or an errno-style code when not.
typedef struct vorn_result {
    bool ok;
    uint64_t value;
} vorn_result_t;

// Log hook: `level` is a syslog level (VORN_LOG_*), `format` printf-style.
// The library always calls it as hook(level, "%s", text).
typedef void (*vorn_log_fn)(int level, const char* format, ...);

enum {
    VORN_LOG_ERR = 3,      // a call failed
    VORN_LOG_WARNING = 4,  // a datagram was discarded
    VORN_LOG_DEBUG = 7,
};

// A log hook that discards everything.
void vorn_log_null(int level, const char* format, ...);

// "No peer": the own peer id that vorn_opts_init leaves; vorn_init rejects it.
inline constexpr uint32_t VORN_PEER_NONE = 0xFFFFFFFFu;

// Largest payload of one message, in bytes. vorn_msg_send rejects larger
// payloads with EMSGSIZE.
inline constexpr size_t VORN_MAX_PAYLOAD = 65536;

// Options of vorn_init; lay out by vorn_opts_init, then set by the caller.
typedef struct vorn_opts {
    uint32_t version;      // set by vorn_opts_init (1)
    uint32_t own_peer_id;  // the caller's peer id (VORN_PEER_NONE until set)
    vorn_log_fn log;       // log hook (vorn_log_null or nullptr: silent)
    int send_timeout_ms;   // reserved for senders; 0 = never block
    char reserved[44];
} vorn_opts_t;

// The header that starts every datagram on the bus. All fields in the host's
// byte order (sender and receiver share one machine); no padding.
inline constexpr uint32_t VORN_WIRE_MAGIC = 0x4E524F56u;  // bytes "VORN" on little-endian
inline constexpr uint16_t VORN_WIRE_VERSION = 1;
typedef struct vorn_wire_header {
    uint32_t magic;        // VORN_WIRE_MAGIC
    uint16_t version;      // VORN_WIRE_VERSION
    uint16_t flags;        // 0; ignored by receivers
    uint32_t src_peer;     // the sender's peer id
    uint32_t dst_peer;     // the addressee's peer id
    int32_t cmd;           // the command code
    uint32_t payload_len;  // bytes after the header; at most VORN_MAX_PAYLOAD
} vorn_wire_header_t;
static_assert(sizeof(vorn_wire_header_t) == 24, "wire header is 24 bytes");

typedef struct vorn_handle* vorn_handle_t;
typedef struct vorn_msg vorn_msg_t;

// Fills `opts` with defaults. `version` must be 1. Returns 0, or EINVAL
// (opts null or another version; the record is then untouched).
int vorn_opts_init(vorn_opts_t* opts, int version);

// Joins the bus as opts->own_peer_id: binds that peer's socket. `a` (the
// interface version) and `b` (the number of request queues) must both be 1.
// Value word: the handle (vorn_handle_t). Errors: EINVAL (bad arguments or
// unset peer id, or a relative socket path in the directory), ENOENT (peer
// not in the directory, or the directory is missing), EADDRNOTAVAIL (the
// peer has no socket path), ENAMETOOLONG (resolved path does not fit a
// sockaddr_un), EADDRINUSE (a live peer is bound there, or a file that is not
// a socket is in the way), or what socket(2)/bind(2) report.
// A socket file left behind by a peer that ended is removed first.
// Any thread.
vorn_result_t vorn_init(int a, int b, const vorn_opts_t* opts);

// Waits up to timeout_ms (negative: without limit) for traffic. Value word:
// 0 when no request is waiting, non-zero when one can be pulled. Datagrams
// that are discarded do not end the wait early.
vorn_result_t vorn_io_loop(vorn_handle_t handle, int timeout_ms);

// The next waiting request (only after a non-zero vorn_io_loop value); one
// request per call. nullptr when none is waiting.
vorn_msg_t* vorn_msg_request_pull(vorn_handle_t handle);

int vorn_msg_get_cmd(const vorn_msg_t* msg);
uint32_t vorn_msg_get_src(const vorn_msg_t* msg);
// The payload, valid until vorn_msg_free; its length goes to *len (len may be
// null). Never null: an empty payload is a pointer to one NUL byte, and a
// NUL byte always follows the payload (not counted in *len).
void* vorn_msg_data(vorn_msg_t* msg, size_t* len);
// Releases the message and its payload. nullptr is ignored.
void vorn_msg_free(vorn_msg_t* msg);

// Leaves the bus: closes the peer's socket and removes its socket file (when
// it is still the one this handle bound), so that the peer can join again.
// Waiting requests that were not pulled are dropped. EINVAL for a null handle.
vorn_result_t vorn_deinit(vorn_handle_t handle);

// Sends a request to peer `dst`. Never blocks: a peer that is not running
// fails at once (ECONNREFUSED or ENOENT), a full queue with EAGAIN. Further
// errors: EINVAL (null handle, or null payload with len > 0), EMSGSIZE
// (len > VORN_MAX_PAYLOAD), ENOENT (dst not in the directory),
// EADDRNOTAVAIL (dst has no socket), ENAMETOOLONG. Value word: len.
vorn_result_t vorn_msg_send(vorn_handle_t handle, uint32_t dst, int cmd, const void* payload,
                            size_t len);
}
