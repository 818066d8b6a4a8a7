// The configuration pollers: while a client is subscribed, ask the
// management API for the configuration's change flag (every 2000 ms) and for
// the edit mode (every 5000 ms), and send every usable answer to every
// subscriber.

#include <system_error>

#include "config-plugin.h"
#include "mgr_api2.h"
#include "poller_events.h"

// One poller: what it asks and how its answer becomes an event.
// polling_active: loop thread only. worker_running: any thread.
struct config_plugin::poller {
    const char* method;
    const char* start_line;
    const char* stop_line;
    // The event text for one answer; empty when the answer is not usable.
    std::string (*make_event)(const nlohmann::json& answer);
    bool polling_active;
    std::atomic<bool> worker_running;
};

namespace {

// The answer's "data" object, or nullptr.
const nlohmann::json* answer_data(const nlohmann::json& answer) {
    if (!answer.is_object()) return nullptr;
    const auto it = answer.find("data");
    if (it == answer.end() || !it->is_object()) return nullptr;
    return &*it;
}

std::string make_is_changed_event(const nlohmann::json& answer) {
    const nlohmann::json* data = answer_data(answer);
    if (!data) return {};
    const auto flag = data->find("is_changed");
    if (flag == data->end() || !flag->is_boolean()) return {};
    const nlohmann::json event = {
        {"type", poller_events::kIsChangedType},
        {"name", "is_changed"},
        {"info",
         nlohmann::json::array({{{"key", "configuration"}, {"data", {{"is_changed", *flag}}}}})}};
    return event.dump();
}

std::string make_edit_mode_event(const nlohmann::json& answer) {
    const nlohmann::json* data = answer_data(answer);
    if (!data) return {};
    const auto flag = data->find("is_edit_mode_available");
    if (flag == data->end() || !flag->is_boolean()) return {};
    const auto locked = data->find("locked_by");
    const nlohmann::json locked_by = locked == data->end() ? nlohmann::json() : *locked;
    const nlohmann::json event = {
        {"type", poller_events::kEditModeType},
        {"name", "is_edit_mode_available"},
        {"info", nlohmann::json::array(
                     {{{"key", "edit-mode"},
                       {"data", {{"is_edit_mode_available", *flag}, {"locked_by", locked_by}}}}})}};
    return event.dump();
}

// Process-wide poller state, one per poller; both flags false at load.
config_plugin::poller is_changed_state{"configuration.is_changed",
                                       "polling 'is_changed' has started",
                                       "polling 'is_changed' has stopped",
                                       &make_is_changed_event,
                                       false,
                                       {false}};
config_plugin::poller edit_mode_state{"configuration.edit_mode.is_available",
                                      "polling 'is_available' has started",
                                      "polling 'is_available' has stopped",
                                      &make_edit_mode_event,
                                      false,
                                      {false}};

}  // namespace

void config_plugin::is_changed_poller(unsigned long /*timer_id*/) {
    poller_tick(is_changed_state);
}

void config_plugin::edit_mode_poller(unsigned long /*timer_id*/) {
    poller_tick(edit_mode_state);
}

void config_plugin::poller_tick(poller& p) {
    if (channel_count() == 0) {
        if (p.polling_active) {
            WEB_LOG_DEBUG("%s", p.stop_line);
            p.polling_active = false;
        }
        return;
    }
    if (!p.polling_active) {
        WEB_LOG_DEBUG("%s", p.start_line);
        p.polling_active = true;
    }
    if (p.worker_running.load()) return;  // the previous cycle still runs: skip this one

    // The flag is raised here rather than by the worker itself, so that a
    // worker that is slow to get going cannot let the next tick start a
    // second one.
    p.worker_running.store(true);
    life_->workers.fetch_add(1);
    try {
        std::thread(&config_plugin::poller_worker, this, life_, &p).detach();
    } catch (const std::system_error& e) {
        life_->workers.fetch_sub(1);
        p.worker_running.store(false);
        WEB_LOG_ERROR("cannot start poller worker: %s", e.what());
    }
}

// One polling cycle on its own thread. It touches the instance only inside
// the guard (see config_plugin::lifetime), so it never reaches a destroyed
// one.
void config_plugin::poller_worker(config_plugin* self, std::shared_ptr<lifetime> life, poller* p) {
    nlohmann::json request = {{"method", p->method}};
    nlohmann::json answer = nlohmann::json::object();
    (void)mgrapi2_rpc_query(request, answer);

    std::string text;
    try {
        text = p->make_event(answer);
    } catch (const nlohmann::json::exception&) {
        text.clear();  // an answer that cannot be serialised is not usable
    }

    if (!text.empty()) {
        if (const entry in{*life}) self->deliver_to_all(text);
    }
    p->worker_running.store(false);
    life->workers.fetch_sub(1);
    life->notify();
}
