#pragma once
// A host library built from the contract alone (host_iplugin.h), with its
// own hidden copies of the inline registry operations. `plugin` is what the
// plug-in's load() returned.
//
// Thread rules: any thread outside a registry walk.

#include <cstddef>
#include <memory>

namespace hv {
class SocketChannel;
}

extern "C" {
void contract_host_add_channel(void* plugin, const std::shared_ptr<hv::SocketChannel>& channel);
void contract_host_remove_channel(void* plugin, const std::shared_ptr<hv::SocketChannel>& channel);
// Where the host finds the fields in `plugin`, as byte offsets from the
// interface: event_loop, channels, channels_mutex; and the size the host
// gives the interface.
struct contract_host_layout {
    size_t event_loop;
    size_t channels;
    size_t channels_mutex;
    size_t interface_size;
};
contract_host_layout contract_host_layout_of(void* plugin);
}
