// The binary records shared with the device's other processes: message_s
// (maep socket), alarm_s (command 8216) and peer_s (the peer directory's
// out-record). Their layout is checked at compile time for the processor the
// test is built for, and fixed byte fixtures, written down by their wire
// offsets, are decoded through the structures at run time. The same source
// runs natively and, cross-built, under qemu-aarch64.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "alarm-records.h"
#include "peers.h"
#include "test_support.h"

// ---- compile-time layout ------------------------------------------------

// alarm_s integers are read in the processor's own order, which the device
// defines as little-endian; a big-endian build would read other values.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the device's records are little-endian");

#define FIELD_AT(type, field, offset, size)                                       \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset"); \
    static_assert(sizeof(type::field) == (size), #type "." #field " size")

static_assert(std::is_standard_layout_v<message_s>, "message_s is a plain record");
static_assert(std::is_trivially_copyable_v<message_s>, "message_s is a plain record");
FIELD_AT(message_s, command, 0, 2);
FIELD_AT(message_s, header, 2, 50);
static_assert(offsetof(message_s, payload) == 52, "message_s.payload offset");
static_assert(sizeof(message_s) == 52, "message_s fixed part");
// The payload at offset 52 must be able to hold an alarm_s in place.
static_assert(alignof(message_s) == 1 && 52 % alignof(alarm_s) == 0, "message_s alignment");

static_assert(std::is_standard_layout_v<alarm_s>, "alarm_s is a plain record");
static_assert(std::is_trivially_copyable_v<alarm_s>, "alarm_s is a plain record");
static_assert(std::is_same_v<decltype(alarm_s::alarm_code), uint32_t>, "alarm_code is u32");
static_assert(std::is_same_v<decltype(alarm_s::time_before_reload), int32_t>, "time is s32");
FIELD_AT(alarm_s, alarm_code, 0, 4);
FIELD_AT(alarm_s, time_before_reload, 24, 4);
FIELD_AT(alarm_s, ap_id, 56, 64);
static_assert(offsetof(alarm_s, message_text) == 120, "alarm_s.message_text offset");
static_assert(sizeof(alarm_s) == 120 && alignof(alarm_s) == 4, "alarm_s fixed part");

static_assert(std::is_standard_layout_v<peer_s>, "peer_s is a plain record");
static_assert(std::is_trivially_copyable_v<peer_s>, "peer_s is a plain record");
static_assert(std::is_same_v<decltype(peer_s::peer_id), uint32_t>, "peer_id is u32");
static_assert(std::is_same_v<decltype(peer_s::secondary_id), uint16_t>, "secondary_id is u16");
FIELD_AT(peer_s, peer_id, 0, 4);
FIELD_AT(peer_s, secondary_id, 4, 2);
FIELD_AT(peer_s, peer_name, 6, 32);
FIELD_AT(peer_s, has_socket, 38, 1);
FIELD_AT(peer_s, socket_path, 39, 108);
// 147 bytes of fields, one byte of tail padding.
static_assert(sizeof(peer_s) == 148 && alignof(peer_s) == 4, "peer_s size");

#undef FIELD_AT

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kPeerFieldBytes = 147;  // peer_s without its tail padding

// A byte fixture: `size` bytes, zero except for the listed runs.
struct Run {
    size_t offset;
    Bytes bytes;
    Run(size_t at, std::initializer_list<uint8_t> b) : offset(at), bytes(b) {}
    Run(size_t at, const char* text) : offset(at), bytes(text, text + std::strlen(text)) {}
    Run(size_t at, size_t count, uint8_t value) : offset(at), bytes(count, value) {}
};

Bytes fixture(size_t size, std::initializer_list<Run> runs) {
    Bytes out(size, 0);
    for (const Run& r : runs) {
        if (r.offset + r.bytes.size() > size)
            ADD_FAILURE() << "fixture run past its end";
        else
            std::memcpy(out.data() + r.offset, r.bytes.data(), r.bytes.size());
    }
    return out;
}

// Bytes as the plug-in sees them: in a buffer aligned like the records.
class Aligned {
  public:
    explicit Aligned(const Bytes& b) : words_((b.size() + 3) / 4 + 1, 0) {
        std::memcpy(words_.data(), b.data(), b.size());
    }
    const message_s* message() const {
        return static_cast<const message_s*>(static_cast<const void*>(words_.data()));
    }

  private:
    std::vector<uint32_t> words_;
};

uint16_t command_of(const message_s* m) {
    return static_cast<uint16_t>((m->command[0] << 8) | m->command[1]);
}

const alarm_s* alarm_of(const message_s* m) {
    return static_cast<const alarm_s*>(static_cast<const void*>(m->payload));
}

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i % 16 == 0) s += "\n  " + std::to_string(i) + ":";
        s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// ---- message_s carrying an alarm_s -------------------------------------

struct AlarmCase {
    const char* what;
    Bytes wire;  // message_s + alarm_s, by wire offsets
    uint32_t alarm_code;
    int32_t time_before_reload;
    std::string ap_id;  // what the 64-byte field holds, up to its NUL
    std::string message_text;
};

const std::vector<AlarmCase>& alarm_cases() {
    static const std::vector<AlarmCase> cases = {
        {"client alarm with a short ap_id",
         fixture(52 + 120 + 35,
                 {
                     {0, {0x20, 0x18}},                    // command 8216, big-endian
                     {52 + 0, {0xD4, 0xC3, 0xB2, 0xA1}},   // alarm_code, little-endian
                     {52 + 24, {0xC0, 0x1D, 0xFE, 0xFF}},  // time_before_reload -123456
                     {52 + 56, "AP-0042"},                 // ap_id, NUL-padded
                     {52 + 120, "{\"client_mac\":\"00:11:22:33:44:55\"}"},  // then its NUL
                 }),
         0xA1B2C3D4u, -123456, "AP-0042", "{\"client_mac\":\"00:11:22:33:44:55\"}"},
        {"reload alarm whose ap_id fills its field",
         fixture(52 + 120 + 1,
                 {
                     {0, {0x20, 0x18}},
                     {52 + 0, {0x5A, 0x00, 0x00, 0x00}},   // alarm_code 90
                     {52 + 24, {0x1E, 0x00, 0x00, 0x00}},  // time_before_reload 30
                     {52 + 56, 64, 'Z'},                   // 64 bytes, no NUL
                 }),                                       // message_text "" at 172
         90u, 30, std::string(64, 'Z'), ""},
    };
    return cases;
}

TEST(BinaryContract, AlarmMessageFixtureDecodesThroughTheRecords) {
    for (const AlarmCase& c : alarm_cases()) {
        SCOPED_TRACE(c.what);
        const Aligned buffer(c.wire);
        const message_s* m = buffer.message();
        EXPECT_EQ(command_of(m), kCmdAlarm);
        const alarm_s* a = alarm_of(m);
        EXPECT_EQ(a->alarm_code, c.alarm_code);
        EXPECT_EQ(a->time_before_reload, c.time_before_reload);
        EXPECT_EQ(std::string(a->ap_id, strnlen(a->ap_id, kApIdSize)), c.ap_id);
        // message_text starts right after the 64-byte ap_id, whether or not
        // ap_id has its NUL.
        EXPECT_EQ(std::string(a->message_text), c.message_text);
        EXPECT_EQ(
            reinterpret_cast<const uint8_t*>(a->message_text) - reinterpret_cast<const uint8_t*>(m),
            52 + 120);
    }
}

TEST(BinaryContract, RecordBuildersWriteTheFixtureBytes) {
    // The simulator and the tools build records with these helpers; what they
    // send must be exactly what the plug-in decodes.
    for (const AlarmCase& c : alarm_cases()) {
        SCOPED_TRACE(c.what);
        const Bytes built = records::build_message(
            kCmdAlarm,
            records::build_alarm(c.alarm_code, c.time_before_reload, c.ap_id, c.message_text));
        EXPECT_EQ(built, c.wire) << "built:" << hex(built) << "\nfixture:" << hex(c.wire);
    }
}

TEST(BinaryContract, CommandIsReadBigEndian) {
    struct Case {
        uint8_t first, second;
        uint16_t command;
    };
    const Case cases[] = {
        {0x12, 0xF4, kCmdCfgmgrApplied},
        {0x12, 0xFA, kCmdCfgmgrRestore},
        {0x12, 0xFB, kCmdCfgmgrRollback},
        {0x12, 0xFC, kCmdCfgmgrConfirm},
        {0x20, 0x18, kCmdAlarm},
        {0x18, 0x20, 0x1820},  // 8216 in the wrong order is another command
        {0xFF, 0xFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command);
        const Bytes wire = fixture(52, {{0, {c.first, c.second}}});
        EXPECT_EQ(command_of(Aligned(wire).message()), c.command);
        EXPECT_EQ(records::build_message(c.command, {}), wire);
    }
}

// ---- peer_s --------------------------------------------------------------

// The record of peer 60 as the library hands it to its callers.
Bytes peer60_fixture() {
    return fixture(kPeerFieldBytes, {
                                        {0, {0x3C, 0x00, 0x00, 0x00}},  // peer_id 60
                                        {4, {0x5B, 0x00}},              // secondary_id 91
                                        {6, "webs"},                    // peer_name, NUL-padded
                                        {38, {0x01}},                   // has_socket true
                                        {39, "/var/sockets/vorn_webs.sock"},  // socket_path
                                    });
}

Bytes field_bytes(const peer_s& p) {
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    return Bytes(b, b + kPeerFieldBytes);
}

TEST(BinaryContract, PeerFixtureDecodesThroughTheRecord) {
    peer_s p;
    std::memset(&p, 0xCC, sizeof p);
    const Bytes wire = peer60_fixture();
    std::memcpy(&p, wire.data(), wire.size());
    EXPECT_EQ(p.peer_id, 60u);
    EXPECT_EQ(p.secondary_id, 91u);
    EXPECT_STREQ(p.peer_name, "webs");
    EXPECT_TRUE(p.has_socket);
    EXPECT_STREQ(p.socket_path, "/var/sockets/vorn_webs.sock");
}

TEST(BinaryContract, PeerDirectoryFillsTheFixtureBytes) {
    // From the directory file ...
    const std::string path = testsupport::root() + "/contract-peers";
    std::ofstream(path) << "60:91:webs:true:/var/sockets/vorn_webs.sock\n";
    peer_s looked_up;
    std::memset(&looked_up, 0, sizeof looked_up);
    ASSERT_TRUE(peers_lookup2(path.c_str(), &looked_up, 60));
    EXPECT_EQ(field_bytes(looked_up), peer60_fixture())
        << "lookup:" << hex(field_bytes(looked_up)) << "\nfixture:" << hex(peer60_fixture());

    // ... and from the table built into the library.
    const peer_s* row = nullptr;
    for (const peer_s& r : builtin_peers)
        if (r.peer_id == 60) row = &r;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(field_bytes(*row), peer60_fixture())
        << "builtin:" << hex(field_bytes(*row)) << "\nfixture:" << hex(peer60_fixture());
}

}  // namespace
