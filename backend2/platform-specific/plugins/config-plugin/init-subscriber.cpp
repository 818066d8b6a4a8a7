// Start-up of the three publisher servers and the two splitting settings.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "client_stream.h"
#include "config-plugin.h"
#include "device_paths.h"
#include "kvn-event-handler.h"
#include "plugin_environment.h"

namespace {

constexpr unsigned int kAlarmPackageMaxLength = 2097152;  // 2 MiB
constexpr int kReloadNoticeIntervalMs = 10000;

}  // namespace

void config_plugin::init_unpack_settings_vorn() {
    alarm_unpack_setting.mode = UNPACK_BY_DELIMITER;
    alarm_unpack_setting.package_max_length = kAlarmPackageMaxLength;
    alarm_unpack_setting.delimiter[0] = 0x00;
    alarm_unpack_setting.delimiter_bytes = 1;
}

void config_plugin::init_unpack_settings_client() {
    client_unpack_setting.mode = UNPACK_BY_DELIMITER;
    client_unpack_setting.package_max_length =
        static_cast<unsigned int>(client_stream::kMaxRequestSize);
    for (size_t i = 0; i < client_stream::kDelimiterSize; ++i)
        client_unpack_setting.delimiter[i] =
            static_cast<unsigned char>(client_stream::kDelimiter[i]);
    client_unpack_setting.delimiter_bytes =
        static_cast<unsigned short>(client_stream::kDelimiterSize);
}

void config_plugin::init_subscriber(const std::shared_ptr<hv::EventLoop>& /*loop*/) {
    // The servers run on loops of their own; the host loop carries only the
    // reload notice.
    const std::string alarm_path = devpaths::resolve(devpaths::kAlarmSocket);
    const std::string maep_path = devpaths::resolve(devpaths::kMaepSocket);
    const std::string mgr_api_path = devpaths::resolve(devpaths::kMgrApiWsSocket);

    // Stale files of an earlier run; a missing file is the normal case.
    (void)std::remove(alarm_path.c_str());
    (void)std::remove(maep_path.c_str());
    (void)std::remove(mgr_api_path.c_str());

    maep_server = std::make_shared<event_server>();
    alarm_server = std::make_shared<event_server>();
    mgr_api_server = std::make_shared<event_server>();

    // Held publisher connections may not take the descriptors that clients
    // need: each socket has its cap, which must fit the descriptor limit.
    rlimit files{};
    const uint64_t descriptor_limit =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
            ? static_cast<uint64_t>(files.rlim_cur)
            : UINT64_MAX;
    const publisher_cap cap =
        publisher_connection_cap(std::getenv(plugin_environment::kMaxPublishers), descriptor_limit);
    if (!cap.problem.empty()) WEB_LOG_ERROR("%s", cap.problem.c_str());
    const std::pair<event_server*, publisher_socket> servers[] = {
        {alarm_server.get(), kAlarmSocket},
        {maep_server.get(), kMaepSocket},
        {mgr_api_server.get(), kMgrApiSocket}};
    for (const auto& [server, socket] : servers) {
        server->max_publishers = cap.per_socket;
        server->socket_name = kPublisherSocketNames[socket];
    }

    // The client delimiter setting is set before any socket, so it holds whatever
    // happens below.
    init_unpack_settings_client();

    // On a failure nothing is configured, armed or started.
    if (!alarm_server->create_uds_socket(alarm_path)) {
        WEB_LOG_ERROR("server socket creation error");
        return;
    }
    if (!maep_server->create_uds_socket(maep_path)) {
        WEB_LOG_ERROR("server socket creation error");
        return;
    }
    if (!mgr_api_server->create_uds_socket(mgr_api_path)) {
        WEB_LOG_ERROR("mgr api server socket creation error");
        return;
    }

    // Splitting and callbacks are in place before the servers start.
    // Their message handlers split the reads: the servers count records.
    maep_server->splits_in_callback();
    mgr_api_server->splits_in_callback();
    maep_server->on_publisher_closed = [this](const std::shared_ptr<hv::SocketChannel>& publisher) {
        on_publisher_closed(kMaepSocket, publisher);
    };
    mgr_api_server->on_publisher_closed =
        [this](const std::shared_ptr<hv::SocketChannel>& publisher) {
            on_publisher_closed(kMgrApiSocket, publisher);
        };
    maep_server->onMessage = [this](const std::shared_ptr<hv::SocketChannel>& publisher,
                                    HBuf* buf) { on_maep_message(publisher, buf); };
    init_unpack_settings_vorn();
    event_library::split_records(*alarm_server, alarm_unpack_setting,
                                 [this](const std::shared_ptr<hv::SocketChannel>& publisher,
                                        HBuf* buf) { on_alarm_message(publisher, buf); });
    register_interval([this](unsigned long id) { reload_notice_tick(id); },
                      kReloadNoticeIntervalMs);
    mgr_api_server->onMessage = [this](const std::shared_ptr<hv::SocketChannel>& publisher,
                                       HBuf* buf) { on_mgr_api_message(publisher, buf); };
    maep_server->start(true);
    alarm_server->start(true);
    mgr_api_server->start(true);
    WEB_LOG_DEBUG("publisher started");
}
