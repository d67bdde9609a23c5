// The reply box: a short list behind its own mutex, which is never held
// while another lock is taken.
#include "lwm2m_replies.h"

#include <new>

#include "zvrt.h"

namespace {

constexpr size_t kMaxFiled = 32;

struct Box {
    zvrt_mutex mutex;
    std::vector<lwm2m_reply_t> filed;
};

Box *box_of(lwm2m_context_t *c) { return c != nullptr ? static_cast<Box *>(c->reply_box) : nullptr; }

}  // namespace

void *lwm2m_replies_new(void) {
    auto *b = new (std::nothrow) Box;
    if (b == nullptr) return nullptr;
    if (zvrt_mutex_init(&b->mutex) != 0) {
        delete b;
        return nullptr;
    }
    return b;
}

void lwm2m_replies_free(void *box) {
    auto *b = static_cast<Box *>(box);
    if (b == nullptr) return;
    for (lwm2m_reply_t &r : b->filed) lwm2m_free(r.location);
    zvrt_mutex_destroy(&b->mutex);
    delete b;
}

bool lwm2m_replies_file(lwm2m_context_t *context, lwm2m_reply_t *reply) {
    Box *b = box_of(context);
    if (b == nullptr || reply == nullptr) return false;
    zvrt_mutex_lock(&b->mutex);
    // Only replies to requests the client sent are filed; the bound keeps
    // a stuck client thread from growing the box without end.
    const bool ok = b->filed.size() < kMaxFiled;
    if (ok) b->filed.push_back(*reply);
    zvrt_mutex_unlock(&b->mutex);
    return ok;
}

void lwm2m_replies_take(lwm2m_context_t *context, std::vector<lwm2m_reply_t> *out) {
    Box *b = box_of(context);
    if (b == nullptr || out == nullptr) return;
    zvrt_mutex_lock(&b->mutex);
    out->swap(b->filed);
    b->filed.clear();
    zvrt_mutex_unlock(&b->mutex);
}
