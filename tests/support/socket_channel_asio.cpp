// make_socket_channel on the project's event layer.
#include "socket_channel.h"

namespace testsupport {

std::shared_ptr<hv::SocketChannel> make_socket_channel(const hv::EventLoopPtr& loop, int fd,
                                                       uint32_t id) {
    return std::make_shared<hv::SocketChannel>(loop.get(), fd, id);
}

}  // namespace testsupport
