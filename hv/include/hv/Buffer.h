#pragma once
// Byte buffers handed to message callbacks.
//
// Thread rules: a buffer is used by one thread at a time. The buffer that a
// message callback receives points into the connection's read storage and is
// valid only for the duration of the callback.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

typedef struct hbuf_s {
    char* base = nullptr;
    size_t len = 0;
    hbuf_s() = default;
    hbuf_s(void* data, size_t size) : base(static_cast<char*>(data)), len(size) {}
} hbuf_t;

// HBuf either views bytes it does not own (HBuf(data, len): no copy) or owns
// a heap block (HBuf(cap), copy(), resize()).
class HBuf : public hbuf_t {
  public:
    HBuf() = default;
    // Views `size` bytes at `data` without copying; the bytes must outlive it.
    HBuf(void* data, size_t size) : hbuf_t(data, size) {}
    explicit HBuf(size_t cap) { resize(cap); }
    // A copy owns its bytes: an empty base, then the bytes copied.
    HBuf(const HBuf& rhs) : hbuf_t() {  // NOLINT(bugprone-copy-constructor-init)
        copy(rhs.base, rhs.len);
    }
    HBuf(HBuf&& rhs) noexcept : hbuf_t(rhs.base, rhs.len), cleanup_(rhs.cleanup_) {
        rhs.base = nullptr;
        rhs.len = 0;
        rhs.cleanup_ = false;
    }
    HBuf& operator=(const HBuf& rhs) {
        if (this != &rhs) copy(rhs.base, rhs.len);
        return *this;
    }
    HBuf& operator=(HBuf&& rhs) noexcept {
        if (this != &rhs) {
            cleanup();
            base = rhs.base;
            len = rhs.len;
            cleanup_ = rhs.cleanup_;
            rhs.base = nullptr;
            rhs.len = 0;
            rhs.cleanup_ = false;
        }
        return *this;
    }
    ~HBuf() { cleanup(); }

    void* data() const { return base; }
    size_t size() const { return len; }
    bool isNull() const { return base == nullptr || len == 0; }

    void cleanup() {
        if (cleanup_) std::free(base);
        base = nullptr;
        len = 0;
        cleanup_ = false;
    }

    // Makes the buffer own `cap` bytes (contents kept up to min(len, cap)).
    void resize(size_t cap) {
        if (cap == 0) {
            cleanup();
            return;
        }
        if (cleanup_) {
            void* p = std::realloc(base, cap);
            if (!p) throw std::bad_alloc();
            base = static_cast<char*>(p);
        } else {
            char* p = static_cast<char*>(std::malloc(cap));
            if (!p) throw std::bad_alloc();
            if (base && len) std::memcpy(p, base, len < cap ? len : cap);
            base = p;
            cleanup_ = true;
        }
        len = cap;
    }

    // Replaces the contents by an owned copy of `size` bytes at `data`.
    void copy(const void* data, size_t size) {
        if (size == 0 || data == nullptr) {
            cleanup();
            return;
        }
        char* p = static_cast<char*>(std::malloc(size));
        if (!p) throw std::bad_alloc();
        std::memcpy(p, data, size);
        cleanup();
        base = p;
        len = size;
        cleanup_ = true;
    }

  private:
    bool cleanup_ = false;
};

namespace hv {
typedef HBuf Buffer;
typedef std::shared_ptr<Buffer> BufferPtr;
}  // namespace hv
