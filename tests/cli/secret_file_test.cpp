// Password files: the first line is the password; a file without one is an
// error that names the file, never a login with "".
#include "secret_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace {

struct secret_case {
    const char* what;
    std::string content;
    bool ok;
    std::string secret_or_error;  // the password, or a part of the error
};

class SecretFile : public ::testing::TestWithParam<secret_case> {};

TEST_P(SecretFile, TheFirstLineWithoutItsLineEndOrAnError) {
    const auto& c = GetParam();
    const std::string path = testsupport::root() + "/secret-" + c.what;
    std::ofstream(path, std::ios::binary) << c.content;
    std::string secret = "unchanged", error;
    EXPECT_EQ(webcfg::read_secret_file(path, "the password file", secret, error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(secret, c.secret_or_error);
    } else {
        EXPECT_EQ(secret, "unchanged");
        EXPECT_NE(error.find("the password file " + path + " holds no password"), std::string::npos)
            << error;
        EXPECT_NE(error.find(c.secret_or_error), std::string::npos) << error;
        EXPECT_NE(error.find("write the password on that line"), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretFile,
    ::testing::Values(secret_case{"newline", "pw-1\n", true, "pw-1"},
                      secret_case{"no_newline", "pw-1", true, "pw-1"},
                      secret_case{"crlf", "pw-1\r\n", true, "pw-1"},
                      secret_case{"second_line_ignored", "pw-1\nother\n", true, "pw-1"},
                      secret_case{"inner_and_outer_spaces_kept", " p w \n", true, " p w "},
                      secret_case{"empty", "", false, "its first line is empty"},
                      secret_case{"only_newline", "\n", false, "its first line is empty"},
                      secret_case{"only_crlf", "\r\n", false, "its first line is empty"},
                      secret_case{"first_line_empty", "\npw-1\n", false, "its first line is empty"},
                      secret_case{"blanks", " \t \n", false, "white space only"}),
    testsupport::CaseName{});

TEST(SecretFile, AMissingFileIsNamed) {
    const std::string path = testsupport::root() + "/no-such-secret";
    std::string secret, error;
    EXPECT_FALSE(webcfg::read_secret_file(path, "the password file", secret, error));
    EXPECT_NE(error.find("cannot read the password file " + path), std::string::npos) << error;
}

}  // namespace
