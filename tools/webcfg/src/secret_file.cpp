#include "secret_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace webcfg {

bool read_secret_file(const std::string& path, const std::string& what, std::string& secret,
                      std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        error = what + " " + path + " holds no password: its first line is " +
                (line.empty() ? "empty" : "white space only") + "; write the password on that line";
        return false;
    }
    secret = std::move(line);
    return true;
}

}  // namespace webcfg
