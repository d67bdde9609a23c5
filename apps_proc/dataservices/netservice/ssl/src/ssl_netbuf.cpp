// Buffers for a module's zero-copy socket I/O: a plain heap block, or a
// packet buffer of the stack's pool with head room for the headers. A
// plain block remembers its size so that an update never writes past it.
#include <string.h>

#include "memheap.h"
#include "netbuf.h"
#include "ssl_internal.h"

namespace net_ssl {
namespace {

constexpr uint32_t kHeadroom = 88;

struct PlainHeader {
    uint32_t size;
    uint32_t pad;   // keeps the data 8-byte aligned
};

}  // namespace

void *zvapi_Net_Buf_Alloc(uint32_t size, uint32_t flags) {
    if ((flags & 3u) == 3u || size == 0) return nullptr;
    if ((flags & 1u) == 0) {
        if (size > 0x7FFFFFFFu - sizeof(PlainHeader)) return nullptr;
        auto *h = static_cast<PlainHeader *>(sys_malloc(sizeof(PlainHeader) + size));
        if (h == nullptr) return nullptr;
        h->size = size;
        return h + 1;
    }
    netbuf *b = pk_alloc(size + kHeadroom, 1);
    if (b == nullptr) return nullptr;
    b->data = b->buf_start + kHeadroom;
    b->len = b->total_len = 0;
    return b;
}

int32_t zvapi_Net_Buf_Free(void *buf, uint32_t flags) {
    if (buf == nullptr || (flags & 3u) == 3u) return -1;
    if ((flags & 1u) == 0) {
        sys_free(static_cast<PlainHeader *>(buf) - 1);
    } else {
        pk_free(static_cast<netbuf *>(buf));
    }
    return 0;
}

int32_t zvapi_Net_Buf_Update(void *buf, uint32_t offset, const void *data, uint32_t len, uint32_t flags) {
    if (buf == nullptr || data == nullptr || (flags & 3u) == 3u) return -1;
    if ((flags & 1u) == 0) {
        const PlainHeader *h = static_cast<PlainHeader *>(buf) - 1;
        if (offset > h->size || len > h->size - offset) return -1;
        memcpy(static_cast<uint8_t *>(buf) + offset, data, len);
        return int32_t(len);
    }
    // a packet grows by what fits its buffer, without gaps
    auto *b = static_cast<netbuf *>(buf);
    const uint32_t room = uint32_t(b->buf_start + b->buf_size - b->data);
    if (offset > b->len || offset > room) return -1;
    const uint32_t n = len < room - offset ? len : room - offset;
    memcpy(b->data + offset, data, n);
    if (offset + n > b->len) b->len = b->total_len = offset + n;
    return int32_t(n);
}

}  // namespace net_ssl
