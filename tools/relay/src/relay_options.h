#pragma once
// The relay's settings: the command line, and a configuration file of
// "name = value" lines with the same names as the long options (without
// "--"; '#' starts a comment). The command line wins over the file.
//
// Thread rules: pure functions (load_secret reads a file).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay {

struct broker_address {
    std::string host;
    int port = 1883;
};

struct relay_options {
    std::vector<broker_address> brokers;  // tried in turn
    std::string socket;                   // webconfigd's; default under CONFIG_PLUGIN_ROOT
    std::string user = "relay";
    std::string password_file;  // "" = $WEBCFG_PASSWORD
    std::string prefix = "devices";
    std::string device_id;    // default: the host name
    std::string client_id;    // default: webcfg-relay-<device-id>
    std::string console_url;  // announced, retained, on <prefix>/<device-id>/console
    int mqtt_version = 4;     // 4 = MQTT 3.1.1, 5 = MQTT 5
    int keepalive_s = 30;
    std::string tls_ca, tls_cert, tls_key;
    std::string broker_user, broker_password_file;
    size_t queue_events = 10000;
    size_t queue_bytes = 16u << 20;
    bool stats = false;
    std::string metrics_host;  // "" = no metrics endpoint
    int metrics_port = 0;
    std::string state_file;  // default under CONFIG_PLUGIN_ROOT, per device id
    int heartbeat_s = 30;
    enum class envelope_choice {
        automatic,
        json,
        properties
    } envelope = envelope_choice::automatic;
    std::string config_file;
};

enum class parse_status { run, help, error };

// Fills `out` from the configuration file named by --config (if any), then
// from the command line; then checks the whole. `hostname` is the default
// device id. On error, `error` says what and where.
parse_status parse_relay_options(const std::vector<std::string>& args, const std::string& hostname,
                                 relay_options& out, std::string& error);

// Applies the "name = value" lines of a configuration file's `text`;
// `origin` names the file in errors ("FILE:LINE: ...").
bool apply_config_text(const std::string& text, const std::string& origin, relay_options& out,
                       std::string& error);

// A secret: the first line of `file` (without its line end; a file without
// one is an error, see secret_file.h), else when `file` is empty the
// environment variable `env` (if it is set). `what` names the file in
// errors ("the password file (--password-file)").
bool load_secret(const std::string& file, const std::string& what, const char* env,
                 std::string& out, std::string& error);

// "HOST:PORT[,HOST:PORT]..." into `out` (at least one).
bool parse_broker_list(const std::string& text, std::vector<broker_address>& out);

// "HOST:PORT" with PORT in 1..65535 (0 too when `allow_zero`).
bool parse_host_port(const std::string& text, bool allow_zero, std::string& host, int& port);

std::string relay_usage();

}  // namespace relay
