// The registry of service descriptions and the common messages 30 and 31
// answered from it.
#include <string.h>

#include "memheap.h"
#include "zvmi_csi.h"
#include "zvmi_fw.h"
#include "zvmi_fw_internal.h"
#include "zvrt_guard.h"

namespace zvmi_fw {

namespace {

// Keeps a mutex-guarded linked list of service descriptions and answers messages 30 and 31 from
// it. Until registry_init has run, add and remove give ZVMI_FW_NOT_READY and the lookups give 0.
// Both handlers look the service up through the public find call, fill a zeroed heap answer and
// send it in the service's own encoding; without a description or a fitting response form they
// return kNotFound instead. Entries are copied in and out, but the descriptions they point to are
// not, so these must stay valid while registered.
struct Node {
    Node *next;
    zvmi_fw_svc_entry entry;
};

// What the handlers answer when they leave the request to the service.
constexpr zvmi_csi_cb_error kNotFound = ZVMI_CSI_INTERNAL_ERR;
constexpr zvmi_csi_cb_error kNoMemory = ZVMI_CSI_NO_MEM;

struct Registry {
    // Tested before the mutex is taken, because the mutex is not set up until registry_init has
    // run.
    bool ready;
    zvrt_mutex mutex;
    Node *head;   // oldest first
};
Registry g_reg;

bool matches(const zvmi_fw_svc_entry &e, uint32_t service_id, uint32_t instance) {
    return e.service_id == service_id && e.instance == instance;
}

// The entry's description (the description is constant and outlives it).
const zvmi_fw_service_desc *desc_of(const zvmi_idl_service_object *svc, uint32_t instance) {
    uint32_t service_id = 0;
    if (zvmi_idl_get_service_id(svc, &service_id) != 0) return nullptr;
    zvmi_fw_svc_entry e{};
    // Room for one is enough, since add refuses a second entry for the same id and instance.
    if (zvmi_fw_svc_desc_find(service_id, instance, &e, 1) == 0) return nullptr;
    return e.desc;
}

// The answer needs its form in the service's own tables; a service without
// it answers the message itself, as one without a description does.
bool answerable(const zvmi_idl_service_object *svc, uint32_t msg_id, uint32_t size) {
    uint32_t c_size = 0;
    // The size must match exactly as well, because the encoder is handed this module's own
    // structure and would read another layout wrongly.
    return zvmi_idl_get_message_c_struct_len(svc, ZVMI_IDL_RESPONSE, uint16_t(msg_id), &c_size) == 0 &&
           c_size == size;
}

// The answer goes out through the service's own encoding; the request is
// the service side's from then on whatever the send gives, so the handler
// has handled it.
zvmi_csi_cb_error answer(zvmi_csi_req_handle req, uint32_t msg_id, const void *resp, uint32_t len) {
    zvmi_csi_send_resp(req, msg_id, resp, len);
    return ZVMI_CSI_CB_NO_ERR;
}

void fail(zvmi_response_type *r) {
    r->result = ZVMI_RESULT_FAILURE;
    r->error = ZVMI_ERR_INTERNAL;
}

zvmi_csi_cb_error supported_msgs(const zvmi_idl_service_object *svc, uint32_t instance, uint32_t msg_id,
                                 zvmi_csi_req_handle req, void *, uint32_t) {
    const zvmi_fw_service_desc *d = desc_of(svc, instance);
    if (d == nullptr || !answerable(svc, msg_id, sizeof(zvmi_fw_supported_msgs_resp))) return kNotFound;
    auto *r = static_cast<zvmi_fw_supported_msgs_resp *>(sys_malloc(sizeof(zvmi_fw_supported_msgs_resp)));
    if (r == nullptr) return kNoMemory;
    memset(r, 0, sizeof *r);
    uint32_t highest = 0;
    for (uint32_t i = 0; i < d->n_msgs; ++i)
        if (d->msgs[i].msg_id > highest) highest = d->msgs[i].msg_id;
    // The bitmap holds 8 * 8192 = 65536 bits, so id 65535 still fits in the last byte. The check
    // precedes the first bit set, which keeps the writes below in bounds.
    if (highest >= 8 * ZVMI_FW_MSG_BITMAP_MAX) {
        fail(&r->resp);
    } else if (d->n_msgs != 0) {
        r->valid = 1;
        // Highest id 33 gives 33 / 8 + 1 = 5 bytes, with its own bit at byte 4, bit 1. A
        // description without messages skips this and answers success with no bitmap.
        r->len = highest / 8 + 1;
        for (uint32_t i = 0; i < d->n_msgs; ++i) r->bitmap[d->msgs[i].msg_id / 8] |= uint8_t(1u << (d->msgs[i].msg_id % 8));
    }
    const zvmi_csi_cb_error rc = answer(req, msg_id, r, sizeof *r);
    sys_free(r);
    return rc;
}

zvmi_csi_cb_error supported_fields(const zvmi_idl_service_object *svc, uint32_t instance, uint32_t msg_id,
                                   zvmi_csi_req_handle req, void *c_struct, uint32_t c_len) {
    const zvmi_fw_service_desc *d = desc_of(svc, instance);
    if (d == nullptr || c_struct == nullptr || c_len < sizeof(zvmi_fw_supported_fields_req) ||
        !answerable(svc, msg_id, sizeof(zvmi_fw_supported_fields_resp)))
        return kNotFound;
    zvmi_fw_supported_fields_req q;
    // Copied out, so the request structure's alignment does not matter.
    memcpy(&q, c_struct, sizeof q);
    auto *r = static_cast<zvmi_fw_supported_fields_resp *>(sys_malloc(sizeof(zvmi_fw_supported_fields_resp)));
    if (r == nullptr) return kNoMemory;
    memset(r, 0, sizeof *r);
    const zvmi_fw_msg_desc *m = nullptr;
    for (uint32_t i = 0; i < d->n_msgs && m == nullptr; ++i)
        if (d->msgs[i].msg_id == q.msg_id) m = &d->msgs[i];
    // An id the description does not name fails here, and the null m then skips the loop over the
    // forms.
    if (m == nullptr) fail(&r->resp);
    for (uint32_t f = 0; m != nullptr && f < ZVMI_FW_FORMS; ++f) {
        const zvmi_fw_form_desc &form = m->forms[f];
        // A null bitmap counts as empty whatever length it states. Trailing zero bytes are dropped
        // before the limit is checked, so 40 bytes with only byte 1 set pass as 2, while a bit in
        // byte 32 leaves 33 and fails.
        uint32_t len = form.tlvs != nullptr ? form.len : 0;
        while (len != 0 && form.tlvs[len - 1] == 0) --len;
        if (len > ZVMI_FW_FIELD_BITMAP_MAX) {
            // Forms already filled in are wiped, so a failure never goes out with part of an
            // answer.
            memset(r, 0, sizeof *r);
            fail(&r->resp);
            break;
        }
        r->forms[f].valid = form.valid != 0;
        r->forms[f].len = len;
        if (len != 0) memcpy(r->forms[f].bitmap, form.tlvs, len);
    }
    const zvmi_csi_cb_error rc = answer(req, msg_id, r, sizeof *r);
    sys_free(r);
    return rc;
}

}  // namespace

void registry_init() {
    // A new start: entries of an earlier one went with its heap.
    zvrt_mutex_init(&g_reg.mutex);
    g_reg.head = nullptr;
    // Set after the mutex and list are in place and before the hooks, whose handlers need a
    // working lookup.
    g_reg.ready = true;
    zvmi_csi_register_common_hook(ZVMI_FW_MSG_SUPPORTED_MSGS, supported_msgs);
    zvmi_csi_register_common_hook(ZVMI_FW_MSG_SUPPORTED_FIELDS, supported_fields);
}

}  // namespace zvmi_fw

using namespace zvmi_fw;

extern "C" {

int32_t zvmi_fw_svc_desc_add(const zvmi_fw_svc_entry *entry) {
    if (!g_reg.ready) return ZVMI_FW_NOT_READY;
    if (entry == nullptr || entry->desc == nullptr || entry->service_id == 0) return ZVMI_FW_BAD_ENTRY;
    zvrt::MutexGuard held(&g_reg.mutex);
    // Walks the links rather than the nodes, so tail ends on the null link to fill, which is head
    // itself for an empty list. Search and append share one lock, so two adds of the same pair
    // cannot both succeed.
    Node **tail = &g_reg.head;
    for (; *tail != nullptr; tail = &(*tail)->next)
        if (matches((*tail)->entry, entry->service_id, entry->instance)) return ZVMI_FW_DUPLICATE;
    auto *n = static_cast<Node *>(sys_malloc(sizeof(Node)));
    if (n == nullptr) return ZVMI_FW_NO_MEMORY;
    n->next = nullptr;
    n->entry = *entry;
    *tail = n;
    return ZVMI_FW_OK;
}

int32_t zvmi_fw_svc_desc_remove(uint32_t service_id, uint32_t instance) {
    if (!g_reg.ready) return ZVMI_FW_NOT_READY;
    bool removed = false;
    zvrt::MutexGuard held(&g_reg.mutex);
    // After a removal p stays put, as its link already leads to the next node; it advances only
    // past nodes that are kept.
    for (Node **p = &g_reg.head; *p != nullptr;) {
        Node *n = *p;
        if (!matches(n->entry, service_id, instance)) {
            p = &n->next;
            continue;
        }
        *p = n->next;
        sys_free(n);
        removed = true;
    }
    return removed ? ZVMI_FW_OK : ZVMI_FW_NOT_FOUND;
}

uint32_t zvmi_fw_svc_desc_find(uint32_t service_id, uint32_t instance, zvmi_fw_svc_entry *out, uint32_t max) {
    if (!g_reg.ready) return 0;
    uint32_t n = 0;
    zvrt::MutexGuard held(&g_reg.mutex);
    for (const Node *p = g_reg.head; p != nullptr; p = p->next) {
        if (!matches(p->entry, service_id, instance)) continue;
        // Counting goes on past max, so a result above max tells the caller that out was too
        // small.
        if (out != nullptr && n < max) out[n] = p->entry;
        ++n;
    }
    return n;
}

uint32_t zvmi_fw_svc_desc_list(zvmi_fw_svc_entry *out, uint32_t max) {
    if (!g_reg.ready) return 0;
    uint32_t n = 0;
    zvrt::MutexGuard held(&g_reg.mutex);
    // With two entries and max 1, out receives the older one and the result is still 2.
    for (const Node *p = g_reg.head; p != nullptr; p = p->next, ++n)
        if (out != nullptr && n < max) out[n] = p->entry;
    return n;
}

}  // extern "C"
