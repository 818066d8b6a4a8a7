#pragma once
// webcfg-relay as a process of the test, its log in the test root, and its
// figures read from its --metrics endpoint.
//
// Thread rules: one thread.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "prom_scrape.h"
#include "test_support.h"

namespace relaytest {

// A file holding `secret` as its first line, in the test root. Written
// beside it and renamed into place: a relay that reads it while another
// test's start writes it again finds the whole line, never an emptied file.
inline std::string secret_file(const std::string& name, const std::string& secret) {
    const std::string path = testsupport::root() + "/" + name;
    const std::string written = path + ".new";
    std::ofstream(written) << secret << "\n";
    std::filesystem::rename(written, path);
    return path;
}

class relay_process {
  public:
    relay_process(const std::string& name, std::vector<std::string> args)
        : log_(testsupport::root() + "/" + name + ".log"), args_(std::move(args)) {
        std::ofstream(log_, std::ios::trunc);
    }
    ~relay_process() { stop(SIGKILL); }

    void start() { pid_ = testsupport::spawn(RELAY_BIN, args_, log_); }
    // Sends `sig` and returns the exit status (see wait_exit).
    int stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ <= 0) return exit_;
        kill(pid_, sig);
        exit_ = testsupport::wait_exit(pid_, timeout);
        pid_ = -1;
        return exit_;
    }
    // Waits for the process to end by itself; its exit status or -1.
    int wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return exit_;
        exit_ = testsupport::wait_exit(pid_, timeout);
        pid_ = -1;
        return exit_;
    }
    std::string log() const { return testsupport::read_file(log_); }

    // Times the relay's threads went to sleep and were woken, so far (the
    // voluntary context switches of /proc/PID/task/*/status).
    long wakeups() const {
        long total = 0;
        std::error_code ec;
        for (const auto& t :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec))
            total += voluntary_switches(t.path() / "status");
        return total;
    }
    // The same for the loop thread alone (the main thread: it drives the
    // broker connection and reads webconfigd's events).
    long loop_wakeups() const {
        const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_);
        return voluntary_switches(task + "/status");
    }

    // Figures from GET /metrics (the relay must run with --metrics
    // 127.0.0.1:0); name without labels -> value. Empty when unreachable.
    std::map<std::string, double> metrics() {
        if (metrics_port_ == 0) {
            const std::string text = log();
            const auto at = text.find("figures on http://127.0.0.1:");
            if (at == std::string::npos) return {};
            metrics_port_ = std::stoi(text.substr(at + 28));
        }
        return prom::scrape(metrics_port_);
    }
    double metric(const std::string& name) {
        const auto m = metrics();
        const auto it = m.find(name);
        return it == m.end() ? -1 : it->second;
    }
    // Subscribed at webconfigd and connected to the broker, within `timeout`.
    bool wait_up(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return testsupport::wait_until(
            [&] {
                return metric("webcfg_relay_webconfigd_up") == 1 &&
                       metric("webcfg_relay_broker_up") == 1;
            },
            timeout);
    }

  private:
    static long voluntary_switches(const std::filesystem::path& status) {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        return 0;
    }

    std::string log_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int exit_ = -1;
    int metrics_port_ = 0;
};

}  // namespace relaytest
