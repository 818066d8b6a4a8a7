#include "request_log.h"

#include <cstdio>

#include "log.h"

namespace webconfigd {
namespace {

constexpr size_t kMaxMethod = 80;
constexpr size_t kMaxMessage = 200;
constexpr size_t kMaxPath = 200;

// `text` cut to `max` bytes, control bytes and backslashes written out.
std::string printable(const std::string& text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

}  // namespace

std::optional<request_outcome_line> request_outcome(transport kind, unsigned channel_id,
                                                    const nlohmann::json& request,
                                                    const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto e = reply.find("error");
    if (e == reply.end()) return std::nullopt;
    long long code = 0;
    std::string message;
    if (e->is_object()) {
        const auto c = e->find("code");
        if (c != e->end() && c->is_number_integer()) code = c->get<long long>();
        const auto m = e->find("message");
        if (m != e->end() && m->is_string()) message = m->get<std::string>();
    } else if (e->is_string()) {
        message = e->get<std::string>();
    }
    std::string method = "(no method)";
    if (request.is_object()) {
        const auto m = request.find("method");
        if (m != request.end() && m->is_string())
            method = printable(m->get<std::string>(), kMaxMethod);
    } else if (request.is_null()) {
        method = "(not JSON)";
    }
    // The service's own faults (5xx, JSON-RPC internal errors) and the host's
    // "no answer" are failures; everything else is a refusal of the request.
    const bool failure =
        code >= 500 || code == -32603 || message.find("no answer from the management service") == 0;
    request_outcome_line line;
    line.failure = failure;
    line.text = std::string("client ") + transport_name(kind) + "/" + std::to_string(channel_id) +
                ": " + method + (failure ? " failed" : " refused") + ": error " +
                std::to_string(code) + ": " + printable(message, kMaxMessage);
    return line;
}

void log_request_outcome(transport kind, unsigned channel_id, const nlohmann::json& request,
                         const nlohmann::json& reply) {
    const auto line = request_outcome(kind, channel_id, request, reply);
    if (!line) return;
    if (line->failure)
        HOST_LOG_WARN("%s", line->text.c_str());
    else
        HOST_LOG_INFO("%s", line->text.c_str());
}

std::optional<std::string> change_line(transport kind, unsigned channel_id, const std::string& user,
                                       const nlohmann::json& request, const nlohmann::json& reply) {
    if (!request.is_object() || !reply.is_object() || reply.contains("error")) return std::nullopt;
    const auto m = request.find("method");
    if (m == request.end() || !m->is_string()) return std::nullopt;
    const std::string& method = m->get_ref<const std::string&>();
    const auto args = request.find("args");
    const auto arg = [&](const char* key) -> const nlohmann::json* {
        if (args == request.end() || !args->is_object()) return nullptr;
        const auto it = args->find(key);
        return it == args->end() ? nullptr : &*it;
    };
    std::string what;
    if (method == "configuration.set") {
        const nlohmann::json* path = arg("path");
        what = "set " + (path && path->is_string() ? printable(path->get<std::string>(), kMaxPath)
                                                   : std::string("(no path)"));
    } else if (method == "configuration.commit") {
        what = "committed the candidate configuration";
        const nlohmann::json* t = arg("confirm_timeout");
        if (t && t->is_number_integer())
            what += " (confirm within " + std::to_string(t->get<long long>()) + " s)";
    } else if (method == "configuration.rollback") {
        what = "rolled back to the configuration before the last commit";
    } else if (method == "configuration.confirm") {
        what = "confirmed the last commit";
    } else if (method == "configuration.restore") {
        what = "restored the candidate configuration from the running one";
    } else {
        return std::nullopt;
    }
    return std::string("client ") + transport_name(kind) + "/" + std::to_string(channel_id) +
           ": user '" + printable(user, kMaxMethod) + "' " + what;
}

void log_change(transport kind, unsigned channel_id, const std::string& user,
                const nlohmann::json& request, const nlohmann::json& reply) {
    if (const auto line = change_line(kind, channel_id, user, request, reply))
        HOST_LOG_INFO("%s", line->c_str());
}

}  // namespace webconfigd
