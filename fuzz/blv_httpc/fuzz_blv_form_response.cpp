// Any bytes as one received block of a form response: every piece lies
// within the block's body and Content-Length, in order and without gaps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "blv_http_form.h"

namespace {
struct Check {
    uint32_t next = 0;
    size_t limit = 0;
};
void piece(const blv_form_rsp *r, void *arg) {
    auto *c = static_cast<Check *>(arg);
    if (r->offset != c->next || r->length == 0 || r->length > BLV_FORM_PIECE_MAX) std::abort();
    if (r->offset + r->length > r->content_length || r->offset + r->length > c->limit) std::abort();
    c->next += r->length;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > BLV_FORM_RECV_BYTES) size = BLV_FORM_RECV_BYTES;
    Check c;
    c.limit = size;
    uint32_t status = 0;
    blv_form_response_block(data, uint32_t(size), 1, &status, piece, &c);
    return 0;
}
