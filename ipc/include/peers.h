#pragma once
// The IPC peer directory: which peers the bus has and where their sockets are.
//
// File format (one entry per line, five fields separated by ':'):
//   peer_id:secondary_id:peer_name:true|false:socket_path
// e.g. "60:91:webs:true:/var/sockets/vorn_webs.sock".
//
// Thread rules: any thread; every call opens its own stream.

#include <cstddef>
#include <cstdint>

#include "vorn.h"

extern "C" {

struct peer_s {
    uint32_t peer_id;
    uint16_t secondary_id;
    char peer_name[32];  // NUL-padded; no NUL when the name fills it
    bool has_socket;
    char socket_path[108];  // NUL-padded; no NUL when the path fills it
};

// Number of rows in builtin_peers.
inline constexpr size_t builtin_peers_count = 64;
extern const peer_s builtin_peers[builtin_peers_count];

// Writes the built-in table to `path`: (true, 0), (false, 2) when the file
// cannot be opened, or (false, errno) when it could not be written completely
// (e.g. ENOSPC).
vorn_result_t peers_generate(const char* path);

// Finds the entry of peer `id` in the directory file `path`. The file is read
// as white-space separated words; a word with fewer than four ':' is skipped,
// and so is one whose first or second field is not a decimal int. The first
// complete entry with that id wins. On false the record holds leftovers of
// the words read and must not be used. Never logs.
bool peers_lookup2(const char* path, peer_s* peer, int id);

// peers_lookup2 on the device's directory, /var/lib/vorn/peers (under
// CONFIG_PLUGIN_ROOT).
bool peers_lookup(peer_s* peer, int id);
}
