#pragma once
// session_journal: the sessions this daemon holds at the management
// service, kept in a file for as long as they live, so that the next
// daemon after an unclean stop (SIGKILL, a crash) can end them: their edit
// lock and their place in the service's per-user limit would otherwise
// stay until the service's own expiry.
//
// One JSON text a line, appended as sessions open and end:
//   {"open":12,"user":"admin"}
//   {"end":12}
// Each line is written before the client learns of its session, with one
// write() on a descriptor opened O_APPEND: a process that is killed leaves
// every line it wrote (the kernel has them); a torn last line, which only a
// crash of the whole system can leave, is passed over. The file is
// rewritten (beside it, then renamed) when it holds four times more lines
// than live sessions, and at start.
//
// Thread rules: any thread (one mutex inside).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "thread_annotations.h"

namespace webconfigd {

class session_journal {
  public:
    struct entry {
        int sid = 0;
        std::string user;
    };

    explicit session_journal(std::string path);
    ~session_journal();
    session_journal(const session_journal&) = delete;
    session_journal& operator=(const session_journal&) = delete;

    // At start, before any session opens: the sessions that the file lists
    // as open (what a previous daemon left), and the file started anew with
    // `kept` of them (those the caller could not end). False, with the
    // reason, when the file cannot be written; the daemon then runs without
    // it.
    bool open(std::vector<entry>& left, std::string& error);
    void keep(const std::vector<entry>& kept);

    void opened(int sid, const std::string& user) EXCLUDES(mutex_);
    void ended(int sid) EXCLUDES(mutex_);

    // The sessions listed in `text` as open (for tests and open()).
    static std::vector<entry> parse(const std::string& text);

  private:
    void append_locked(const std::string& line) REQUIRES(mutex_);
    bool rewrite_locked(std::string& error) REQUIRES(mutex_);

    const std::string path_;
    cp::mutex mutex_;
    int fd_ GUARDED_BY(mutex_) = -1;
    std::map<int, std::string> live_ GUARDED_BY(mutex_);
    size_t lines_ GUARDED_BY(mutex_) = 0;
};

}  // namespace webconfigd
