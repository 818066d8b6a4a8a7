// make_socket_channel on libhv: the socket's I/O object is made on the
// loop's thread (the loop's table of them belongs to that thread), or here
// while the loop has not started. libhv numbers its channels itself (and a
// channel whose id differs from its I/O object's counts as closed), so the
// test's id is not used.
#include <future>

#include "socket_channel.h"

namespace testsupport {

std::shared_ptr<hv::SocketChannel> make_socket_channel(const hv::EventLoopPtr& loop, int fd,
                                                       uint32_t /*id*/) {
    if (!loop->isRunning()) return std::make_shared<hv::SocketChannel>(hio_get(loop->loop(), fd));
    std::promise<std::shared_ptr<hv::SocketChannel>> made;
    loop->runInLoop(
        [&] { made.set_value(std::make_shared<hv::SocketChannel>(hio_get(loop->loop(), fd))); });
    return made.get_future().get();
}

}  // namespace testsupport
