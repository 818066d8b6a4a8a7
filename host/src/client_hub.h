#pragma once
// client_hub: the host's side of every client connection, whatever carries
// it (UNIX socket, loopback TCP, WebSocket).
//
// Each connection gets a client_conn: its plug-in channel, its session
// (session.h) and a serial queue on the worker pool, so its requests are
// answered one at a time and in order while other connections go on. A
// request is parsed, admitted by the session rules, handed to the plug-in's
// execute on a worker thread, and the reply is written to the channel as
// JSON text followed by the client delimiter 05 07 07 05.
//
// When a connection closes the hub removes its channel from the plug-in's
// registry, also when a subscription of that connection was still being
// executed at that moment, and logs its session out at the management
// service on a worker thread (also a session that a new login on the same
// connection replaced). drain() waits, bounded, for those logouts.
//
// Logins are throttled by peer and by user name, and paced all together
// (login_throttle.h); a throttled login holds its connection's queue on the
// delay line, not a worker thread. Every login, failed login, logout and
// session end is one log line naming the user, the transport and the peer
// (WARN for failed, refused and throttled logins).
//
// client_hub.cpp keeps the connection table; client_requests.cpp takes a
// request from its turn in the queue to its reply, and ends sessions;
// client_logins.cpp takes a login through the throttle.
//
// Thread rules: open(), request(), reject(), closed(), stop() any thread
// except inside a registry walk of the plug-in; the counters any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_stream.h"
#include "delay_line.h"
#include "hv/Channel.h"
#include "iplugin.h"
#include "login_throttle.h"
#include "metrics.h"
#include "pace_line.h"
#include "portal.h"
#include "session.h"
#include "thread_annotations.h"
#include "transport.h"
#include "worker_pool.h"

namespace webconfigd {

class login_attempt;
class session_journal;

struct client_conn {
    std::shared_ptr<hv::SocketChannel> channel;
    webconfigd::transport kind = webconfigd::transport::unix_socket;
    std::shared_ptr<serial_queue> queue;

    // Who is on the other end, for the log ("uid 1000 pid 42",
    // "127.0.0.1:5123"), and the key its failed logins count against: the
    // uid of a UNIX client; none ("") for loopback TCP and WebSocket
    // clients, which one address cannot tell apart.
    std::string peer;
    std::string throttle_key;

    cp::mutex mutex;
    webconfigd::session session GUARDED_BY(mutex);  // used by one request at a time
    bool closed GUARDED_BY(mutex) = false;
    bool executing GUARDED_BY(mutex) = false;     // a request is with the plug-in
    bool login_failed GUARDED_BY(mutex) = false;  // its later logins are paced as repeated
    bool overflowed GUARDED_BY(mutex) = false;    // its queue was full: being closed
};

class client_hub {
  public:
    struct options {
        size_t max_pending = 256;  // requests waiting per connection
        login_throttle::options throttle;
        // Where sessions are listed while they live (session_journal.h); may be null.
        session_journal* journal = nullptr;
    };

    client_hub(iplugin& plugin, worker_pool& pool, host_metrics& metrics, options opts);
    client_hub(const client_hub&) = delete;
    client_hub& operator=(const client_hub&) = delete;

    std::shared_ptr<client_conn> open(const std::shared_ptr<hv::SocketChannel>& channel,
                                      transport kind);

    // One request text (without its delimiter). Queued behind the
    // connection's earlier requests; a connection whose queue is full is
    // closed.
    void request(const std::shared_ptr<client_conn>& conn, std::string text);

    // Answers with the common error reply right away (outside the queue),
    // for input that never becomes a request (e.g. over the size limit).
    void reject(const std::shared_ptr<client_conn>& conn, const std::string& message);

    // The connection sent a request over client_stream::kMaxRequestSize: answers it with
    // the error reply; the caller closes the connection.
    void oversize(const std::shared_ptr<client_conn>& conn);

    // The connection has closed: drop its waiting requests and take its
    // channel out of the plug-in's registry.
    void closed(const std::shared_ptr<client_conn>& conn);

    // From now on requests are dropped unanswered.
    void stop() { stopping_.store(true); }
    // After stop() and once the listeners are closed: drops the throttled
    // logins and waits up to `timeout` for the logouts of closed
    // connections. False when some were still running.
    bool drain(std::chrono::milliseconds timeout);

    size_t connected() const { return connected_.load(std::memory_order_relaxed); }

    // Every connection that is open now. Any thread.
    std::vector<std::shared_ptr<client_conn>> open_conns();

    // The reply as the client receives it: compact JSON and the delimiter.
    static std::string frame(const nlohmann::json& reply);

  private:
    void handle(const std::shared_ptr<client_conn>& conn, const std::string& text);
    // What a connection's session was, before or after a request.
    struct session_state {
        int sid = 0;
        std::string user;
        bool authenticated = false;
        static session_state of(const session& s) { return {s.sid(), s.user(), s.authenticated()}; }
    };
    // What became of one executed request.
    struct executed {
        nlohmann::json reply;   // never null: the common error reply instead
        bool answered = false;  // the plug-in's answer was not null
        settlement settled;
        session_state before, after;
        bool closed = false;  // the connection closed meanwhile
    };
    // Hands the admitted request to the plug-in and writes its reply:
    // call_plugin, the session settled, audit_session, the reply.
    void execute(const std::shared_ptr<client_conn>& conn, nlohmann::json& request,
                 const admission& a, const std::shared_ptr<login_attempt>& attempt);
    // The plug-in's reply in r.reply and r.answered, counted in the
    // management call metrics unless it is a subscription.
    void call_plugin(const std::shared_ptr<client_conn>& conn, nlohmann::json& request,
                     request_kind kind, executed& r);
    // A login's throttle verdict, log line and journal entry, the end of a
    // session that a new login replaced; a logout's counter, journal entry
    // and log line. A login's reply may gain the next wait.
    void audit_session(const std::shared_ptr<client_conn>& conn, request_kind kind, executed& r,
                       const std::shared_ptr<login_attempt>& attempt);
    // client_logins.cpp: a login through the throttle to execute().
    void login(const std::shared_ptr<client_conn>& conn, nlohmann::json request,
               const admission& a);
    void proceed_login(const std::shared_ptr<client_conn>& conn, nlohmann::json request,
                       const admission& a, const std::shared_ptr<login_attempt>& attempt,
                       std::chrono::milliseconds wait);
    // Holds the connection's requests until the attempt's pace token comes,
    // then goes on with proceed_login.
    void wait_for_pace(const std::shared_ptr<client_conn>& conn, nlohmann::json request,
                       const admission& a, const std::shared_ptr<login_attempt>& attempt);
    void refuse_throttled(const std::shared_ptr<client_conn>& conn, const admission& a,
                          const login_attempt& attempt);
    // The answer of a checked login: the throttle told, the reply told the
    // next wait, the log line.
    void finish_login(const std::shared_ptr<client_conn>& conn, login_attempt* attempt,
                      nlohmann::json& reply, bool answered, bool opened, const std::string& user);
    // Logs `sid` out at the management service on a worker thread.
    void end_session(const std::shared_ptr<client_conn>& conn, int sid, const std::string& user,
                     const char* why);
    void write_reply(const std::shared_ptr<client_conn>& conn, const nlohmann::json& reply);

    iplugin& plugin_;
    worker_pool& pool_;
    host_metrics& metrics_;
    const options opts_;
    portal::tcp_server server_tag_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connected_{0};
    login_throttle throttle_;
    pace_line pace_{throttle_, delays_};  // uses delays_ only while it runs
    cp::mutex ending_mutex_;
    std::condition_variable ending_done_;
    size_t ending_ GUARDED_BY(ending_mutex_) = 0;  // logouts posted, not yet done
    delay_line delays_;  // last: stopped first, while the rest still stands
    cp::mutex conns_mutex_;
    // Every open connection.
    std::unordered_map<client_conn*, std::weak_ptr<client_conn>> conns_ GUARDED_BY(conns_mutex_);
};

}  // namespace webconfigd
