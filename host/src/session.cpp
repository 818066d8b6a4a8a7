#include "session.h"

#include <limits>

#include "json_depth.h"

namespace webconfigd {

nlohmann::json session::error_reply(const std::string& message) {
    return nlohmann::json{{"error", {{"code", 1}, {"message", message}}}};
}

std::string session::parse_request(const std::string& text, nlohmann::json& request) {
    // The depth check has to come before the parse, so that over-deep text never becomes a JSON
    // value.
    if (!json_depth_within(text))
        return "request is not JSON: nested deeper than " + std::to_string(kMaxJsonDepth) +
               " levels";
    try {
        request = nlohmann::json::parse(text, nullptr, true, false);
        return {};
    } catch (const std::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (!what.empty() && what[0] == '[') {
            const auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        return "request is not JSON: " + what;
    }
}

void session::echo_id(const admission& a, nlohmann::json& reply) {
    if (!a.has_id) return;
    if (!reply.is_object()) reply = nlohmann::json{{"data", std::move(reply)}};
    reply["id"] = a.id;
}

admission session::admit(nlohmann::json& request) const {
    admission a;
    if (request.is_object()) {
        const auto id = request.find("id");
        if (id != request.end()) {
            a.has_id = true;
            a.id = std::move(*id);
            request.erase(id);
        }
    }
    const auto method = request.is_object() ? request.find("method") : request.end();
    if (!request.is_object() || method == request.end() || !method->is_string()) {
        a.kind = request_kind::malformed;
        a.forward = true;
        return a;
    }
    const std::string& name = method->get_ref<const std::string&>();
    if (name == kLoginMethod) {
        a.kind = request_kind::login;
        a.forward = true;
        return a;
    }
    a.kind = name == kLogoutMethod ? request_kind::logout : request_kind::other;
    if (!authenticated_) {
        a.reply = error_reply(kNotLoggedIn);
        return a;
    }
    auto args = request.find("args");
    if (args == request.end() || !args->is_object()) {
        request["args"] = nlohmann::json::object();
        args = request.find("args");
    }
    (*args)["user"] = nlohmann::json{{"sid", sid_}, {"name", user_}};
    a.forward = true;
    return a;
}

namespace {
// The session of a successful login answer: {"data":{"sid":N,"user":"name"}}.
bool session_of(const nlohmann::json& reply, int& sid, std::string& user) {
    if (!reply.is_object() || reply.contains("error")) return false;
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return false;
    const auto s = data->find("sid");
    if (s == data->end() || !s->is_number_integer()) return false;
    const auto value = s->get<long long>();
    // Checked before the narrowing cast: a sid of 3000000000 exceeds the int maximum of 2147483647
    // and counts as no session.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    const auto u = data->find("user");
    if (u == data->end() || !u->is_string()) return false;
    // The outputs are written after the last check, so a rejected answer leaves them untouched.
    sid = static_cast<int>(value);
    user = u->get<std::string>();
    return true;
}
}  // namespace

settlement session::settle(request_kind kind, const nlohmann::json& reply) {
    settlement s;
    if (kind == request_kind::login) {
        int sid = 0;
        std::string user;
        if (!session_of(reply, sid, user)) return s;  // a failed login changes nothing
        // Both flags compare against the old session, so they must be set before the fields are
        // overwritten. With sid 5 held, a new login answered with sid 6 sets both; the same sid
        // and user set neither; a first login sets session_changed alone.
        if (authenticated_ && (sid != sid_ || user != user_)) s.end_subscription = true;
        s.session_changed = !authenticated_ || sid != sid_ || user != user_;
        authenticated_ = true;
        sid_ = sid;
        user_ = std::move(user);
    } else if (kind == request_kind::logout && authenticated_) {
        authenticated_ = false;
        sid_ = 0;
        user_.clear();
        s.session_changed = true;
        s.end_subscription = true;
    }
    return s;
}

}  // namespace webconfigd
