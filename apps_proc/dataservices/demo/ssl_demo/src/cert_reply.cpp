// The certificate server's reply: "CRT" and any fourth byte, the data
// length big-endian in four bytes, then the data over as many chunks as the
// stream brings. The data is kept in a buffer of exactly the announced
// length; nothing is copied past it.
#include <stdlib.h>
#include <string.h>

#include "ssl_demo.h"

cert_reply_reader::~cert_reply_reader() { free(data_); }

void cert_reply_reader::fail(Fault f) {
    state_ = State::failed;
    fault_ = f;
    free(data_);
    data_ = nullptr;
}

cert_reply_reader::State cert_reply_reader::feed(const uint8_t *chunk, size_t len) {
    if (state_ == State::done || state_ == State::failed) return state_;
    if (chunk == nullptr) len = 0;
    size_t at = 0;
    if (state_ == State::header) {
        if (len >= 3 && memcmp(chunk, "CRT", 3) != 0) {
            fail(Fault::bad_magic);
            return state_;
        }
        if (len < kHeader) {   // the first chunk carries the whole header
            fail(Fault::short_header);
            return state_;
        }
        announced_ = uint32_t(chunk[4]) << 24 | uint32_t(chunk[5]) << 16 | uint32_t(chunk[6]) << 8 | chunk[7];
        if (announced_ == 0 || announced_ > kMaxLength) {
            fail(Fault::too_long);
            return state_;
        }
        data_ = static_cast<uint8_t *>(malloc(announced_));
        if (data_ == nullptr) {
            fail(Fault::no_memory);
            return state_;
        }
        state_ = State::data;
        at = kHeader;
    }
    const size_t n = len - at;
    if (n > announced_ - received_) {
        fail(Fault::overrun);
        return state_;
    }
    memcpy(data_ + received_, chunk + at, n);
    received_ += uint32_t(n);
    if (received_ == announced_) state_ = State::done;
    return state_;
}

void cert_reply_reader::end() {
    if (state_ != State::done && state_ != State::failed) fail(Fault::closed);
}

uint8_t *cert_reply_reader::take(uint16_t *len) {
    if (state_ != State::done) return nullptr;
    uint8_t *d = data_;
    data_ = nullptr;
    if (len != nullptr) *len = uint16_t(announced_);
    state_ = State::failed;   // handed over once
    fault_ = Fault::none;
    return d;
}
