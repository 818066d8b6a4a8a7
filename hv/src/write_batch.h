#pragma once
// Writes made on a loop thread to channels served by a loop do not each
// post a flush. The channels are collected per writing thread and handed to
// their loops in one task per loop: after each read that the writing loop
// dispatches, when the handler that wrote has returned, and when the writing
// loop's run() ends. So one publisher read that fans out to many channels
// costs each channel one system call, however many events the read held.
//
// Thread rules: both functions act on the calling thread's own collection.

#include <memory>

namespace hv {
class Channel;
class EventLoop;

namespace detail {

// Records that `ch` needs a flush; `here` is the loop the caller runs.
// Called with ch's out_mutex_ held.
void deferFlush(EventLoop* here, std::shared_ptr<Channel> ch);

// Hands the collected channels to their loops now.
void flushDeferred();

}  // namespace detail
}  // namespace hv
