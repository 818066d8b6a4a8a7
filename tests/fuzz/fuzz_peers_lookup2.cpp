// Fuzz target: a peer directory file of any content, looked up for peer 60
// and for the number that the file begins with. The record is a heap block
// of exactly its size.
//
// Besides "no crash": a found entry has the id asked for, and an entry
// without a socket has an empty socket path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "peers.h"

namespace {

std::string g_path;

void remove_file() {
    if (!g_path.empty()) ::unlink(g_path.c_str());
}

void write_file(const uint8_t* data, size_t size) {
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot open %s: %s", g_path.c_str(), std::strerror(errno));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        FUZZ_CHECK(n > 0, "cannot write %s: %s", g_path.c_str(), std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void lookup(int id) {
    auto peer = std::make_unique<peer_s>();
    if (!peers_lookup2(g_path.c_str(), peer.get(), id)) return;
    FUZZ_CHECK(peer->peer_id == static_cast<uint32_t>(id), "asked for %d, found %u", id,
               peer->peer_id);
    if (!peer->has_socket)
        FUZZ_CHECK(peer->socket_path[0] == '\0', "entry of %d without a socket has a path", id);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-peers-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::exit(2);
    }
    ::close(fd);
    g_path = tmpl;
    std::atexit(remove_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_file(data, size);
    lookup(60);
    // The leading number, so that any id the file names can be found.
    const std::string head(reinterpret_cast<const char*>(data), size < 24 ? size : 24);
    const long first = std::strtol(head.c_str(), nullptr, 10);
    if (first != 60 && first >= INT32_MIN && first <= INT32_MAX) lookup(static_cast<int>(first));
    return 0;
}
