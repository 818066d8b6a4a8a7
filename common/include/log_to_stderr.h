#pragma once
// A handler for the event library's logger (logger_set_handler) that writes
// each line to stderr, ended by exactly one newline. The project's lines end
// with a newline of their own, and libhv's logger adds another; the default
// of libhv's logger is a file in the working folder, so every program hands
// its logger this handler first.
//
// Thread rules: any thread; a line is written whole.

#include <cstdio>

inline void cp_log_to_stderr(int /*level*/, const char* buf, int len) {
    while (len > 1 && buf[len - 1] == '\n' && buf[len - 2] == '\n') --len;
    flockfile(stderr);
    if (len > 0) std::fwrite(buf, 1, static_cast<size_t>(len), stderr);
    if (len <= 0 || buf[len - 1] != '\n') std::fputc('\n', stderr);
    funlockfile(stderr);
    std::fflush(stderr);
}
