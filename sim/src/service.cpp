// The management service's methods. One file over 400 lines: every method
// works on the same state under the one mutex of service.h, and its
// argument checks read best beside it.

#include "mgrapi_sim/service.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <functional>
#include <iterator>
#include <random>

#include "mgrapi_sim/users.h"

namespace mgrsim {

using nlohmann::json;

namespace {

// Command numbers passed to the sink's cfgmgr. The timer's automatic undo sends the same number as
// an explicit rollback, so a receiver cannot tell the two apart by it.
constexpr int kCmdApplied = 4852;
constexpr int kCmdRestore = 4858;
constexpr int kCmdRollback = 4859;
constexpr int kCmdConfirm = 4860;

constexpr int64_t kMaxConfirmTimeoutS = 3600;
constexpr int64_t kMaxReloadDelayS = 7 * 24 * 3600;
constexpr int64_t kMaxSleepMs = 60000;

json ok(json data = json::object()) {
    return json{{"data", std::move(data)}};
}

json bad_args(const std::string& message) {
    return error_answer(kErrBadArgs, message);
}

// Reads an optional integer member; an error answer when present but not an
// integer in [lo, hi].
std::optional<json> read_int(const json& args, const char* key, int64_t lo, int64_t hi,
                             std::optional<int64_t>& out) {
    // In this reader and the two below, nullopt means no error. An absent key also leaves out
    // unset, so the caller decides whether the argument is required.
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (!it->is_number_integer())
        return bad_args(std::string("args.") + key + " must be an integer");
    int64_t v = 0;
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        // 9223372036854775808 (2^63) would turn negative in a plain cast and be reported or
        // accepted by its wrong sign. Clamped to INT64_MAX, it fails the upper bound like other
        // numbers that are too large.
        v = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    } else {
        v = it->get<int64_t>();
    }
    if (v < lo || v > hi)
        return bad_args(std::string("args.") + key + " must be between " + std::to_string(lo) +
                        " and " + std::to_string(hi));
    out = v;
    return std::nullopt;
}

std::optional<json> read_string(const json& args, const char* key,
                                std::optional<std::string>& out) {
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (!it->is_string()) return bad_args(std::string("args.") + key + " must be a string");
    out = it->get<std::string>();
    return std::nullopt;
}

// With allow_root, an absent path selects the whole tree, which is what get_value wants. set_value
// passes false, so both an absent path and "", the JSON pointer for the root, are refused.
std::optional<json> read_pointer(const json& args, bool allow_root, json::json_pointer& out) {
    std::optional<std::string> path;
    if (auto e = read_string(args, "path", path)) return e;
    if (!path) {
        if (allow_root) {
            out = json::json_pointer();
            return std::nullopt;
        }
        return bad_args("args.path is missing (a JSON pointer such as \"/system/hostname\")");
    }
    if (path->empty() && !allow_root)
        return bad_args("args.path must name a value below the root, e.g. \"/system/hostname\"");
    try {
        // A non-empty pointer must start with a slash: "system/hostname" makes the constructor
        // throw, and the caller gets a bad-arguments answer.
        out = json::json_pointer(*path);
    } catch (const json::exception& e) {
        return bad_args("args.path '" + *path + "' is not a JSON pointer: " + e.what());
    }
    return std::nullopt;
}

// The range starts at 1, so 0 and negative numbers are never issued as a session id. The generator
// is shared by all callers and changes with each draw, hence its own mutex.
int32_t random_sid() {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    std::uniform_int_distribution<int32_t> dist(1, INT32_MAX);
    return dist(gen);
}

}  // namespace

json error_answer(int code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
}

json service::default_configuration() {
    return json{
        {"system", {{"hostname", "device"}, {"timezone", "UTC"}, {"contact", ""}}},
        {"network",
         {{"interfaces",
           {{"eth0", {{"enabled", true}, {"dhcp", true}}},
            {"eth1", {{"enabled", false}, {"dhcp", false}, {"address", "192.168.1.1/24"}}}}}}},
        {"wireless", {{"country", "US"}, {"ssids", json::array()}}},
    };
}

service::service(std::string users_file, event_sink& sink, service_limits limits)
    : users_file_(std::move(users_file)),
      sink_(sink),
      limits_(limits),
      running_(default_configuration()),
      candidate_(default_configuration()) {
    timer_ = std::thread([this] { timer_main(); });
}

service::~service() {
    // timer_main returns only after it sees stopping_, so joining without this call would hang.
    shutdown();
    if (timer_.joinable()) timer_.join();
}

void service::shutdown() {
    {
        cp::lock_guard lock(mutex_);
        stopping_ = true;
    }
    timer_cv_.notify_all();
    sleep_cv_.notify_all();
}

void service::interruptible_sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    const auto until = std::chrono::steady_clock::now() + d;
    cp::unique_lock lock(mutex_);
    while (!stopping_) {
        if (sleep_cv_.wait_until(lock.native(), until) == std::cv_status::timeout) return;
    }
}

void service::set_answer_delay(std::chrono::milliseconds delay) {
    cp::lock_guard lock(mutex_);
    answer_delay_ = delay;
}

json service::running() const {
    cp::lock_guard lock(mutex_);
    return running_;
}

json service::candidate() const {
    cp::lock_guard lock(mutex_);
    return candidate_;
}

size_t service::session_count() const {
    cp::lock_guard lock(mutex_);
    return sessions_.size();
}

void service::end_session(std::map<int32_t, session>::iterator it) {
    if (lock_ && lock_->sid == it->first) lock_.reset();
    const auto per_user = sessions_per_user_.find(it->second.user);
    if (per_user != sessions_per_user_.end() && --per_user->second == 0)
        sessions_per_user_.erase(per_user);
    sessions_.erase(it);
}

void service::expire_idle(bool force) {
    if (limits_.session_ttl.count() <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now < next_expiry_check_) return;
    next_expiry_check_ = now + std::min<std::chrono::steady_clock::duration>(
                                   limits_.session_ttl, std::chrono::seconds(1));
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto next = std::next(it);
        if (now - it->second.last_used > limits_.session_ttl) end_session(it);
        it = next;
    }
}

json service::handle(const json& request) {
    try {
        if (!request.is_object())
            return error_answer(kErrInvalidRequest, "the request is not a JSON object");
        const auto m = request.find("method");
        if (m == request.end())
            return error_answer(kErrInvalidRequest, "the request has no \"method\" member");
        if (!m->is_string())
            return error_answer(kErrInvalidRequest, "the request's \"method\" is not a string");
        json args = json::object();
        const auto a = request.find("args");
        if (a != request.end() && !a->is_null()) {
            if (!a->is_object()) return bad_args("\"args\" must be an object");
            args = *a;
        }
        std::chrono::milliseconds delay{0};
        {
            cp::lock_guard lock(mutex_);
            delay = answer_delay_;
        }
        interruptible_sleep(delay);
        return dispatch(m->get<std::string>(), args);
    } catch (const std::exception& e) {
        return error_answer(kErrInternal, std::string("internal error: ") + e.what());
    } catch (...) {
        return error_answer(kErrInternal, "internal error");
    }
}

json service::dispatch(const std::string& method, const json& args) {
    using plain = json (service::*)(const json&);
    using in_session = json (service::*)(const json&, const caller&);
    // Each method with what its caller must hold first: nothing, a
    // logged-in session (args.user), or that and the edit lock.
    struct route {
        plain any = nullptr;
        in_session logged_in = nullptr;
        bool edit_lock = false;
    };
    static const std::map<std::string, route> table = {
        {"session.login", {&service::login, nullptr, false}},
        {"session.logout", {nullptr, &service::logout, false}},
        {"configuration.edit_mode.enter", {nullptr, &service::edit_enter, false}},
        {"configuration.edit_mode.leave", {nullptr, &service::edit_leave, false}},
        {"configuration.get", {nullptr, &service::get_value, false}},
        {"configuration.set", {nullptr, &service::set_value, true}},
        {"configuration.commit", {nullptr, &service::commit, true}},
        {"configuration.confirm", {nullptr, &service::confirm, false}},
        {"configuration.rollback", {nullptr, &service::rollback, true}},
        {"configuration.restore", {nullptr, &service::restore, true}},
        {"system.reload", {nullptr, &service::reload, false}},
        {"debug.sleep", {&service::debug_sleep, nullptr, false}},
    };
    {
        cp::lock_guard lock(mutex_);
        expire_idle(false);
    }
    if (method.compare(0, 6, "debug.") == 0 && !limits_.debug_methods)
        return error_answer(kErrUnknownMethod,
                            "method '" + method +
                                "' is not served: the debug methods are off (start mgrapi-sim "
                                "with --debug-methods to use them)");
    if (method == "configuration.is_changed") {
        cp::lock_guard lock(mutex_);
        return ok({{"is_changed", candidate_ != running_}});
    }
    if (method == "configuration.edit_mode.is_available") {
        cp::lock_guard lock(mutex_);
        return ok({{"is_edit_mode_available", !lock_.has_value()},
                   {"locked_by", lock_ ? json(lock_->user) : json(nullptr)}});
    }
    if (method == "debug.echo") return ok(args);
    if (method == "debug.set_delay") {
        std::optional<int64_t> ms;
        if (auto e = read_int(args, "ms", 0, kMaxSleepMs, ms)) return *e;
        if (!ms) return bad_args("args.ms is missing (milliseconds before every answer)");
        set_answer_delay(std::chrono::milliseconds(*ms));
        return ok({{"delay_ms", *ms}});
    }
    const auto it = table.find(method);
    if (it == table.end())
        return error_answer(kErrUnknownMethod, "unknown method '" + method + "'");
    const route& r = it->second;
    if (r.any) return (this->*r.any)(args);
    cp::lock_guard lock(mutex_);
    caller who;
    if (auto e = check_user(args, who.sid, who.user)) return *e;
    if (r.edit_lock) {
        if (auto e = check_lock(who.sid)) return *e;
    }
    return (this->*r.logged_in)(args, who);
}

std::optional<json> service::check_user(const json& args, int32_t& sid, std::string& user) {
    const auto u = args.find("user");
    if (u == args.end() || !u->is_object())
        return error_answer(kErrUnauthorized,
                            "args.user is missing: this method needs a logged-in session "
                            "(args.user.sid from session.login)");
    const auto s = u->find("sid");
    if (s == u->end() || !s->is_number_integer())
        return error_answer(kErrUnauthorized, "args.user.sid is missing or not an integer");
    const bool in_range = s->is_number_unsigned()
                              ? s->get<uint64_t>() <= INT32_MAX
                              : (s->get<int64_t>() >= INT32_MIN && s->get<int64_t>() <= INT32_MAX);
    const auto found =
        in_range ? sessions_.find(static_cast<int32_t>(s->get<int64_t>())) : sessions_.end();
    if (found == sessions_.end())
        return error_answer(kErrUnauthorized,
                            "args.user.sid is not a logged-in session; log in with session.login");
    const auto n = u->find("name");
    if (n != u->end() && !n->is_null() &&
        (!n->is_string() || n->get<std::string>() != found->second.user))
        return error_answer(kErrUnauthorized, "args.user.name does not match the session's user");
    found->second.last_used = std::chrono::steady_clock::now();
    sid = found->first;
    user = found->second.user;
    return std::nullopt;
}

// Call with mutex_ held, after check_user. A lock held by another session gives a conflict, which
// take_over can resolve; no lock at all gives forbidden, because the caller has to enter edit mode
// first.
std::optional<json> service::check_lock(int32_t sid) {
    if (lock_ && lock_->sid == sid) return std::nullopt;
    if (lock_)
        return error_answer(kErrConflict, "edit mode is locked by user '" + lock_->user +
                                              "'; enter edit mode with \"take_over\": true "
                                              "to take it over");
    return error_answer(kErrForbidden,
                        "this session is not in edit mode; call configuration.edit_mode.enter "
                        "first");
}

json service::login(const json& args) {
    std::optional<std::string> name;
    std::optional<std::string> password;
    if (auto e = read_string(args, "username", name)) return *e;
    if (auto e = read_string(args, "password", password)) return *e;
    if (!name) return bad_args("args.username is missing");
    if (!password) return bad_args("args.password is missing");
    // The users file is read without the state lock: hashing is slow.
    const users_result r = check_password(users_file_, *name, *password);
    if (!r.ok) {
        if (r.file_error) return error_answer(kErrInternal, "login is not possible: " + r.error);
        return error_answer(kErrUnauthorized, r.error);
    }
    cp::lock_guard lock(mutex_);
    if (sessions_.size() >= limits_.max_sessions) expire_idle(true);
    if (sessions_.size() >= limits_.max_sessions)
        return error_answer(kErrConflict, "too many sessions: all " +
                                              std::to_string(limits_.max_sessions) +
                                              " allowed are open (--max-sessions); log out "
                                              "unused sessions first");
    size_t& of_user = sessions_per_user_[*name];
    if (of_user >= limits_.max_sessions_per_user) {
        if (of_user == 0) sessions_per_user_.erase(*name);
        return error_answer(kErrConflict, "too many sessions for user '" + *name + "': all " +
                                              std::to_string(limits_.max_sessions_per_user) +
                                              " allowed per user are open "
                                              "(--max-sessions-per-user); log out unused "
                                              "sessions of this user first");
    }
    int32_t sid = 0;
    do {
        sid = random_sid();
    } while (sessions_.count(sid) != 0);
    sessions_.emplace(sid, session{*name, std::chrono::steady_clock::now()});
    ++of_user;
    return ok({{"sid", sid}, {"user", *name}});
}

json service::logout(const json& /*args*/, const caller& who) {
    end_session(sessions_.find(who.sid));
    return ok();
}

json service::edit_enter(const json& args, const caller& who) {
    bool take_over = false;
    const auto t = args.find("take_over");
    if (t != args.end()) {
        if (!t->is_boolean()) return bad_args("args.take_over must be true or false");
        take_over = t->get<bool>();
    }
    if (lock_ && lock_->sid != who.sid) {
        if (!take_over)
            return error_answer(kErrConflict, "edit mode is locked by user '" + lock_->user +
                                                  "'; pass \"take_over\": true to take it over");
        sink_.notice(
            json{{"info", json::array({{{"data", {{"message", "your edit lock was taken over"}}},
                                        {"key", "edit-mode"}}})},
                 {"name", "EDIT_LOCK_TAKEN_OVER"},
                 {"sid", lock_->sid},
                 {"type", "MGR_API_NOTICE"}});
    }
    lock_ = lock_holder{who.sid, who.user};
    return ok({{"locked_by", who.user}});
}

json service::edit_leave(const json& /*args*/, const caller& who) {
    if (!lock_ || lock_->sid != who.sid)
        return error_answer(kErrConflict, "this session does not hold the edit lock");
    lock_.reset();
    return ok();
}

json service::get_value(const json& args, const caller& /*who*/) {
    json::json_pointer ptr;
    if (auto e = read_pointer(args, true, ptr)) return *e;
    std::optional<std::string> source;
    if (auto e = read_string(args, "source", source)) return *e;
    if (source && *source != "candidate" && *source != "running")
        return bad_args("args.source must be \"candidate\" or \"running\"");
    const bool from_running = source && *source == "running";
    const json& tree = from_running ? running_ : candidate_;
    const char* which = from_running ? "running" : "candidate";
    try {
        if (!tree.contains(ptr))
            return error_answer(kErrNotFound, "args.path '" + ptr.to_string() +
                                                  "' names no value in the " + which +
                                                  " configuration");
        return ok({{"path", ptr.to_string()}, {"source", which}, {"value", tree.at(ptr)}});
    } catch (const json::exception& e) {
        return error_answer(kErrNotFound, "args.path '" + ptr.to_string() + "': " + e.what());
    }
}

json service::set_value(const json& args, const caller& /*who*/) {
    json::json_pointer ptr;
    if (auto e = read_pointer(args, false, ptr)) return *e;
    const auto v = args.find("value");
    if (v == args.end()) return bad_args("args.value is missing");
    // Work on a copy: a failed set must leave no half-created nodes behind.
    json next = candidate_;
    try {
        const json::json_pointer parent = ptr.parent_pointer();
        if (next.contains(parent) && next.at(parent).is_array()) {
            const std::string& last = ptr.back();
            if (last != "-") {
                const size_t index = std::stoul(last);
                if (index > next.at(parent).size())
                    return bad_args("args.path '" + ptr.to_string() + "': index " + last +
                                    " is past the end of the array");
            }
        }
        next[ptr] = *v;
    } catch (const std::exception& e) {
        return bad_args("args.path '" + ptr.to_string() + "' cannot be set: " + e.what());
    }
    candidate_ = std::move(next);
    return ok({{"path", ptr.to_string()}, {"value", *v}});
}

json service::commit(const json& args, const caller& /*who*/) {
    std::optional<int64_t> timeout;
    if (auto e = read_int(args, "confirm_timeout", 1, kMaxConfirmTimeoutS, timeout)) return *e;
    if (confirm_backup_)
        return error_answer(kErrConflict,
                            "an earlier commit awaits confirmation; confirm it with "
                            "configuration.confirm or let it roll back");
    json backup = running_;
    running_ = candidate_;
    sink_.cfgmgr(kCmdApplied);
    if (timeout) {
        confirm_backup_ = std::move(backup);
        confirm_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(*timeout);
        timer_cv_.notify_all();
    }
    return ok({{"committed", true}, {"confirm_timeout", timeout ? json(*timeout) : json(nullptr)}});
}

json service::confirm(const json& /*args*/, const caller& /*who*/) {
    if (!confirm_backup_) return error_answer(kErrConflict, "no commit awaits confirmation");
    cancel_confirm();
    sink_.cfgmgr(kCmdConfirm);
    return ok({{"confirmed", true}});
}

json service::rollback(const json& /*args*/, const caller& /*who*/) {
    candidate_ = running_;
    sink_.cfgmgr(kCmdRollback);
    return ok();
}

json service::restore(const json& /*args*/, const caller& /*who*/) {
    cancel_confirm();
    running_ = default_configuration();
    candidate_ = running_;
    sink_.cfgmgr(kCmdRestore);
    return ok();
}

json service::reload(const json& args, const caller& /*who*/) {
    std::optional<int64_t> delay;
    if (auto e = read_int(args, "delay", 0, kMaxReloadDelayS, delay)) return *e;
    if (!delay) return bad_args("args.delay is missing (seconds until the reload)");
    const int64_t at = static_cast<int64_t>(std::time(nullptr)) + *delay;
    if (at > INT32_MAX)
        return error_answer(kErrInternal, "the reload moment does not fit the alarm record");
    sink_.reload_alarm(static_cast<int32_t>(at));
    return ok({{"time_before_reload", at}});
}

json service::debug_sleep(const json& args) {
    std::optional<int64_t> ms;
    if (auto e = read_int(args, "ms", 0, kMaxSleepMs, ms)) return *e;
    if (!ms) return bad_args("args.ms is missing (milliseconds to sleep)");
    // Runs without mutex_, so other connections are served in the meantime and shutdown can cut
    // the sleep short.
    interruptible_sleep(std::chrono::milliseconds(*ms));
    return ok({{"slept_ms", *ms}});
}

// The caller must hold mutex_. The timer is woken so that it stops waiting for a deadline that no
// longer counts.
void service::cancel_confirm() {
    confirm_backup_.reset();
    timer_cv_.notify_all();
}

void service::timer_main() {
    cp::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!confirm_backup_) {
            timer_cv_.wait(lock.native());
            continue;
        }
        if (std::chrono::steady_clock::now() < confirm_deadline_) {
            timer_cv_.wait_until(lock.native(), confirm_deadline_);
            continue;
        }
        // The commit was not confirmed in time: back to what ran before it.
        running_ = std::move(*confirm_backup_);
        confirm_backup_.reset();
        candidate_ = running_;
        sink_.cfgmgr(kCmdRollback);
    }
}

}  // namespace mgrsim
