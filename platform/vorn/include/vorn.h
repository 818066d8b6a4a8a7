#pragma once
// libvorn: the device's IPC bus.
//
// Every peer owns a UNIX-domain socket at its path in the peer directory.
// A peer joins with vorn_init, waits for traffic with vorn_io_loop, takes
// the requests sent to it with vorn_msg_request_pull, and sends with
// vorn_msg_send.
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

typedef void (*vorn_log_fn)(int level, const char* format, ...);

// A log hook that discards everything.
void vorn_log_null(int level, const char* format, ...);

// Options of vorn_init; lay out by vorn_opts_init, then set by the caller.
typedef struct vorn_opts {
    uint32_t version;       // set by vorn_opts_init
    uint32_t own_peer_id;   // the caller's peer id
    vorn_log_fn log;        // log hook (vorn_log_null: silent)
    int send_timeout_ms;    // reserved for senders; 0 = never block
    char reserved[44];
} vorn_opts_t;

typedef struct vorn_handle* vorn_handle_t;
typedef struct vorn_msg vorn_msg_t;

// Fills `opts` with defaults. `version` must be 1.
int vorn_opts_init(vorn_opts_t* opts, int version);

// Joins the bus as opts->own_peer_id. Value word: the handle (vorn_handle_t).
vorn_result_t vorn_init(int a, int b, const vorn_opts_t* opts);

// Waits up to timeout_ms for traffic. Value word: 0 when no request is
// waiting, non-zero when one can be pulled.
vorn_result_t vorn_io_loop(vorn_handle_t handle, int timeout_ms);

// The next waiting request (only after a non-zero vorn_io_loop value).
vorn_msg_t* vorn_msg_request_pull(vorn_handle_t handle);

int vorn_msg_get_cmd(const vorn_msg_t* msg);
uint32_t vorn_msg_get_src(const vorn_msg_t* msg);
// The payload, valid until vorn_msg_free; its length goes to *len.
void* vorn_msg_data(vorn_msg_t* msg, size_t* len);
void vorn_msg_free(vorn_msg_t* msg);

// Leaves the bus and releases the peer's socket.
vorn_result_t vorn_deinit(vorn_handle_t handle);

// Sends a request to peer `dst`. Never blocks: a peer that is not running
// fails at once (ECONNREFUSED or ENOENT), a full queue with EAGAIN.
vorn_result_t vorn_msg_send(vorn_handle_t handle, uint32_t dst, int cmd, const void* payload,
                            size_t len);
}
