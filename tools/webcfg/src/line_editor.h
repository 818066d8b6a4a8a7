#pragma once
// A small line editor for webcfg's interactive prompt: the line is edited
// in place (left/right, Home/End, Ctrl-A/E, Backspace, Delete, Ctrl-U/K/W)
// and Up/Down walk through the lines entered before. Enter ends a line,
// Ctrl-D on an empty line ends the input, Ctrl-C drops the line.
//
// line_editor holds the state and takes one byte at a time, so it is tested
// without a terminal; read_line drives it from a terminal in raw mode.
// The cursor moves by whole UTF-8 characters; each counts as one column.
//
// Thread rules: one thread at a time per editor.

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace webcfg {

class line_editor {
  public:
    enum class step {
        editing,    // more bytes needed
        done,       // Enter: line() is the line
        end,        // Ctrl-D on an empty line
        cancelled,  // Ctrl-C: the line was dropped
    };

    explicit line_editor(size_t history_limit = 500) : limit_(history_limit) {}

    // Starts a new line (after done, end or cancelled).
    void begin();
    step feed(unsigned char byte);

    const std::string& line() const { return line_; }
    size_t cursor() const { return cursor_; }  // a byte offset into line()
    // Columns from the start of the line to the cursor.
    size_t cursor_column() const;

    // Adds `line` to the history (not an empty one, nor a repeat of the last).
    void remember(const std::string& line);
    const std::vector<std::string>& history() const { return history_; }

  private:
    void insert(unsigned char byte);
    void erase_before();
    void erase_at();
    void left();
    void right();
    void recall(int direction);
    void escape(unsigned char byte);

    std::string line_;
    size_t cursor_ = 0;
    std::vector<std::string> history_;
    size_t limit_;
    size_t recall_at_ = 0;  // history_.size(): the line being typed
    std::string typed_;     // the line being typed while walking the history
    std::string sequence_;  // an escape sequence under way
    bool in_escape_ = false;
};

// The terminal `fd` in raw mode (no echo, no line buffering, no signals
// from keys) while it lives; the mode it had comes back at the end. It is
// held for a whole interactive session, not per line: keys typed while a
// request runs wait raw for the next prompt, where switching modes in
// between would drop or mangle them (an early Ctrl-D would become a NUL).
class raw_terminal {
  public:
    explicit raw_terminal(int fd);
    ~raw_terminal();
    raw_terminal(const raw_terminal&) = delete;
    raw_terminal& operator=(const raw_terminal&) = delete;

  private:
    int fd_;
    bool saved_ = false;
    termios mode_{};
};

// Reads one line from `in_fd` (a terminal in raw mode; echo on `out_fd`),
// showing `prompt`. Nothing at the end of the input. Ctrl-C gives a fresh
// prompt.
std::optional<std::string> read_line(line_editor& editor, int in_fd, int out_fd,
                                     const std::string& prompt);

}  // namespace webcfg
