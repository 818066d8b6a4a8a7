// gtest main: gives the test binary a private device root.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "hv/hlog.h"
#include "log_to_stderr.h"
#include "test_support.h"

namespace testsupport {
namespace {
std::string g_root;
}
const std::string& root() {
    return g_root;
}
}  // namespace testsupport

int main(int argc, char** argv) {
    // A write to a peer that went away must fail with EPIPE, not end the run.
    signal(SIGPIPE, SIG_IGN);
    // Logger lines to stderr with either event library.
    logger_set_handler(hv_default_logger(), cp_log_to_stderr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "cp-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 2;
    }
    testsupport::g_root = tmpl;
    setenv("CONFIG_PLUGIN_ROOT", tmpl.c_str(), 1);
    // Debug lines reach the system log sink too, so tests see both sinks.
    setenv("LSYSLOG_LEVEL", "7", 0);
    // Tests never write to the machine's system log.
    setenv("LSYSLOG_SYSLOG", "0", 0);
    std::filesystem::create_directories(tmpl + "/var/sockets");
    std::filesystem::create_directories(tmpl + "/var/lib/vorn");
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    if (!getenv("CP_KEEP_TEST_ROOT")) std::filesystem::remove_all(tmpl, ec);
    return rc;
}
