// The drivers' entry to the power-processor client: every call goes to the
// operations the client installed, and every post is remembered (the last
// few) for diagnosis.
#include <string.h>

#include "../testing/rpm_api_testing.h"
#include "rpm.h"
#include "rpm_client_ops.h"
#include "rpm_bytes.h"
#include "zvrt_guard.h"

namespace {

// Forwards calls through one global table of operations, with a fixed answer while none is
// installed: 0 or no action, except that the queue then counts as empty. rpm_post_request copies
// the request into a ring of kKeptPosts entries before forwarding it, so a post is on record even
// if nothing is there to send it. The testing functions read and empty that ring.
constexpr uint32_t kKeptPosts = 16;
constexpr uint32_t kMisc = RPM_RESOURCE_TYPE('m', 'i', 's', 'c');
constexpr uint32_t kAbrt = RPM_RESOURCE_TYPE('a', 'b', 'r', 't');

struct Api {
    // Only the pointer is kept, so the installed table must stay alive while calls are made.
    const rpm_client_ops *ops;
    rpm_testing_post posts[kKeptPosts];
    // Counts posts since the last forget, not entries kept: the 17th post finds 16 here and
    // overwrites slot 0.
    uint32_t post_count;
};
Api g;

const rpm_client_ops *ops() { return g.ops; }

void record_post(uint32_t set, uint32_t type, uint32_t id, const kvp_t *k) {
    zvrt::IntLock lock;
    rpm_testing_post &p = g.posts[g.post_count % kKeptPosts];
    p = rpm_testing_post{};
    p.set = set;
    p.resource_type = type;
    p.id = id;
    const uint32_t length = kvp_raw_size(k);
    // The cut length is what gets stored, so an entry of 64 may stand for a longer stream. A null
    // stream has size 0 and skips the copy.
    p.length = length < sizeof p.bytes ? length : uint32_t(sizeof p.bytes);
    if (p.length != 0) memcpy(p.bytes, kvp_raw_bytes(k), p.length);
    ++g.post_count;
}

}  // namespace

extern "C" {

void rpm_client_install(const rpm_client_ops *o) { g.ops = o; }

uint32_t rpm_post_request(rpm_set_type set, uint32_t resource_type, uint32_t id, kvp_t *kvp) {
    record_post(uint32_t(set), resource_type, id, kvp);
    return ops() != nullptr ? ops()->post_request(set, resource_type, id, kvp) : 0;
}

void rpm_barrier(uint32_t msg_id) {
    if (ops() != nullptr) ops()->barrier(msg_id);
}

void rpm_churn_queue(uint32_t msg_id) {
    if (ops() != nullptr) ops()->churn_queue(msg_id);
}

uint32_t rpm_force_sync(rpm_set_type set) { return ops() != nullptr ? ops()->force_sync(set) : 0; }

int rpm_is_up(void) { return ops() != nullptr ? ops()->is_up() : 0; }

uint32_t rpm_get_request_size(rpm_set_type set, uint32_t resource_type, uint32_t id) {
    return ops() != nullptr ? ops()->get_request_size(set, resource_type, id) : 0;
}

void rpm_reserve_key(uint32_t resource_type, uint32_t id, uint32_t key, uint32_t size) {
    if (ops() != nullptr) ops()->reserve_key(resource_type, id, key, size);
}

void rpm_register_service(uint32_t service, rpm_service_cb handler, void *context) {
    if (ops() != nullptr) ops()->register_service(service, handler, context);
}

int rpm_is_mq_empty(void) { return ops() != nullptr ? ops()->is_mq_empty() : 1; }

void rpm_msg_to_misc_resource_to_abort(void) {
    // One record in the layout kvp_get reads: key, length 4, value. The stream borrows this array,
    // so kvp_destroy frees only the kvp object.
    static uint8_t stream[12];
    rpm::put_word(stream, kAbrt);
    rpm::put_word(stream + 4, 4);
    rpm::put_word(stream + 8, RPM_ABORT_GUARD);
    kvp_t *k = kvp_create(0);
    if (k == nullptr) return;
    kvp_adopt(k, sizeof stream, stream);
    rpm_post_request(RPM_ACTIVE_SET, kMisc, 0, k);
    kvp_destroy(k);
}

uint32_t rpm_testing_post_count(void) { return g.post_count; }

int rpm_testing_post_get(uint32_t n, rpm_testing_post *out) {
    zvrt::IntLock lock;
    // With post_count at 20, posts 4 to 19 are kept: 20 - 4 = 16 passes, 20 - 3 = 17 does not. The
    // n >= post_count test comes first so the subtraction cannot wrap.
    if (out == nullptr || n >= g.post_count || g.post_count - n > kKeptPosts) return -1;
    *out = g.posts[n % kKeptPosts];
    return 0;
}

void rpm_testing_forget_posts(void) {
    zvrt::IntLock lock;
    g.post_count = 0;
}

}  // extern "C"
