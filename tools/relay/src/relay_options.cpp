#include "relay_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "device_paths.h"
#include "secret_file.h"
#include "topics.h"

namespace relay {

namespace {

bool to_number(const std::string& s, long long lo, long long hi, long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out >= lo && out <= hi;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The options that take no value on the command line.
bool is_flag(const std::string& name) {
    return name == "stats";
}

// Applies one setting; false with `error` naming the option.
bool apply(const std::string& name, const std::string& value, relay_options& o,
           std::string& error) {
    long long n = 0;
    const auto bad = [&](const std::string& what) {
        error = "--" + name + ": " + what;
        return false;
    };
    if (name == "broker") {
        if (!parse_broker_list(value, o.brokers))
            return bad("expected HOST:PORT or a list HOST:PORT,HOST:PORT,... e.g. 127.0.0.1:1883");
    } else if (name == "socket") {
        o.socket = value;
    } else if (name == "user") {
        o.user = value;
    } else if (name == "password-file") {
        o.password_file = value;
    } else if (name == "prefix") {
        o.prefix = value;
    } else if (name == "device-id") {
        o.device_id = value;
    } else if (name == "console-url") {
        if (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0)
            return bad("expected an http:// or https:// URL");
        o.console_url = value;
    } else if (name == "client-id") {
        o.client_id = value;
    } else if (name == "mqtt-version") {
        if (value == "3.1.1" || value == "4")
            o.mqtt_version = 4;
        else if (value == "5")
            o.mqtt_version = 5;
        else
            return bad("expected 3.1.1 or 5");
    } else if (name == "keepalive") {
        if (!to_number(value, 5, 65535, n)) return bad("expected seconds in 5..65535");
        o.keepalive_s = static_cast<int>(n);
    } else if (name == "tls-ca") {
        o.tls_ca = value;
    } else if (name == "tls-cert") {
        o.tls_cert = value;
    } else if (name == "tls-key") {
        o.tls_key = value;
    } else if (name == "broker-user") {
        o.broker_user = value;
    } else if (name == "broker-password-file") {
        o.broker_password_file = value;
    } else if (name == "queue-events") {
        if (!to_number(value, 1, 100000000, n)) return bad("expected a number of events >= 1");
        o.queue_events = static_cast<size_t>(n);
    } else if (name == "queue-bytes") {
        if (!to_number(value, 1024, 1ll << 40, n)) return bad("expected a number of bytes >= 1024");
        o.queue_bytes = static_cast<size_t>(n);
    } else if (name == "stats") {
        if (value == "true" || value == "yes" || value == "1")
            o.stats = true;
        else if (value == "false" || value == "no" || value == "0")
            o.stats = false;
        else
            return bad("expected true or false");
    } else if (name == "state-file") {
        if (value.empty()) return bad("expected a file name");
        o.state_file = value;
    } else if (name == "heartbeat") {
        if (!to_number(value, 1, 3600, n)) return bad("expected seconds in 1..3600");
        o.heartbeat_s = static_cast<int>(n);
    } else if (name == "envelope") {
        if (value == "auto")
            o.envelope = relay_options::envelope_choice::automatic;
        else if (value == "json")
            o.envelope = relay_options::envelope_choice::json;
        else if (value == "properties")
            o.envelope = relay_options::envelope_choice::properties;
        else
            return bad("expected auto, json or properties");
    } else if (name == "metrics") {
        if (!parse_host_port(value, true, o.metrics_host, o.metrics_port))
            return bad("expected ADDR:PORT, e.g. 127.0.0.1:9101");
    } else {
        error = "unknown option --" + name + " (see --help)";
        return false;
    }
    return true;
}

bool check(relay_options& o, const std::string& hostname, std::string& error) {
    if (o.brokers.empty()) {
        error = "no broker given: --broker HOST:PORT (or 'broker = HOST:PORT' in --config)";
        return false;
    }
    if (o.envelope == relay_options::envelope_choice::properties && o.mqtt_version != 5) {
        error = "--envelope properties needs --mqtt-version 5 (MQTT 3.1.1 has no user properties)";
        return false;
    }
    if (o.tls_cert.empty() != o.tls_key.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!o.tls_cert.empty() && o.tls_ca.empty()) {
        error = "--tls-cert needs --tls-ca (the broker's certificate authority)";
        return false;
    }
    if (o.device_id.empty()) o.device_id = hostname;
    if (std::string e = check_device_id(o.device_id); !e.empty()) {
        error = "--device-id: " + e;
        return false;
    }
    if (std::string e = check_prefix(o.prefix); !e.empty()) {
        error = "--prefix: " + e;
        return false;
    }
    if (o.user.empty()) {
        error = "--user: empty";
        return false;
    }
    if (o.client_id.empty()) o.client_id = "webcfg-relay-" + o.device_id;
    if (o.socket.empty()) o.socket = devpaths::resolve(devpaths::kWebconfigdSocket);
    if (o.state_file.empty())
        o.state_file = devpaths::resolve("/var/lib/webcfg-relay/" + o.device_id + ".state");
    return true;
}

}  // namespace

bool parse_broker_list(const std::string& text, std::vector<broker_address>& out) {
    std::vector<broker_address> list;
    size_t from = 0;
    for (;;) {
        const auto comma = text.find(',', from);
        broker_address b;
        if (!parse_host_port(trim(text.substr(from, comma - from)), false, b.host, b.port))
            return false;
        list.push_back(std::move(b));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    out = std::move(list);
    return true;
}

bool parse_host_port(const std::string& text, bool allow_zero, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    long long n = 0;
    if (!to_number(text.substr(colon + 1), allow_zero ? 0 : 1, 65535, n)) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = static_cast<int>(n);
    return true;
}

bool apply_config_text(const std::string& text, const std::string& origin, relay_options& out,
                       std::string& error) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = trim(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        const std::string where = origin + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos) {
            error = where + "expected 'name = value'";
            return false;
        }
        const std::string name = trim(line.substr(0, eq));
        if (name == "config") {
            error = where + "'config' cannot name another file";
            return false;
        }
        if (!apply(name, trim(line.substr(eq + 1)), out, error)) {
            error = where + error;
            return false;
        }
    }
    return true;
}

bool load_secret(const std::string& file, const std::string& what, const char* env,
                 std::string& out, std::string& error) {
    if (file.empty()) {
        const char* v = env ? std::getenv(env) : nullptr;
        out = v ? v : "";
        return true;
    }
    return webcfg::read_secret_file(file, what, out, error);
}

parse_status parse_relay_options(const std::vector<std::string>& args, const std::string& hostname,
                                 relay_options& out, std::string& error) {
    // Settings as (name, value) in command-line order; --config first.
    std::vector<std::pair<std::string, std::string>> settings;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return parse_status::help;
        if (a.size() <= 2 || a.compare(0, 2, "--") != 0) {
            error = "unexpected argument '" + a + "' (see --help)";
            return parse_status::error;
        }
        std::string name = a.substr(2), value;
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (is_flag(name)) {
            value = "true";
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            error = a + " needs a value";
            return parse_status::error;
        }
        if (name == "config")
            out.config_file = value;
        else
            settings.emplace_back(name, value);
    }
    if (!out.config_file.empty()) {
        std::ifstream in(out.config_file);
        if (!in) {
            error = "cannot read " + out.config_file + ": " + std::strerror(errno);
            return parse_status::error;
        }
        std::stringstream text;
        text << in.rdbuf();
        if (!apply_config_text(text.str(), out.config_file, out, error)) return parse_status::error;
    }
    for (const auto& [name, value] : settings)
        if (!apply(name, value, out, error)) return parse_status::error;
    return check(out, hostname, error) ? parse_status::run : parse_status::error;
}

std::string relay_usage() {
    return "usage: webcfg-relay --broker HOST:PORT [options]\n"
           "\n"
           "Logs in to webconfigd, subscribes, and publishes every event to an MQTT broker\n"
           "(QoS 1) on <prefix>/<device-id>/events/<type>, each with its session, sequence\n"
           "number and time; a retained <prefix>/<device-id>/status (JSON) says online,\n"
           "degraded, offline (clean exit) or lost (last will), with a heartbeat.\n"
           "\n"
           "  --broker HOST:PORT[,HOST:PORT]...\n"
           "                               the MQTT broker, or several tried in turn\n"
           "  --socket PATH                webconfigd's socket\n"
           "                               (default "
           "$CONFIG_PLUGIN_ROOT/var/sockets/webconfigd.sock)\n"
           "  --user NAME                  webconfigd user (default relay)\n"
           "  --password-file FILE         its password, the file's first line (not empty)\n"
           "                               (default: $WEBCFG_PASSWORD)\n"
           "  --prefix P                   topic prefix (default devices)\n"
           "  --device-id ID               one topic level (default: the host name)\n"
           "  --console-url URL            the device console's address, announced (retained)\n"
           "                               on <prefix>/<device-id>/console for the fleet page\n"
           "  --client-id ID               MQTT client id (default webcfg-relay-<device-id>)\n"
           "  --mqtt-version 3.1.1|5       protocol (default 3.1.1)\n"
           "  --keepalive SEC              MQTT keep-alive (default 30)\n"
           "  --tls-ca FILE                TLS to the broker, trusting this CA file\n"
           "  --tls-cert FILE --tls-key FILE   client certificate and key\n"
           "  --broker-user NAME           broker user name\n"
           "  --broker-password-file FILE  broker password, the file's first line (not empty)\n"
           "  --queue-events N             events kept while the broker is away (default 10000)\n"
           "  --queue-bytes N              bytes kept likewise (default 16777216)\n"
           "  --state-file FILE            keeps the session number (default\n"
           "                               "
           "$CONFIG_PLUGIN_ROOT/var/lib/webcfg-relay/<device-id>.state);\n"
           "                               one relay at a time: it holds FILE.lock\n"
           "  --heartbeat SEC              republish the status this often (default 30)\n"
           "  --envelope auto|json|properties\n"
           "                               session, sequence number and time of each event as\n"
           "                               MQTT 5 user properties or a JSON envelope (default\n"
           "                               auto: properties on MQTT 5, JSON on 3.1.1)\n"
           "  --stats                      print the figures once a second\n"
           "  --metrics ADDR:PORT          serve them as Prometheus text on GET /metrics\n"
           "  --config FILE                'name = value' lines with the names above\n"
           "  --help, --version\n"
           "\n"
           "Exit status: 0 stopped by SIGINT/SIGTERM with every event delivered; 1 start-up\n"
           "failure (a file, a password file without a password, the state file held by\n"
           "another relay); 2 bad command line or configuration; 3 the broker refused the\n"
           "credentials, or (MQTT 5) the device's status topic; 4 webconfigd refused the\n"
           "login; 5 stopped by SIGINT/SIGTERM with events not delivered (dropped, refused\n"
           "by the broker, or left queued).\n";
}

}  // namespace relay
