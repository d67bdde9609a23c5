// The error variants of the F3 send calls: the message, then its count in
// the error-record table by source position.
#include <cstddef>

#include "err.h"
#include "msg.h"

// A fatal error's descriptor is read as a message's full descriptor (the
// F3 RAM trace keeps the failure like any message).
static_assert(sizeof(err_fatal_desc) == sizeof(msg_const_type));
// Equal sizes alone would not notice two members that changed places, so the members read through
// the other type are pinned one by one. A move in either struct then stops the build.
static_assert(offsetof(err_fatal_desc, ss_mask) == offsetof(msg_const_type, desc.ss_mask));
static_assert(offsetof(err_fatal_desc, fmt) == offsetof(msg_const_type, fmt));
static_assert(offsetof(err_fatal_desc, fname) == offsetof(msg_const_type, fname));

namespace {
void hit(uint16_t line, const char *file) { err_msg_hit_record(line, file); }
}  // namespace

// A null descriptor is still passed on to msg_send; only the count is skipped, because its line
// and file are read from the descriptor.
extern "C" void err_msg_send(const msg_const_type *desc) {
    msg_send(desc);
    if (desc) hit(desc->desc.line, desc->fname);
}
// The argument goes to the message alone. Two calls from one line with different a1 hand the same
// line and file to the count.
extern "C" void err_msg_send_1(const msg_const_type *desc, uint32_t a1) {
    msg_send_1(desc, a1);
    if (desc) hit(desc->desc.line, desc->fname);
}
extern "C" void err_msg_send_2(const msg_const_type *desc, uint32_t a1, uint32_t a2) {
    msg_send_2(desc, a1, a2);
    if (desc) hit(desc->desc.line, desc->fname);
}
extern "C" void err_msg_send_3(const msg_const_type *desc, uint32_t a1, uint32_t a2, uint32_t a3) {
    msg_send_3(desc, a1, a2, a3);
    if (desc) hit(desc->desc.line, desc->fname);
}
// Null is refused before the send here, since the message part is addressed inside desc. That part
// is all the send receives; the file name sits beside it in msg_err_const and is used for the
// count.
extern "C" void err_msg_hashed(const msg_err_const *desc) {
    if (!desc) return;
    msg_send_hashed(&desc->msg);
    hit(desc->msg.desc.line, desc->fname);
}
extern "C" void err_msg_hashed_1(const msg_err_const *desc, uint32_t a1) {
    if (!desc) return;
    msg_send_hashed_1(&desc->msg, a1);
    hit(desc->msg.desc.line, desc->fname);
}
extern "C" void err_msg_hashed_2(const msg_err_const *desc, uint32_t a1, uint32_t a2) {
    if (!desc) return;
    msg_send_hashed_2(&desc->msg, a1, a2);
    hit(desc->msg.desc.line, desc->fname);
}
extern "C" void err_msg_hashed_3(const msg_err_const *desc, uint32_t a1, uint32_t a2, uint32_t a3) {
    if (!desc) return;
    msg_send_hashed_3(&desc->msg, a1, a2, a3);
    hit(desc->msg.desc.line, desc->fname);
}
// Same order and null rule as the hashed variants, but the message goes out through the compact
// send.
extern "C" void err_msg_log(const msg_err_const *desc) {
    if (!desc) return;
    msg_send_compact(&desc->msg);
    hit(desc->msg.desc.line, desc->fname);
}
extern "C" void err_msg_log_1(const msg_err_const *desc, uint32_t a1) {
    if (!desc) return;
    msg_send_compact_1(&desc->msg, a1);
    hit(desc->msg.desc.line, desc->fname);
}
extern "C" void err_msg_log_2(const msg_err_const *desc, uint32_t a1, uint32_t a2) {
    if (!desc) return;
    msg_send_compact_2(&desc->msg, a1, a2);
    hit(desc->msg.desc.line, desc->fname);
}
extern "C" void err_msg_log_3(const msg_err_const *desc, uint32_t a1, uint32_t a2, uint32_t a3) {
    if (!desc) return;
    msg_send_compact_3(&desc->msg, a1, a2, a3);
    hit(desc->msg.desc.line, desc->fname);
}
