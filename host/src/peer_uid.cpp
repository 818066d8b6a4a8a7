#include "peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "unix_socket.h"

namespace webconfigd {

namespace {
void put_address(const boost::asio::ip::address& a, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}
}  // namespace

std::optional<uid_t> tcp_peer_uid(const boost::asio::ip::tcp::endpoint& peer,
                                  const boost::asio::ip::tcp::endpoint& local) {
    if (peer.address().is_v4() != local.address().is_v4()) return std::nullopt;
    cp::unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The client's socket: its own end is `peer`, its far end `local`.
    msg.req.id.idiag_sport = htons(peer.port());
    msg.req.id.idiag_dport = htons(local.port());
    put_address(peer.address(), msg.req.id.idiag_src);
    put_address(local.address(), msg.req.id.idiag_dst);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof msg))
        return std::nullopt;
    alignas(nlmsghdr) char buf[1024];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(d->idiag_uid);
}

std::string http_peer_key(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec1, ec2;
    const auto peer = socket.remote_endpoint(ec1);
    const auto local = socket.local_endpoint(ec2);
    if (ec1 || ec2) return "unknown peer";
    if (const auto uid = tcp_peer_uid(peer, local)) return "uid " + std::to_string(*uid);
    return peer.address().to_string();
}

}  // namespace webconfigd
