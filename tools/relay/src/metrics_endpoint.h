#pragma once
// A minimal HTTP endpoint for the relay's figures: GET /metrics answers
// with the text that `render` gives, anything else with 404. One request
// per connection; a client that sends nothing within 2 s is dropped. The
// thread sleeps until a client comes or stop() is called.
//
// Thread rules: start() and stop() from one thread; `render` runs on the
// endpoint's own thread.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace relay {

class metrics_endpoint {
  public:
    using render_fn = std::function<std::string()>;
    explicit metrics_endpoint(render_fn render) : render_(std::move(render)) {}
    ~metrics_endpoint();
    metrics_endpoint(const metrics_endpoint&) = delete;
    metrics_endpoint& operator=(const metrics_endpoint&) = delete;

    // Listens on host:port (port 0: any free port); "" or what failed.
    std::string start(const std::string& host, int port);
    // The port listened on.
    int port() const { return port_; }
    void stop();

  private:
    void run();
    void serve(int fd);

    render_fn render_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd: readable once stop() was called
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace relay
