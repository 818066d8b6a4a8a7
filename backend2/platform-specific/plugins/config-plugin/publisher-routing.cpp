// Routing of what publishers write: every message becomes event text for
// every subscribed channel, or for the channels of one session id.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "alarm-handler.h"
#include "config-plugin.h"
#include "kvn-event-handler.h"
#include "kvn_helpers.h"

namespace {

// The text of a buffer less its last byte (the terminator); empty for an
// empty buffer. Read through the plain fields: not every event library's
// data() and size() are const.
std::string text_less_last_byte(const HBuf* buf) {
    if (buf == nullptr || buf->len == 0) return {};
    return std::string(buf->base, buf->len - 1);
}

// The reload moment of a "system-reload" alarm: integers keep their low 32
// bits, fractions are truncated toward zero, booleans count as 1 and 0.
// nullopt for any other JSON type, and for a number beyond the 64-bit range.
std::optional<int32_t> reload_seconds(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
        case nlohmann::json::value_t::number_float: {
            const double t = std::trunc(value.get<double>());
            // 2^63 is exact as a double; the range test keeps the cast defined.
            if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
            return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(t)));
        }
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        default:
            return std::nullopt;
    }
}

// Only a text that spells out the key, or that escapes characters (and so
// could spell it with escapes), can name it: every other text is left
// unparsed. Most alarm texts are not reload announcements.
bool may_announce_reload(const std::string& text) {
    return text.find("system-reload") != std::string::npos || text.find('\\') != std::string::npos;
}

// Records the moment of a pending system reload announced by an alarm
// text. A text that is not a JSON object, a key that is not a string, or a
// moment that is not a number or a boolean changes nothing.
void update_reload_deadline(const std::string& text) {
    using nlohmann::json;
    static const json::json_pointer key_ptr("/info/0/key");
    static const json::json_pointer time_ptr("/info/0/data/time_before_reload");
    if (!may_announce_reload(text)) return;
    try {
        const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false,
                                     /*ignore_comments=*/false);
        if (doc.is_discarded() || !doc.is_object()) return;
        if (!doc.contains(key_ptr)) return;  // no key: the empty string
        const json& key = doc.at(key_ptr);
        if (!key.is_string() || key.get_ref<const std::string&>() != "system-reload") return;
        if (!doc.contains(time_ptr)) {
            reload_deadline.store(0);
            return;
        }
        if (const auto seconds = reload_seconds(doc.at(time_ptr)))
            reload_deadline.store(static_cast<int64_t>(*seconds));
    } catch (const json::exception&) {
        // Pointers into values of an unexpected shape: nothing to record.
    }
}

}  // namespace

const char* const config_plugin::kPublisherSocketNames[kPublisherSockets] = {
    "alarm socket", "maep socket", "mgr-api socket"};

bool config_plugin::admissible(const std::string& text, publisher_socket from) {
    // Valid JSON holds neither byte raw, and a client cuts its stream where
    // they make up the delimiter: a text with one would forge messages, or
    // merge with the delimiter after it (a text ending in 05 07 07).
    const size_t delimiter_bytes =
        std::min<size_t>(client_unpack_setting.delimiter_bytes, PACKAGE_MAX_DELIMITER_BYTES);
    bool clean = true;
    for (size_t i = 0; i < delimiter_bytes && clean; ++i)
        clean =
            text.find(static_cast<char>(client_unpack_setting.delimiter[i])) == std::string::npos;
    if (clean) return true;
    texts_dropped[from].fetch_add(1);
    uint64_t left_out = 0;
    bool line = false;
    {
        cp::lock_guard lock(texts_dropped_mutex_);
        line = texts_dropped_lines_[from].occurred(log_throttle::clock::now(), left_out);
    }
    if (line)
        WEB_LOG_ERROR(
            "dropped a %zu-byte text from the %s: it holds a raw 0x05 or 0x07 byte, which no "
            "JSON text holds and which would break the client stream (%llu dropped since the "
            "last line)",
            text.size(), kPublisherSocketNames[from],
            static_cast<unsigned long long>(left_out + 1));
    return false;
}

void config_plugin::splitting_fault(publisher_socket from, const char* what, size_t bytes) {
    publisher_bytes_dropped[from].fetch_add(bytes);
    uint64_t left_out = 0;
    if (!splitting_faults_[from].occurred(log_throttle::clock::now(), left_out)) return;
    WEB_LOG_ERROR("%s: dropped %zu bytes: %s (%llu more since the last line)",
                  kPublisherSocketNames[from], bytes, what,
                  static_cast<unsigned long long>(left_out));
}

void config_plugin::on_publisher_closed(publisher_socket from,
                                        const std::shared_ptr<hv::SocketChannel>& publisher) {
    if (!publisher) return;
    const auto stream = publisher->getContextPtr<publisher_stream>();
    if (!stream) return;
    const size_t left = from == kMaepSocket ? stream->maep.pending() : stream->mgr_api.pending();
    if (left > 0)
        splitting_fault(from,
                        from == kMaepSocket ? "the publisher closed inside a record"
                                            : "the publisher closed inside a message",
                        left);
}

// Each delivery is made into one chunk; every channel queues that one chunk.
void config_plugin::deliver_to_all(const std::string& text) {
    deliver({delivery_batch::delivery{make_chunk(text), delivery_batch::audience::everyone()}});
}

void config_plugin::deliver_to_sid(const std::string& text, int sid) {
    deliver({delivery_batch::delivery{make_chunk(text), delivery_batch::audience::session(sid)}});
}

// One walk per delivery: a run of events merged into one chunk is one
// walk, and every channel is written the same chunk in turn (the host's
// WebSocket side encodes a frame once for all its clients that way).
void config_plugin::deliver(const std::vector<delivery_batch::delivery>& deliveries) {
    for (const auto& d : deliveries) {
        event_library::fanout out(d.chunk);
        foreach_channel([&d, &out](const std::shared_ptr<hv::SocketChannel>& channel) {
            if (!d.to.all) {
                const auto context = channel->getContextPtr<subscriberContext>();
                if (!context || context->sid != d.to.sid) return;
                // One line per message and channel, however many messages
                // the delivery's chunk holds.
                for (size_t i = 0; i < d.events; ++i) WEB_LOG_DEBUG("sent to sid %d", d.to.sid);
            }
            if (channel) out.add(channel);
        });
        out.finish();
    }
}

void config_plugin::queue_delivery(publisher_socket from, const std::string& text,
                                   delivery_batch::audience to) {
    hv::EventLoop* const loop = event_library::current_loop();
    if (loop == nullptr) {
        deliver({delivery_batch::delivery{make_chunk(text), to}});
        return;
    }
    delivery_batch& batch = batches_[from];
    // The first event of a batch arranges the batch's delivery for when the
    // read being handled has been delivered. A batch written out early for
    // being full leaves that delivery less to do, or nothing. The delivery
    // holds `this` without a count. It cannot outlive the instance: the
    // publisher servers and their loops stop before the instance goes.
    if (batch.empty())
        event_library::after_this_read(loop, [this, from] { flush_deliveries(from); });
    batch.add(make_chunk(text), to);
    if (batch.full()) flush_deliveries(from);
}

void config_plugin::flush_deliveries(publisher_socket from) {
    // Off a loop thread nothing is held (queue_delivery delivered at once).
    if (event_library::current_loop() == nullptr) return;
    deliver(batches_[from].take());
}

std::shared_ptr<config_plugin::publisher_stream> config_plugin::stream_of(
    const event_server* server, const std::shared_ptr<hv::SocketChannel>& publisher) {
    // Without a connection (a direct call) the bytes given are all there is.
    if (!publisher) return std::make_shared<publisher_stream>();
    // A refused connection is closed before anything of it is read; should
    // a read still come, it is not looked at.
    if (server && server->is_refused(*publisher)) return nullptr;
    auto stream = publisher->getContextPtr<publisher_stream>();
    if (!stream) stream = publisher->newContextPtr<publisher_stream>();
    return stream->closing ? nullptr : stream;
}

void config_plugin::on_maep_message(const std::shared_ptr<hv::SocketChannel>& publisher,
                                    HBuf* buf) {
    if (buf == nullptr) return;
    const auto stream = stream_of(maep_server.get(), publisher);
    if (!stream) return;
    // Each record is converted as it completes; nothing past it is read.
    const auto r = stream->maep.feed(
        buf->base, buf->len, [this](publisher_splitting::piece_kind, std::string_view record) {
            records_received[kMaepSocket].fetch_add(1);
            if (maep_server) maep_server->count_message();
            const std::string text =
                alarm_events::message_record_text(record.data(), record.size());
            WEB_LOG_DEBUG("got message via maep: %s", text.c_str());
            if (text.empty() || !admissible(text, kMaepSocket)) return;
            queue_delivery(kMaepSocket, text, delivery_batch::audience::everyone());
        });
    if (r.too_long) {
        splitting_fault(kMaepSocket, "a record longer than 2 MiB; connection closed", r.dropped);
        stream->closing = true;
        if (publisher) close_publisher(*publisher);
    }
}

void config_plugin::on_alarm_message(const std::shared_ptr<hv::SocketChannel>& publisher,
                                     HBuf* buf) {
    if (publisher && alarm_server && alarm_server->is_refused(*publisher)) return;
    const std::string text = text_less_last_byte(buf);
    records_received[kAlarmSocket].fetch_add(1);
    WEB_LOG_DEBUG("got message via vorn: %s", text.c_str());
    if (text.empty() || !admissible(text, kAlarmSocket)) return;
    // Delivered as received, before anything looks inside: a text that may
    // announce a reload is on its way to every client (its batch written
    // out) before the deadline that the reload notice reads changes.
    queue_delivery(kAlarmSocket, text, delivery_batch::audience::everyone());
    if (!may_announce_reload(text)) return;
    flush_deliveries(kAlarmSocket);
    update_reload_deadline(text);
}

void config_plugin::on_mgr_api_message(const std::shared_ptr<hv::SocketChannel>& publisher,
                                       HBuf* buf) {
    if (buf == nullptr) return;
    const auto stream = stream_of(mgr_api_server.get(), publisher);
    if (!stream) return;
    const auto r = stream->mgr_api.feed(
        buf->base, buf->len, [this](publisher_splitting::piece_kind kind, std::string_view piece) {
            // What cannot be delimited is taken less its last byte.
            if (kind == publisher_splitting::piece_kind::undelimited && !piece.empty())
                piece.remove_suffix(1);
            records_received[kMgrApiSocket].fetch_add(1);
            if (mgr_api_server) mgr_api_server->count_message();
            route_mgr_api_text(std::string(piece));
        });
    if (r.too_long) {
        splitting_fault(kMgrApiSocket, "a message longer than 2 MiB; connection closed", r.dropped);
        stream->closing = true;
        if (publisher) close_publisher(*publisher);
    }
}

void config_plugin::route_mgr_api_text(std::string text) {
    WEB_LOG_DEBUG("got message from mgr api %s", text.c_str());
    if (text.empty() || !admissible(text, kMgrApiSocket)) return;
    const int sid = extract_sid_from_message(text);
    if (sid == kvn::kBroadcastSid) {
        queue_delivery(kMgrApiSocket, text, delivery_batch::audience::everyone());
    } else if (sid == kvn::kInvalidSid) {
        WEB_LOG_ERROR("invalid sid. do nothing.");
    } else {
        queue_delivery(kMgrApiSocket, text, delivery_batch::audience::session(sid));
    }
}
