// The peer directory: the file format that peers_generate writes and the
// rules by which peers_lookup2 reads it.
#include "peers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_paths.h"
#include "test_support.h"

namespace {

std::string temp_file(const std::string& name) {
    return testsupport::root() + "/" + name;
}

void write_file(const std::string& path, const std::string& content) {
    // Binary mode keeps bytes such as "\r\n" as given, and truncation lets the lookup cases reuse
    // one file name. The stream closes on return, so the content is on file before a lookup opens
    // it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Splits at each newline and keeps empty lines. "a\n\nb" gives "a", "" and "b", while "a\n" gives
// just "a", because a final newline starts no further line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // unterminated tail
    return lines;
}

// A record filled with a pattern, so that bytes the lookup leaves alone show.
peer_s dirty_record() {
    peer_s p;
    std::memset(&p, 0xAA, sizeof p);
    return p;
}

// The whole field as bytes: the text followed by NUL padding.
std::string padded(const std::string& text, size_t size) {
    // Cuts first, then fills. For a 32-byte field "webs" becomes 4 characters and 28 NULs, while a
    // 40-character name becomes its first 32 characters with no NUL.
    std::string s = text.substr(0, size);
    s.resize(size, '\0');
    return s;
}

// The expected fields have defaults, so a case that must miss can stop after found.
struct LookupCase {
    const char* what;
    std::string content;
    int id;
    bool found;
    // Expected record when found.
    uint32_t peer_id = 0;
    uint16_t secondary_id = 0;
    std::string name = "";
    bool has_socket = false;
    std::string path = "";
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.what;
}

// Must equal a line that peers_generate writes, because WritesOneLinePerBuiltinPeer searches the
// generated text for it.
const std::string kWebs = "60:91:webs:true:/var/sockets/vorn_webs.sock";
const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
// One slash and 119 letters make 120 bytes, 12 more than the 108 that the lookup is expected to
// keep.
const std::string k120 = "/" + std::string(119, 'p');

class PeersLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PeersLookupTest, ReadsEntryByTheDirectoryRules) {
    const LookupCase& c = GetParam();
    const std::string path = temp_file("lookup-case");
    write_file(path, c.content);
    peer_s p = dirty_record();
    // A wrong result ends the case here, since the fields below mean nothing unless the lookup
    // succeeded.
    ASSERT_EQ(peers_lookup2(path.c_str(), &p, c.id), c.found);
    if (!c.found) return;
    EXPECT_EQ(p.peer_id, c.peer_id);
    EXPECT_EQ(p.secondary_id, c.secondary_id);
    // Built from pointer and size, so all bytes of the field take part. This needs no NUL in a
    // full field, and any leftover 0xAA from dirty_record shows up as a difference.
    EXPECT_EQ(std::string(p.peer_name, sizeof p.peer_name), padded(c.name, sizeof p.peer_name));
    EXPECT_EQ(p.has_socket, c.has_socket);
    if (c.has_socket) {
        EXPECT_EQ(std::string(p.socket_path, sizeof p.socket_path),
                  padded(c.path, sizeof p.socket_path));
    } else {
        // Without a socket only the first byte has to be NUL; the rest of the path is not checked.
        EXPECT_EQ(p.socket_path[0], '\0');
    }
}

// An entry is a word with at least four colons: id, second number, name, flag, path. Several
// numbers expose narrowing. 65627 is 65536 + 91, so its low 16 bits are 91. 2147483647 still fits
// an int and keeps 0xFFFF, but 2147483648 does not, so that entry is skipped. 4294967356 is 2^32 +
// 60 and would pass for 60 if cut to 32 bits; the expected path proves that the later entry was
// taken. Searching "abc" for id 0 shows that a failed parse does not count as zero.
const LookupCase kLookupCases[] = {
    {"the entry of peer 60", kWebs + "\n", 60, true, 60, 91, "webs", true,
     "/var/sockets/vorn_webs.sock"},
    {"another id is not there", kWebs + "\n", 61, false},
    {"empty file", "", 60, false},
    {"false keeps no path", "60:91:webs:false:/tmp/x\n", 60, true, 60, 91, "webs", false},
    {"TRUE is not true", "60:91:webs:TRUE:/tmp/x\n", 60, true, 60, 91, "webs", false},
    {"first of two entries wins", kWebs + "\n60:1:other:true:/b\n", 60, true, 60, 91, "webs", true,
     "/var/sockets/vorn_webs.sock"},
    {"three colons are skipped", "60:91:webs:true\n60:5:next:true:/n\n", 60, true, 60, 5, "next",
     true, "/n"},
    {"rest of the word is the path", "60:91:webs:true:/a:b\n", 60, true, 60, 91, "webs", true,
     "/a:b"},
    {"empty name and path", "60:91::true:\n", 60, true, 60, 91, "", true, ""},
    {"40-byte name is cut to 32", "60:91:" + k40 + ":true:/x\n", 60, true, 60, 91,
     k40.substr(0, 32), true, "/x"},
    {"120-byte path is cut to 108", "60:91:webs:true:" + k120 + "\n", 60, true, 60, 91, "webs",
     true, k120.substr(0, 108)},
    {"second field keeps its low 16 bits", "60:65627:webs:true:/x\n", 60, true, 60, 91, "webs",
     true, "/x"},
    {"negative second field wraps", "60:-1:webs:true:/x\n", 60, true, 60, 0xFFFF, "webs", true,
     "/x"},
    {"sign and trailing characters", "+60xyz:91z:webs:true:/x\n", 60, true, 60, 91, "webs", true,
     "/x"},
    {"words split at spaces and tabs", "1:1:a:false: \t" + kWebs + "\r\n", 60, true, 60, 91, "webs",
     true, "/var/sockets/vorn_webs.sock"},
    {"no final newline", kWebs, 60, true, 60, 91, "webs", true, "/var/sockets/vorn_webs.sock"},
    {"space in the name breaks the entry", "60:91:we bs:true:/x\n", 60, false},
    {"space in the path ends the path", "60:91:webs:true:/var/my sock\n", 60, true, 60, 91, "webs",
     true, "/var/my"},
    // Entries whose numbers are not ints are skipped; the search goes on.
    {"first field without digits", "abc:91:webs:true:/x\n", 0, false},
    {"first field beyond int", "4294967356:91:webs:true:/x\n" + kWebs + "\n", 60, true, 60, 91,
     "webs", true, "/var/sockets/vorn_webs.sock"},
    {"first field far beyond int", "99999999999999999999999:91:w:true:/x\n", 0, false},
    {"second field without digits", "60::bad:true:/x\n60:7:good:true:/g\n", 60, true, 60, 7, "good",
     true, "/g"},
    {"second field beyond int", "60:2147483648:bad:true:/x\n60:7:good:true:/g\n", 60, true, 60, 7,
     "good", true, "/g"},
    {"int range edge is accepted", "60:2147483647:edge:true:/x\n", 60, true, 60, 0xFFFF, "edge",
     true, "/x"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeersLookupTest, ::testing::ValuesIn(kLookupCases),
                         testsupport::CaseName{});

TEST(PeersLookup, NameOfThirtyTwoBytesHasNoNul) {
    const std::string path = temp_file("name32");
    write_file(path, "60:91:" + k40 + ":true:/x\n");
    peer_s p = dirty_record();
    ASSERT_TRUE(peers_lookup2(path.c_str(), &p, 60));
    // The name fills the field completely, so code that reads peer_name has to bound itself by the
    // field size.
    EXPECT_EQ(std::memchr(p.peer_name, '\0', sizeof p.peer_name), nullptr);
}

TEST(PeersLookup, AbandonedWordsLeaveTheFieldsTheyStored) {
    // Callers must not use the record after a miss, but nothing past the
    // point where a word broke off is touched.
    const std::string path = temp_file("partial");
    // The first word is complete, so it fills the whole record although its id is not 99. The
    // second has just two colons: 7 and 8 are stored, then the word breaks off before its name is,
    // which leaves "webs" and the socket flag from the first word.
    write_file(path, kWebs + "\n7:8:ab\n");
    peer_s p = dirty_record();
    ASSERT_FALSE(peers_lookup2(path.c_str(), &p, 99));
    EXPECT_EQ(p.peer_id, 7u);
    EXPECT_EQ(p.secondary_id, 8u);
    EXPECT_STREQ(p.peer_name, "webs");
    EXPECT_TRUE(p.has_socket);
}

TEST(PeersLookup, MissingFileAnswersFalse) {
    peer_s p{};
    EXPECT_FALSE(peers_lookup2(temp_file("no-such-file").c_str(), &p, 60));
    EXPECT_FALSE(peers_lookup2(testsupport::root().c_str(), &p, 60));  // a directory
}

TEST(PeersLookup, DefaultDirectoryIsResolvedUnderTheDeviceRoot) {
    const std::string path = devpaths::resolve(devpaths::kPeersFile);
    // Stops the test before write_file and unlink could touch a path outside the test root.
    ASSERT_EQ(path, testsupport::root() + "/var/lib/vorn/peers");
    write_file(path, kWebs + "\n");
    peer_s p{};
    EXPECT_TRUE(peers_lookup(&p, 60));
    EXPECT_STREQ(p.socket_path, "/var/sockets/vorn_webs.sock");
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The miss after unlink shows that peers_lookup goes back to the file and does not answer from
    // an earlier read.
    EXPECT_FALSE(peers_lookup(&p, 60));
}

TEST(PeersGenerate, WritesOneLinePerBuiltinPeer) {
    const std::string path = temp_file("generated");
    write_file(path, std::string(20000, 'x'));  // longer than the result: truncated
    const vorn_result_t r = peers_generate(path.c_str());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, 0u);
    const std::string text = testsupport::read_file(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 64u);
    size_t without_socket = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const peer_s& row = builtin_peers[i];
        const std::string head = std::to_string(row.peer_id) + ":" +
                                 std::to_string(row.secondary_id) + ":" + row.peer_name + ":";
        if (row.has_socket) {
            EXPECT_EQ(lines[i], head + "true:" + row.socket_path);
        } else {
            EXPECT_EQ(lines[i], head + "false:");
            ++without_socket;
        }
    }
    EXPECT_EQ(without_socket, 13u);
    EXPECT_NE(text.find("\n" + kWebs + "\n"), std::string::npos);
}

TEST(PeersGenerate, EveryBuiltinPeerIsFoundAgain) {
    const std::string path = temp_file("roundtrip");
    ASSERT_TRUE(peers_generate(path.c_str()).ok);
    // Looking up each row by id relies on ids being unique in the table. The first entry wins, so
    // a second row with the same id would be compared with the wrong record.
    for (const peer_s& row : builtin_peers) {
        SCOPED_TRACE(row.peer_name);
        peer_s p = dirty_record();
        ASSERT_TRUE(peers_lookup2(path.c_str(), &p, static_cast<int>(row.peer_id)));
        EXPECT_EQ(p.peer_id, row.peer_id);
        EXPECT_EQ(p.secondary_id, row.secondary_id);
        // Compares the whole field, so the padding after the name must match the built-in row too.
        EXPECT_EQ(std::memcmp(p.peer_name, row.peer_name, sizeof p.peer_name), 0);
        EXPECT_EQ(p.has_socket, row.has_socket);
        // The path is compared only for rows with a socket, as a lookup without one promises no
        // more than an empty string.
        if (row.has_socket) {
            EXPECT_EQ(std::memcmp(p.socket_path, row.socket_path, sizeof p.socket_path), 0);
        }
    }
    peer_s p{};
    // Ids that are absent from the built-in table have to miss in a full directory as well.
    EXPECT_FALSE(peers_lookup2(path.c_str(), &p, 22));
    EXPECT_FALSE(peers_lookup2(path.c_str(), &p, 65));
}

TEST(PeersGenerate, MissingDirectoryAnswersFalseTwoAndCreatesNothing) {
    const std::string dir = temp_file("no-such-dir");
    const vorn_result_t r = peers_generate((dir + "/peers").c_str());
    EXPECT_FALSE(r.ok);
    // The value carries the errno of the failure; 2 is ENOENT.
    EXPECT_EQ(r.value, 2u);
    struct stat st {};
    // stat has to fail, which proves that the missing parent directory was not created on the way.
    EXPECT_NE(stat(dir.c_str(), &st), 0);
}

TEST(PeersGenerate, FullDiskIsNotReportedAsWritten) {
    // /dev/full can be opened, but writes to it fail with ENOSPC. The error therefore appears only
    // when data is written out, and a writer that checked just the open would report success.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const vorn_result_t r = peers_generate("/dev/full");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, static_cast<uint64_t>(ENOSPC));
}

// A directory that cannot be written completely replaces nothing: the
// previous file stays as it was, or there is none, and no temporary file is
// left beside it. The write fails on a file size limit in a child process.
TEST(PeersGenerate, AFailedWriteLeavesThePreviousFileOrNone) {
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "previous file" : "no file");
        const std::string dir = temp_file(previous ? "gen-previous" : "gen-none");
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string path = dir + "/peers";
        const std::string old_text = "60:0:webs:true:/var/sockets/vorn_webs.sock\n";
        if (previous) std::ofstream(path) << old_text;

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit small{200, 200};  // bytes: a few lines of 64
            ::setrlimit(RLIMIT_FSIZE, &small);
            const vorn_result_t r = peers_generate(path.c_str());
            ::_exit(r.ok ? 0 : r.value == EFBIG ? 3 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3) << "the write must fail with EFBIG";

        struct stat st {};
        if (previous) {
            EXPECT_EQ(testsupport::read_file(path), old_text);
        } else {
            EXPECT_NE(::stat(path.c_str(), &st), 0);
        }
        size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, previous ? 1u : 0u) << "a temporary file was left behind";
    }
}

// Written completely, the new directory replaces the old one, readable by
// every process of the device.
TEST(PeersGenerate, ACompleteWriteReplacesThePreviousFile) {
    const std::string path = temp_file("gen-replace");
    std::ofstream(path) << "old\n";
    ASSERT_TRUE(peers_generate(path.c_str()).ok);
    peer_s p{};
    EXPECT_TRUE(peers_lookup2(path.c_str(), &p, 60));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The directory as peers_generate writes it, for comparing.
std::string reference_directory() {
    const std::string path = temp_file("gen-reference");
    EXPECT_TRUE(peers_generate(path.c_str()).ok);
    return testsupport::read_file(path);
}

// Replacing a file keeps what the device gave it: its mode and its owner
// (another user's file, when this process may change owners).
TEST(PeersGenerate, TheReplacedFileKeepsItsModeAndOwner) {
    const std::string path = temp_file("gen-keep");
    std::ofstream(path) << "old\n";
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool can_chown = ::geteuid() == 0;
    if (can_chown) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    ASSERT_TRUE(peers_generate(path.c_str()).ok);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was not replaced whole";
    EXPECT_EQ(testsupport::read_file(path), reference_directory());
    if (!can_chown) std::printf("[ skipped  ] the owner part needs root\n");
}

// A folder that cannot take a temporary file, with a file in it that can be
// written: the file is written in place, whole, and a write that fails
// there answers (false, errno). The folders:
//   - read-only: its mode refuses new files to an unprivileged user (the
//     generating process drops root first, when it has it);
//   - immutable: chattr +i, which refuses new files even to root (skipped
//     where the file system or the privileges do not allow the flag).
// The generating process runs apart, so that it can drop privileges and take
// a file size limit (the failing case).
class FolderThatTakesNoNewFile : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/peers-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/peers";
        std::ofstream(path_) << "old\n";
        ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
        immutable_ = std::string(GetParam()) == "immutable";
        if (immutable_) {
            if (!set_immutable(true)) GTEST_SKIP() << "no immutable flag here";
        } else {
            ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
        }
    }
    void TearDown() override {
        if (immutable_) set_immutable(false);
        ::chmod(dir_.c_str(), 0755);
        std::filesystem::remove_all(dir_);
    }
    bool set_immutable(bool on) {
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    // peers_generate in a child process: its result as an exit status (0
    // ok, else the errno, 255 when it would not fit).
    int generate_apart(rlim_t file_size_limit) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (!immutable_ && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(254);
            if (file_size_limit != RLIM_INFINITY) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit small{file_size_limit, file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &small);
            }
            const vorn_result_t r = peers_generate(path_.c_str());
            ::_exit(r.ok ? 0 : r.value < 254 ? static_cast<int>(r.value) : 255);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    size_t entries() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            (void)e;
            ++n;
        }
        return n;
    }
    std::string dir_, path_;
    bool immutable_ = false;
};

TEST_P(FolderThatTakesNoNewFile, TheFileIsWrittenInPlace) {
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    EXPECT_EQ(generate_apart(RLIM_INFINITY), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(testsupport::read_file(path_), reference_directory());
    EXPECT_EQ(entries(), 1u);
}

TEST_P(FolderThatTakesNoNewFile, AFailedWriteInPlaceAnswersItsErrno) {
    EXPECT_EQ(generate_apart(200), EFBIG);
    EXPECT_EQ(entries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderThatTakesNoNewFile,
                         ::testing::Values("read_only", "immutable"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

}  // namespace
