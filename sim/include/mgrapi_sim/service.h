#pragma once
// The management service's state and methods, without any transport.
//
// A request is a JSON object {"method": "...", "args": {...}}; the answer is
// {"data": {...}} or {"error": {"code": N, "message": "..."}}. Methods that
// act for a user take "args"."user" = {"sid": N, "name": "..."}; the sid must
// belong to a logged-in session (and the name, when given, to its user).
// The methods are listed in dispatch() (service.cpp) and in the README.
//
// Thread rules: any thread; handle() may run on many threads at once (the
// state is guarded by one mutex, which is never held while a request
// sleeps). The event sink is called with that mutex held, so it must not
// call back into the service.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "thread_annotations.h"

namespace mgrsim {

// Error codes of the answers.
enum error_code : int {
    kErrParse = -32700,           // the request is not JSON
    kErrInvalidRequest = -32600,  // not an object, or no string "method"
    kErrUnknownMethod = -32601,
    kErrBadArgs = -32602,
    kErrUnauthorized = 401,  // no valid session, or login refused
    kErrForbidden = 403,     // the session does not hold the edit lock
    kErrNotFound = 404,      // no value at the path
    kErrConflict = 409,      // locked by another session; confirm pending or missing
    kErrInternal = 500,      // e.g. the users file cannot be read
};

nlohmann::json error_answer(int code, const std::string& message);

// How many sessions the service keeps, for how long, and whether it serves
// the debug.* methods (debug.echo, debug.sleep, debug.set_delay), which let
// any caller slow down or probe the service and are for tests only.
struct service_limits {
    size_t max_sessions = 1024;         // in all
    size_t max_sessions_per_user = 64;  // per user name
    // A session unused for this long is ended (its edit lock released);
    // zero: sessions never expire.
    std::chrono::seconds session_ttl{30 * 60};
    bool debug_methods = false;
};

// Where the service's notifications go.
class event_sink {
  public:
    virtual ~event_sink() = default;
    // A configuration-manager notification on the IPC bus (4852, 4858, 4859, 4860).
    virtual void cfgmgr(int command) = 0;
    // The reload alarm on the IPC bus; `reload_at` in seconds since the epoch.
    virtual void reload_alarm(int32_t reload_at) = 0;
    // A message on the mgr-api event socket; `message` carries its "sid".
    virtual void notice(const nlohmann::json& message) = 0;
};

class service {
  public:
    // `users_file`: where session.login looks users up (read at each login).
    service(std::string users_file, event_sink& sink, service_limits limits = {});
    ~service();
    service(const service&) = delete;
    service& operator=(const service&) = delete;

    // Answers one request. Never throws.
    nlohmann::json handle(const nlohmann::json& request) EXCLUDES(mutex_);

    // Wakes every sleeping request (they answer at once) and stops the
    // confirm timer. Later requests are still answered, without delays.
    void shutdown() EXCLUDES(mutex_);

    // The factory configuration (what configuration.restore goes back to).
    static nlohmann::json default_configuration();

    // Test hooks.
    void set_answer_delay(std::chrono::milliseconds delay) EXCLUDES(mutex_);  // before every answer
    nlohmann::json running() const EXCLUDES(mutex_);
    nlohmann::json candidate() const EXCLUDES(mutex_);
    size_t session_count() const EXCLUDES(mutex_);

  private:
    struct session {
        std::string user;
        std::chrono::steady_clock::time_point last_used;
    };
    struct lock_holder {
        int32_t sid;
        std::string user;
    };

    // The logged-in session a request comes from (see check_user).
    struct caller {
        int32_t sid = 0;
        std::string user;
    };

    // Runs one method: the session check (and the edit lock check) that the
    // method needs is made here, under mutex_, before its handler runs.
    nlohmann::json dispatch(const std::string& method, const nlohmann::json& args) EXCLUDES(mutex_);
    // The caller's session from args.user, or an error answer.
    std::optional<nlohmann::json> check_user(const nlohmann::json& args, int32_t& sid,
                                             std::string& user) REQUIRES(mutex_);
    // An error answer unless session `sid` holds the edit lock.
    std::optional<nlohmann::json> check_lock(int32_t sid) REQUIRES(mutex_);

    // Methods without a session; they take mutex_ themselves.
    nlohmann::json login(const nlohmann::json& args) EXCLUDES(mutex_);
    nlohmann::json debug_sleep(const nlohmann::json& args) EXCLUDES(mutex_);
    // Methods of a logged-in session, called by dispatch.
    nlohmann::json logout(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json edit_enter(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json edit_leave(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json get_value(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json confirm(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json reload(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    // ... that also holds the edit lock.
    nlohmann::json set_value(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json commit(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json rollback(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);
    nlohmann::json restore(const nlohmann::json& args, const caller& who) REQUIRES(mutex_);

    void timer_main() EXCLUDES(mutex_);
    // Sleeps up to `d` unless shutdown() comes first.
    void interruptible_sleep(std::chrono::milliseconds d) EXCLUDES(mutex_);
    void cancel_confirm() REQUIRES(mutex_);
    // Ends the sessions unused for longer than the session TTL (at most
    // once a second, or at once when `force`).
    void expire_idle(bool force) REQUIRES(mutex_);
    void end_session(std::map<int32_t, session>::iterator it) REQUIRES(mutex_);

    const std::string users_file_;
    event_sink& sink_;
    const service_limits limits_;

    mutable cp::mutex mutex_;
    std::condition_variable timer_cv_;
    std::condition_variable sleep_cv_;
    nlohmann::json running_ GUARDED_BY(mutex_);
    nlohmann::json candidate_ GUARDED_BY(mutex_);
    std::map<int32_t, session> sessions_ GUARDED_BY(mutex_);
    std::map<std::string, size_t> sessions_per_user_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point next_expiry_check_ GUARDED_BY(mutex_){};
    std::optional<lock_holder> lock_ GUARDED_BY(mutex_);
    // A commit awaiting confirmation: the configuration to go back to, and when.
    std::optional<nlohmann::json> confirm_backup_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point confirm_deadline_ GUARDED_BY(mutex_){};
    std::chrono::milliseconds answer_delay_ GUARDED_BY(mutex_){0};
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread timer_;
};

}  // namespace mgrsim
