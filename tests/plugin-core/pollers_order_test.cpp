// The pollers' delivery walk in id order, seen through the project's own
// channel transports (their on_write hook; libhv offers none).

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pollers_fixture.h"

namespace {

using coretest::kChange;
using coretest::kEditMode;
using coretest::poller_case;
using coretest::Pollers;
using coretest::with_delimiter;
using json = nlohmann::json;

TEST_F(Pollers, EveryUsableAnswerBecomesOneEventOnEveryChannelInIdOrder) {
    struct Case {
        const poller_case* poller;
        json answer;
        const char* event;
    } cases[] = {
        {&kChange,
         {{"data", {{"is_changed", false}}}},
         R"({"info":[{"data":{"is_changed":false},"key":"configuration"}],"name":"is_changed","type":"ALARM_WEB_IS_CONFIGURATION_CHANGED"})"},
        {&kChange,
         {{"data", {{"is_changed", true}, {"other", 1}}}},
         R"({"info":[{"data":{"is_changed":true},"key":"configuration"}],"name":"is_changed","type":"ALARM_WEB_IS_CONFIGURATION_CHANGED"})"},
        {&kEditMode,
         {{"data", {{"is_edit_mode_available", false}, {"locked_by", "admin"}}}},
         R"({"info":[{"data":{"is_edit_mode_available":false,"locked_by":"admin"},"key":"edit-mode"}],"name":"is_edit_mode_available","type":"ALARM_WEB_IS_EDIT_MODE_AVAILABLE"})"},
        {&kEditMode,
         {{"data", {{"is_edit_mode_available", true}}}},
         R"({"info":[{"data":{"is_edit_mode_available":true,"locked_by":null},"key":"edit-mode"}],"name":"is_edit_mode_available","type":"ALARM_WEB_IS_EDIT_MODE_AVAILABLE"})"},
        {&kEditMode,
         {{"data",
           {{"is_edit_mode_available", false}, {"locked_by", {{"sid", 3}, {"user", "Jürgen"}}}}}},
         R"({"info":[{"data":{"is_edit_mode_available":false,"locked_by":{"sid":3,"user":"Jürgen"}},"key":"edit-mode"}],"name":"is_edit_mode_available","type":"ALARM_WEB_IS_EDIT_MODE_AVAILABLE"})"},
    };
    std::mutex order_mutex;
    std::vector<uint32_t> order;
    for (uint32_t id : {7u, 3u, 5u}) {
        auto& c = add(id);
        c.transport->on_write = [&order, &order_mutex, id] {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(id);
        };
    }
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        service.answer_with({c.answer});
        cycle(*c.poller);
        for (const auto& ch : chans) {
            const auto writes = ch.transport->writes();
            ASSERT_EQ(writes.size(), seen + 1);
            EXPECT_EQ(writes.back(), with_delimiter(c.event));
        }
        ++seen;
    }
    std::lock_guard<std::mutex> lock(order_mutex);
    ASSERT_EQ(order.size(), 3 * seen);
    for (size_t i = 0; i < order.size(); i += 3)
        EXPECT_EQ((std::vector<uint32_t>(order.begin() + i, order.begin() + i + 3)),
                  (std::vector<uint32_t>{3, 5, 7}));
}

}  // namespace
