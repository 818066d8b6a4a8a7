#include "daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "client_hub.h"
#include "device_paths.h"
#include "health.h"
#include "iplugin.h"
#include "log.h"
#include "metrics.h"
#include "mgr_api2.h"
#include "plugin_environment.h"
#include "plugin_library.h"
#include "session_journal.h"
#include "socket_listener.h"
#include "socket_mode.h"
#include "worker_pool.h"

namespace webconfigd {

daemon::daemon(daemon_options opts) : opts_(std::move(opts)) {}

// Stopping here makes sure that the plug-in is destroyed while library_ still exists; members are
// released only after this body.
daemon::~daemon() {
    stop();
}

int daemon::tcp_port() const {
    return tcp_listener_ ? tcp_listener_->port() : -1;
}

bool daemon::start(std::string& error) {
    // Nothing this process or its plug-in binds is reachable by more than
    // the socket mode allows, whatever umask the daemon was started with.
    ::umask(socket_mode::umask_for(opts_.socket_mode));
    socket_group_ = static_cast<gid_t>(-1);
    if (!opts_.socket_group.empty() &&
        !socket_mode::resolve_group(opts_.socket_group, socket_group_, error)) {
        error = "--socket-group: " + error;
        return false;
    }
    // The plug-in reads its options from the environment when it starts.
    if (opts_.max_publishers > 0 &&
        ::setenv(plugin_environment::kMaxPublishers, std::to_string(opts_.max_publishers).c_str(),
                 1) != 0) {
        error = std::string("cannot set ") + plugin_environment::kMaxPublishers + ": " +
                std::strerror(errno);
        return false;
    }
    library_ = plugin_library::open(opts_.plugin, error);
    if (!library_) return false;
    plugin_ = library_->create(error);
    if (!plugin_) return false;
    HOST_LOG_INFO("plug-in %s loaded", opts_.plugin.c_str());

    metrics_ = std::make_unique<host_metrics>();
    // The prober asks as the plug-in's own poller does, outside any client.
    iplugin* probed = plugin_;
    health_ = std::make_unique<health_monitor>(
        [probed](std::string& why) {
            nlohmann::json request = {{"method", "configuration.is_changed"},
                                      {"args", nlohmann::json::object()}};
            nlohmann::json answer;
            try {
                answer = probed->execute(nullptr, nullptr, request);
            } catch (const std::exception& e) {
                why = std::string("the plug-in failed: ") + e.what();
                return false;
            }
            if (answer.is_object()) return true;
            why = "no answer (is the management service running?)";
            return false;
        },
        health_monitor::options{});
    pool_ = std::make_unique<worker_pool>(static_cast<size_t>(opts_.workers));
    client_hub::options hub_opts;
    hub_opts.max_pending = opts_.max_pending;
    if (!opts_.session_file.empty()) {
        journal_ = std::make_unique<session_journal>(opts_.session_file);
        hub_opts.journal = journal_.get();
    }
    hub_ = std::make_unique<client_hub>(*plugin_, *pool_, *metrics_, hub_opts);
    arm_output_ceiling();

    bool ok = true;
    if (!opts_.socket.empty()) {
        unix_listener_ =
            std::make_unique<socket_listener>(*hub_, transport::unix_socket, opts_.io_threads);
        ok = unix_listener_->listen_unix(opts_.socket, error);
    }
    if (ok && opts_.tcp_port >= 0) {
        tcp_listener_ = std::make_unique<socket_listener>(*hub_, transport::tcp, opts_.io_threads);
        ok = tcp_listener_->listen_tcp(opts_.tcp_port, error);
    }
    if (ok && opts_.http) ok = listen_web(error);
    if (ok && !opts_.www.empty() && !std::filesystem::is_directory(opts_.www)) {
        error = "--www " + opts_.www + " is not a folder";
        ok = false;
    }
    if (ok && unix_listener_)
        ok = socket_mode::apply(opts_.socket, opts_.socket_mode, socket_group_, error);
    if (!ok) {
        stop();
        return false;
    }

    loop_thread_ = std::make_unique<hv::EventLoopThread>();
    const auto loop = loop_thread_->loop();
    if (!plugin_->init(loop)) {
        error = "init() of plug-in " + opts_.plugin + " failed";
        initialised_ = true;
        stop();
        return false;
    }
    initialised_ = true;
    // The plug-in's publisher sockets, where it bound them.
    for (const char* device_path :
         {devpaths::kAlarmSocket, devpaths::kMaepSocket, devpaths::kMgrApiWsSocket}) {
        const std::string path = devpaths::resolve(device_path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        std::string why;
        if (!socket_mode::apply(path, opts_.socket_mode, socket_group_, why))
            HOST_LOG_ERROR("%s", why.c_str());
    }
    iplugin* p = plugin_;
    loop_thread_->start(true);
    // The daemon is ready once the plug-in's start callback has run on the
    // loop: a stop that came sooner would drop it from the loop's queue.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> loop_started = started->get_future();
    loop->runInLoop([p, started] {
        p->after_loop_start_clbck();
        started->set_value();
    });
    loop_started.wait();

    // Before any client can open a session of its own.
    end_left_sessions();
    if (unix_listener_) unix_listener_->start();
    if (tcp_listener_) tcp_listener_->start();
    serve_web();
    health_->set_plugin_loaded(true);
    health_->start();
    running_ = true;
    if (unix_listener_) HOST_LOG_INFO("serving clients on %s", opts_.socket.c_str());
    if (tcp_listener_) HOST_LOG_INFO("serving clients on 127.0.0.1:%d", tcp_port());
    write_ready_file();
    return true;
}

void daemon::end_left_sessions() {
    if (!journal_) return;
    std::vector<session_journal::entry> left;
    std::string error;
    if (!journal_->open(left, error)) {
        HOST_LOG_ERROR("%s; sessions of this run cannot be ended by the next one after a crash",
                       error.c_str());
        return;
    }
    if (left.empty()) return;
    // One call each, bounded by the management API timeout; when the
    // service does not answer, the rest are kept for the next start.
    std::vector<session_journal::entry> kept;
    size_t ended = 0;
    for (const auto& e : left) {
        if (!kept.empty()) {
            kept.push_back(e);
            continue;
        }
        nlohmann::json request = {{"method", "session.logout"},
                                  {"args", {{"user", {{"sid", e.sid}, {"name", e.user}}}}}};
        nlohmann::json answer;
        try {
            answer = plugin_->execute(nullptr, nullptr, request);
        } catch (const std::exception&) {
        }
        if (answer.is_null())
            kept.push_back(e);
        else
            ++ended;  // an error answer: the service no longer has it
    }
    journal_->keep(kept);
    HOST_LOG_WARN(
        "the previous webconfigd stopped without ending %zu sessions; %zu ended now (edit "
        "lock freed with them)%s",
        left.size(), ended,
        kept.empty() ? ""
                     : ", the rest kept for the next start: the management service did "
                       "not answer");
}

void daemon::stop() {
    if (health_) {
        health_->stop();
        health_->set_plugin_loaded(false);
    }
    disarm_output_ceiling();
    if (hub_) hub_->stop();
    if (unix_listener_) unix_listener_->stop();
    if (tcp_listener_) tcp_listener_->stop();
    stop_web();
    // The closed connections' sessions are logged out, each call bounded by
    // the management API timeout.
    if (hub_ && !hub_->drain(logout_wait()))
        HOST_LOG_ERROR("stopping before every closed connection's session was logged out");
    if (pool_) pool_->stop();
    if (loop_thread_) loop_thread_->stop(true);
    if (plugin_) {
        library_->destroy(plugin_);
        plugin_ = nullptr;
        HOST_LOG_INFO("plug-in unloaded");
    }
    if (running_ && !opts_.ready_file.empty()) ::unlink(opts_.ready_file.c_str());
    running_ = false;
}

// How long stop() waits for the logouts of the closed connections: the
// management API client's timeout (mgr_api2.h) and 1 s.
std::chrono::milliseconds daemon::logout_wait() {
    return std::chrono::milliseconds(mgrapi2::timeout_ms() + 1000);
}

void daemon::write_ready_file() const {
    if (opts_.ready_file.empty()) return;
    // The text goes to a neighbouring name first and is then renamed. Within one folder rename()
    // replaces the target in one step, so a reader never meets a half-written file.
    const std::string tmp = opts_.ready_file + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename. With TCP turned
        // off the file holds the line "tcp=-1".
        std::ofstream out(tmp, std::ios::trunc);
        out << "pid=" << ::getpid() << "\n";
        out << "http=" << http_port() << "\n";
        out << "tcp=" << tcp_port() << "\n";
        out << "socket=" << opts_.socket << "\n";
        // A failure is logged and the rename skipped; the daemon itself goes on running.
        if (!out) {
            HOST_LOG_ERROR("cannot write %s", tmp.c_str());
            return;
        }
    }
    std::rename(tmp.c_str(), opts_.ready_file.c_str());
}

}  // namespace webconfigd
