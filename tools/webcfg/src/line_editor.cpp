#include "line_editor.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli.h"

namespace webcfg {
namespace {
bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}
constexpr unsigned char ctrl(char c) {
    return static_cast<unsigned char>(c & 0x1F);
}
}  // namespace

void line_editor::begin() {
    line_.clear();
    cursor_ = 0;
    recall_at_ = history_.size();
    typed_.clear();
    sequence_.clear();
    in_escape_ = false;
}

size_t line_editor::cursor_column() const {
    size_t columns = 0;
    for (size_t i = 0; i < cursor_; ++i)
        if (!continuation(static_cast<unsigned char>(line_[i]))) ++columns;
    return columns;
}

void line_editor::remember(const std::string& line) {
    if (line.empty() || (!history_.empty() && history_.back() == line)) return;
    history_.push_back(line);
    if (history_.size() > limit_) history_.erase(history_.begin());
}

line_editor::step line_editor::feed(unsigned char byte) {
    if (in_escape_) {
        escape(byte);
        return step::editing;
    }
    switch (byte) {
        case '\r':
        case '\n':
            return step::done;
        case ctrl('C'):
            line_.clear();
            cursor_ = 0;
            return step::cancelled;
        case ctrl('D'):
            if (line_.empty()) return step::end;
            erase_at();
            break;
        case 0x7F:
        case ctrl('H'):
            erase_before();
            break;
        case ctrl('A'):
            cursor_ = 0;
            break;
        case ctrl('E'):
            cursor_ = line_.size();
            break;
        case ctrl('B'):
            left();
            break;
        case ctrl('F'):
            right();
            break;
        case ctrl('U'):
            line_.erase(0, cursor_);
            cursor_ = 0;
            break;
        case ctrl('K'):
            line_.erase(cursor_);
            break;
        case ctrl('W'): {
            size_t start = cursor_;
            while (start > 0 && line_[start - 1] == ' ') --start;
            while (start > 0 && line_[start - 1] != ' ') --start;
            line_.erase(start, cursor_ - start);
            cursor_ = start;
            break;
        }
        case ctrl('P'):
            recall(-1);
            break;
        case ctrl('N'):
            recall(+1);
            break;
        case 0x1B:
            in_escape_ = true;
            sequence_.clear();
            break;
        default:
            if (byte >= 0x20) insert(byte);  // other control bytes are ignored
            break;
    }
    return step::editing;
}

// ESC [ A/B/C/D (arrows), ESC [ H/F or ESC O H/F (Home/End), ESC [ 1~ / 4~ /
// 7~ / 8~ (Home/End), ESC [ 3~ (Delete); anything else is dropped whole.
void line_editor::escape(unsigned char byte) {
    sequence_.push_back(static_cast<char>(byte));
    if (sequence_.size() == 1) {
        if (byte != '[' && byte != 'O') in_escape_ = false;
        return;
    }
    if (((byte >= '0' && byte <= '9') || byte == ';') && sequence_.size() < 8)
        return;  // parameters
    in_escape_ = false;
    const std::string s = sequence_.substr(1);
    if (s == "A")
        recall(-1);
    else if (s == "B")
        recall(+1);
    else if (s == "C")
        right();
    else if (s == "D")
        left();
    else if (s == "H" || s == "1~" || s == "7~")
        cursor_ = 0;
    else if (s == "F" || s == "4~" || s == "8~")
        cursor_ = line_.size();
    else if (s == "3~")
        erase_at();
}

void line_editor::insert(unsigned char byte) {
    line_.insert(line_.begin() + static_cast<long>(cursor_), static_cast<char>(byte));
    ++cursor_;
}

void line_editor::left() {
    while (cursor_ > 0) {
        --cursor_;
        if (!continuation(static_cast<unsigned char>(line_[cursor_]))) break;
    }
}

void line_editor::right() {
    while (cursor_ < line_.size()) {
        ++cursor_;
        if (cursor_ == line_.size() || !continuation(static_cast<unsigned char>(line_[cursor_])))
            break;
    }
}

void line_editor::erase_before() {
    const size_t end = cursor_;
    left();
    line_.erase(cursor_, end - cursor_);
}

void line_editor::erase_at() {
    const size_t start = cursor_;
    right();
    line_.erase(start, cursor_ - start);
    cursor_ = start;
}

void line_editor::recall(int direction) {
    if (direction < 0 && recall_at_ == 0) return;
    if (direction > 0 && recall_at_ >= history_.size()) return;
    if (recall_at_ == history_.size()) typed_ = line_;
    recall_at_ = static_cast<size_t>(static_cast<long>(recall_at_) + direction);
    line_ = recall_at_ == history_.size() ? typed_ : history_[recall_at_];
    cursor_ = line_.size();
}

namespace {

void put(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// The prompt and the line again, the rest of the row cleared, the cursor
// put back where it belongs.
void redraw(int fd, const std::string& prompt, const line_editor& e) {
    std::string out = "\r" + prompt + e.line() + "\x1b[K\r";
    const size_t column = prompt.size() + e.cursor_column();
    if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
    put(fd, out);
}

}  // namespace

raw_terminal::raw_terminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &mode_) != 0) return;
    saved_ = true;
    termios raw = mode_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW: what was typed ahead stays to be read.
    ::tcsetattr(fd_, TCSANOW, &raw);
}

raw_terminal::~raw_terminal() {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &mode_);
}

std::optional<std::string> read_line(line_editor& editor, int in_fd, int out_fd,
                                     const std::string& prompt) {
    editor.begin();
    redraw(out_fd, prompt, editor);
    std::optional<std::string> result;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(in_fd, &byte, 1);
        if (n < 0 && errno == EINTR && !g_interrupted.load()) continue;
        if (n <= 0) break;
        const auto s = editor.feed(byte);
        if (s == line_editor::step::done) {
            result = editor.line();
            editor.remember(editor.line());
            break;
        }
        if (s == line_editor::step::end) break;
        if (s == line_editor::step::cancelled) {
            put(out_fd, "^C\r\n");
            editor.begin();
        }
        redraw(out_fd, prompt, editor);
    }
    put(out_fd, "\r\n");
    return result;
}

}  // namespace webcfg
