#pragma once
// A socket channel of the event library the tests are built on, over one
// connected stream socket, served by `loop` (running or not yet started).
//
// `id` becomes the channel's id where the library lets its caller choose it
// (the project's layer); libhv numbers its channels itself, in the order they
// are made, so there the id is the library's own. Tests that need chosen ids
// run on the project's layer only (label asio_layer).
//
// Thread rules: any thread; the channel owns `fd` from then on.

#include <cstdint>
#include <memory>

#include "hv/Channel.h"
#include "hv/EventLoop.h"

namespace testsupport {

std::shared_ptr<hv::SocketChannel> make_socket_channel(const hv::EventLoopPtr& loop, int fd,
                                                       uint32_t id);

}  // namespace testsupport
