// Any bytes as what servers send the client about its registration and
// bootstrap: replies to Register, Update, De-register and Bootstrap-Request
// (any code, type and Location-Path, or none) and bootstrap commands (any
// CoAP message on the bootstrap server's session). Nothing faults, the
// server lists stay sorted and finite, and every status is a known one.
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "coap_message.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "fuzz_lwm2m_object.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_core.h"
#include "lwm2m_replies.h"
#include "lwm2m_uri.h"
#include "lwm2m_client_pending_testing.h"
#include "m2m_core_pending_testing.h"

using fuzz_lwm2m::check;
using fuzz_lwm2m::Object;

namespace {

void check_list(const lwm2m_server_t *list) {
    int n = 0;
    for (const lwm2m_server_t *s = list; s != nullptr; s = s->next) {
        check(++n < 64);
        check(s->status <= STATE_BS_RETRYING);
        if (s->next != nullptr) check(s->shortID <= s->next->shortID);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // What the stand-ins record starts empty for each input.
    efs_pending_reset();
    lwm2m_client_pending_test::reset();
    m2m_core_pending_test::reset_engine();
    // Security 0 the bootstrap account (short id 0), 1 server 101.
    Object security(0, {{0, {{1, 1}, {10, 0}}}, {1, {{1, 0}, {10, 101}}}});
    Object server(1, {{0, {{0, 101}, {1, 300}}}});
    lwm2m_context_t c{};
    security.o.next = &server.o;
    c.object_list = &security.o;
    lwm2m_server_t *bs = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
    lwm2m_server_t *dm = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
    bs->sessionH = 1;
    bs->status = STATE_BS_INITIATED;
    dm->shortID = 101;
    dm->secObjInstID = 1;
    dm->sessionH = 2;
    dm->status = STATE_REG_PENDING;
    dm->version = 1.1f;
    c.bootstrap_server_list = bs;
    c.server_list = dm;

    // Records of [kind, code, type, status, location length, location...]
    // until a record of kind 0xFF, whose rest is one bootstrap command.
    size_t at = 0;
    while (at + 5 <= size && data[at] != 0xFF) {
        const uint8_t *r = data + at;
        const size_t loc_len = r[4] <= size - at - 5 ? r[4] : size - at - 5;
        lwm2m_reply_t reply{};
        reply.kind = uint8_t(r[0] % 5);
        reply.answered = r[1] != 0xFF;
        reply.code = r[1];
        reply.type = uint8_t(r[2] & 3);
        reply.session = (r[2] & 4) ? 1 : 2;
        std::string loc(reinterpret_cast<const char *>(r + 5), loc_len);
        reply.location = loc.empty() ? nullptr : loc.data();
        // The record's status as the request left it.
        lwm2m_server_t *s = reply.session == 1 ? c.bootstrap_server_list : c.server_list;
        if (s != nullptr) s->status = uint8_t(r[3] % 15);
        lwm2m_reply_apply_one(&c, &reply, 1000);
        check_list(c.bootstrap_server_list);
        check_list(c.server_list);
        at += 5 + loc_len;
    }
    if (at < size && data[at] == 0xFF && c.bootstrap_server_list != nullptr) {
        zvapi_Coap_Packet_t request{}, response{};
        if (coap_message_parse(&request, data + at + 1, uint32_t(size - at - 1), nullptr) == 0) {
            lwm2m_uri_t *uri = uri_decode(nullptr, request.uri_path);
            coap_message_init(&response, COAP_TYPE_ACK, 69, request.msg_id);
            lwm2m_server_t *b = c.bootstrap_server_list;
            b->status = STATE_BS_PENDING;
            if (uri != nullptr) {
                const int rc = bootstrap_handleCommand(&c, uri, b, &request, &response);
                check(rc >= 0 && rc <= 0xA5);
            } else if ((request.code == 4) && request.uri_path == nullptr) {
                bootstrap_handleDeleteAll(&c, b->sessionH);
            }
            if (c.bootstrap_server_list != nullptr) bootstrap_handleFinish(&c, c.bootstrap_server_list->sessionH);
            lwm2m_free(uri);
            coap_message_free_options(&response, nullptr);
        }
        coap_message_free_options(&request, nullptr);
        check_list(c.bootstrap_server_list);
        check_list(c.server_list);
    }
    for (lwm2m_server_t *l : {c.server_list, c.bootstrap_server_list})
        for (lwm2m_server_t *s = l; s != nullptr;) {
            lwm2m_server_t *next = s->next;
            lwm2m_free(s->location);
            lwm2m_free(s);
            s = next;
        }
    return 0;
}
