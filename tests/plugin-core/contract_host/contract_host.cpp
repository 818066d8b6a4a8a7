// The host side of the contract, compiled apart from the plug-in.

#include "contract_host.h"

#include "host_iplugin.h"

#define CONTRACT_HOST_API __attribute__((visibility("default")))

namespace {
iplugin* as_host_interface(void* plugin) {
    return static_cast<iplugin*>(plugin);
}
size_t offset_in(const void* base, const void* field) {
    return static_cast<size_t>(static_cast<const char*>(field) - static_cast<const char*>(base));
}
}  // namespace

extern "C" {

CONTRACT_HOST_API void contract_host_add_channel(void* plugin,
                                                 const std::shared_ptr<hv::SocketChannel>& ch) {
    as_host_interface(plugin)->add_channel(ch);
}

CONTRACT_HOST_API void contract_host_remove_channel(void* plugin,
                                                    const std::shared_ptr<hv::SocketChannel>& ch) {
    as_host_interface(plugin)->remove_channel(ch);
}

CONTRACT_HOST_API contract_host_layout contract_host_layout_of(void* plugin) {
    iplugin* p = as_host_interface(plugin);
    return contract_host_layout{offset_in(p, &p->event_loop), offset_in(p, &p->channels),
                                offset_in(p, &p->channels_mutex), sizeof(iplugin)};
}
}
