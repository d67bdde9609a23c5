// The service's three heaps (requests queued by other tasks, responses,
// events) and the request queue.
//
// After a failed allocation a heap's wrapper remembers its two largest free
// blocks and refuses at once what neither could hold, so that a full heap
// costs producers no walk of its blocks; the first success forgets them.
#include <cstring>

#include "diag_internal.h"

namespace diag_internal {
namespace {

constexpr uint32_t kReqHeapSize = 1024;
constexpr uint32_t kRspHeapSize = 16384;
constexpr uint32_t kEventHeapSize = 16384;
constexpr uint32_t kGranularity = 16;

alignas(16) uint8_t g_req_buf[kReqHeapSize];
alignas(16) uint8_t g_rsp_buf[kRspHeapSize];
alignas(16) uint8_t g_event_buf[kEventHeapSize];

void heap_init(Heap &h, uint8_t *buf, uint32_t size) {
    if (!h.ready) {
        std::memset(&h.heap, 0, sizeof h.heap);
        memheap_init(&h.heap, buf, size, nullptr);
        // Events and responses may be taken and given back in interrupts.
        memheap_use_mutex_lock(&h.heap);
        h.ready = true;
    }
    h.failed = false;
    h.largest[0] = h.largest[1] = 0;
}

void *heap_alloc(Heap &h, uint32_t n) {
    if (!h.ready || n == 0) return nullptr;
    if (h.failed) {
        const uint32_t need = kGranularity * ((n + kGranularity + 11) / kGranularity);
        if (need > h.largest[0] && need > h.largest[1]) return nullptr;
    }
    void *p = memheap_alloc(&h.heap, n);
    if (p == nullptr) {
        memheap_get_largest_free_blocks(&h.heap, 2, h.largest);
        h.failed = true;
        return nullptr;
    }
    h.failed = false;
    return p;
}

void heap_free(Heap &h, void *p) {
    if (p == nullptr || !h.ready) return;
    memheap_free(&h.heap, p);
    // Freed room may fit what was refused.
    h.failed = false;
}

// A request queued by another task: the bytes follow the record.
struct QueuedRequest {
    q_link link;
    diagpkt_rsp_func_type cb;
    void *cb_data;
    uint8_t queued;
    uint32_t length;
    uint8_t bytes[1];
};

}  // namespace

void heaps_init() {
    heap_init(g.req_heap, g_req_buf, kReqHeapSize);
    heap_init(g.rsp_heap, g_rsp_buf, kRspHeapSize);
    heap_init(g.event_heap, g_event_buf, kEventHeapSize);
    q_init(&g.req_q);
}

// Dispatches the requests other tasks queued, each with its callback.
void request_queue_work() {
    while (auto *r = static_cast<QueuedRequest *>(q_get(&g.req_q))) {
        diagpkt_process_request(r->bytes, uint16_t(r->length), r->cb, r->cb_data, 0);
        heap_free(g.req_heap, r);
    }
}

void request_queue_work_drop() {
    while (auto *r = static_cast<QueuedRequest *>(q_get(&g.req_q))) heap_free(g.req_heap, r);
}

}  // namespace diag_internal

using namespace diag_internal;

extern "C" {

void *diag_req_alloc(uint32_t length) { return heap_alloc(g.req_heap, length); }
void diag_req_free(void *p) { heap_free(g.req_heap, p); }
void *diag_rsp_alloc(uint32_t length) { return heap_alloc(g.rsp_heap, length); }
void diag_rsp_free(void *p) { heap_free(g.rsp_heap, p); }
void *diag_event_alloc(uint32_t length) { return heap_alloc(g.event_heap, length); }
void diag_event_free(void *p) { heap_free(g.event_heap, p); }

int diag_queue_request(const void *bytes, uint32_t length, diagpkt_rsp_func_type cb,
                       void *cb_data) {
    if (bytes == nullptr || length == 0 || length > 0xFFFF) return 0;
    auto *r = static_cast<QueuedRequest *>(
        diag_req_alloc(uint32_t(offsetof(QueuedRequest, bytes)) + length));
    if (r == nullptr) return 0;
    r->cb = cb;
    r->cb_data = cb_data;
    r->queued = 1;
    r->length = length;
    std::memcpy(r->bytes, bytes, length);
    q_link_init(r, &r->link);
    q_put(&g.req_q, &r->link);
    diag_signal_rx();
    return 1;
}

}  // extern "C"
