// accept_pause: no accept without a descriptor for it, on libhv.

#include "accept-pause.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web_log.h"

bool accept_pause::install(hloop_t* loop, int listenfd) {
    hio_t* io = hio_get(loop, listenfd);
    if (io == nullptr || hevent_cb(io) == nullptr) return false;
    loop_ = loop;
    io_ = io;
    io_id_ = hio_id(io);
    libhv_handler_ = hevent_cb(io);
    // The listening socket's context is free: libhv's server keeps its own
    // pointer in the userdata, which accepted connections inherit.
    hio_set_context(io, this);
    // Already watched for reading: this only puts our handler in place.
    hio_add(io, &accept_pause::on_readable, HV_READ);
    return true;
}

void accept_pause::on_readable(hio_t* io) {
    auto* self = static_cast<accept_pause*>(hio_context(io));
    const int probe = ::fcntl(hio_fd(io), F_DUPFD_CLOEXEC, 0);
    if (probe < 0 && (errno == EMFILE || errno == ENFILE)) {
        self->pause(errno);
        return;
    }
    if (probe >= 0) ::close(probe);
    if (self->lines_.in_run()) {
        const uint64_t left_out = self->lines_.ended();
        WEB_LOG_ERROR("%s: accepting works again (%llu failures since the last line)",
                      self->name_.c_str(), static_cast<unsigned long long>(left_out));
    }
    self->libhv_handler_(reinterpret_cast<hevent_t*>(io));
}

void accept_pause::pause(int err) {
    hio_del(io_, HV_READ);
    pauses_.fetch_add(1);
    uint64_t left_out = 0;
    if (lines_.occurred(log_throttle::clock::now(), left_out))
        WEB_LOG_ERROR(
            "%s: no descriptor for a waiting publisher connection (%s); accepting paused, "
            "tried again every %d ms (not logged again until it works); raise the descriptor "
            "limit (ulimit -n) or lower the connection limits",
            name_.c_str(), std::strerror(err), kRetryMs);
    htimer_t* timer = htimer_add(loop_, &accept_pause::on_retry, kRetryMs, 1);
    if (timer != nullptr) hevent_set_userdata(timer, this);
}

void accept_pause::on_retry(htimer_t* timer) {
    auto* self = static_cast<accept_pause*>(hevent_userdata(timer));
    // The server may have closed its socket meanwhile, and libhv may have
    // given the same descriptor's io to another connection.
    if (!hio_is_opened(self->io_) || hio_id(self->io_) != self->io_id_) return;
    hio_add(self->io_, &accept_pause::on_readable, HV_READ);
}
