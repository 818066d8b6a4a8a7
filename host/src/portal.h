#pragma once
// portal::tcp_server: the host's client server as plug-ins see it. Plug-ins
// receive a pointer to it with every request and treat it as opaque.

namespace webconfigd {
class client_hub;
}

namespace portal {
class tcp_server {
  public:
    explicit tcp_server(webconfigd::client_hub* hub) : hub_(hub) {}
    webconfigd::client_hub* hub() const { return hub_; }

  private:
    webconfigd::client_hub* hub_;
};
}  // namespace portal
