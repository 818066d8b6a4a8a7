#pragma once
// accept_pause: keeps the loop of a publisher server built on upstream
// libhv from spinning while the process has no descriptor left for a
// connection that waits on the server's listening socket.
//
// libhv accepts as soon as a listening socket is readable. When accept
// fails for want of a descriptor, libhv logs the failure and returns: the
// connection stays queued, the socket stays readable, and the loop is woken
// again at once, for as long as the descriptors are used up (each time with
// an error line and a perror of libhv's own). accept_pause is put in front
// of libhv's handler of the listening socket: before libhv accepts, it checks
// that one descriptor can be had (a duplicate of the listening socket, closed
// again at once). When none can, it stops watching the socket, calls nothing
// of libhv, and looks again kRetryMs later; the waiting connections stay in
// the socket's backlog and are served once descriptors are free, as on the
// project's own layer (hv/src/TcpServer.cpp). One error line when a run of
// pauses begins, saying what to do, and one when accepting works again.
//
// Only on libhv (CP_EVENT_LIBHV). A connection may still find no descriptor
// when another thread takes the last one between the check and libhv's
// accept; libhv then logs that one failure and the next wakeup pauses.
//
// Thread rules: install() on the server's loop thread, after the server's
// accepting has started; every callback runs there; pauses(): any thread.
// The object outlives the loop's thread (event_server stops it first).

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "hv/hloop.h"
#include "log_throttle.h"

class accept_pause {
  public:
    static constexpr int kRetryMs = 100;

    explicit accept_pause(std::string name) : name_(std::move(name)) {}

    // Puts the check in front of libhv's handler of the listening socket
    // `listenfd` on `loop`. False when libhv has no handler there (the
    // socket is not accepting).
    bool install(hloop_t* loop, int listenfd);

    // The socket's name in the lines; before install().
    void set_name(std::string name) { name_ = std::move(name); }

    // Wakeups that found no descriptor, since install().
    uint64_t pauses() const { return pauses_.load(); }

  private:
    static void on_readable(hio_t* io);
    static void on_retry(htimer_t* timer);
    void pause(int err);

    std::string name_;
    hloop_t* loop_ = nullptr;  // loop thread only, as the rest
    hio_t* io_ = nullptr;
    uint32_t io_id_ = 0;  // io_ is the listening socket while its id is this
    hevent_cb libhv_handler_ = nullptr;
    // The line of a run of pauses: once, until accepting works again.
    log_throttle lines_{log_throttle::clock::duration::max()};
    std::atomic<uint64_t> pauses_{0};
};
