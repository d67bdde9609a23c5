// Any CoAP messages as device-management requests of two servers (101 and
// 102) to the client's objects: Security, Server, the Access Control
// object with instances of both servers, a device-like object 3 and a
// creatable object 9, and an application's object 3442. Any method, path,
// Accept, Content-Format, Observe, query, Block1 option and payload in any
// format: nothing faults, every answer is a CoAP code (or none), the
// Access Control instances keep at most four entries, and every byte taken
// is given back.
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "coap_message.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "fuzz_lwm2m_object.h"
#include "lwm2m_acl_object.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "lwm2m_uri.h"
#include "m2m_core_pending_testing.h"

using fuzz_lwm2m::check;
using fuzz_lwm2m::Object;

namespace {

bool known_answer(int rc) { return rc == 0 || rc == 1 || (rc >= 65 && rc <= 69) || (rc >= 128 && rc <= 165); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    lwm2m_client_pending_test::reset();
    m2m_core_pending_test::reset_engine();
    lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
    cfg.enable_psm = 0;
    cfg.per_regstatus_feat = 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    {
        Object security(0, {{0, {{10, 101}}}, {1, {{10, 102}}}});
        Object server(1, {{0, {{0, 101}, {1, 300}}}, {1, {{0, 102}, {1, 300}}}});
        Object device(3, {{0, {{0, 1}, {9, 80}}}});
        Object software(9, {});
        lwm2m_object_t *acl = get_object_acl();
        check(acl != nullptr);
        lwm2m_context_t c{};
        c.state = STATE_READY;
        lwm2m_client_app()->context = &c;
        for (lwm2m_object_t *o : {&security.o, &server.o, acl, &device.o, &software.o})
            c.object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c.object_list, o));
        lwm2m_acl_instance_t *a = acl_create_obj_inst_with_access_right(acl, 0, 3, 0, 101, 1, 1);
        check(a != nullptr);
        check(acl_create_obj_inst_with_access_right(acl, 1, 9, 0xFFFF, 0xFFFF, 1, 16) != nullptr);
        acl_refresh_context_cache(&c, acl);
        lwm2m_server_t servers[2]{};
        servers[0].shortID = 101;
        servers[0].secObjInstID = 0;
        servers[0].sessionH = 1;
        servers[1].shortID = 102;
        servers[1].secObjInstID = 1;
        servers[1].sessionH = 2;
        servers[0].next = &servers[1];
        c.server_list = &servers[0];

        // Records {flags, length, message}: flags bit 0 the server, bit 1
        // registered, bits 2-3 the client state's kind, bit 4 the request
        // goes to the application-object path.
        size_t at = 0;
        for (int n = 0; n < 8 && at + 2 <= size; n++) {
            const uint8_t flags = data[at];
            const size_t length = data[at + 1] <= size - at - 2 ? data[at + 1] : size - at - 2;
            const uint8_t *message = data + at + 2;
            at += 2 + length;
            lwm2m_server_t *s = &servers[flags & 1];
            s->status = (flags & 2) ? STATE_REGISTERED : STATE_REG_PENDING;
            static const uint8_t kStates[] = {STATE_READY, STATE_BOOTSTRAPPING, STATE_INITIAL, STATE_REGISTERING};
            c.state = kStates[(flags >> 2) & 3];
            zvapi_Coap_Packet_t request{}, response{};
            if (coap_message_parse(&request, message, uint32_t(length), nullptr) == 0) {
                lwm2m_uri_t *uri = uri_decode(nullptr, request.uri_path);
                coap_message_init(&response, COAP_TYPE_ACK, 69, request.msg_id);
                if (uri != nullptr && (uri->flag & LWM2M_URI_KIND_MASK) == 0) {
                    const int rc = (flags & 0x10) ? dm_handleRequest_ExObj(&c, uri, s, &request, &response)
                                                  : dm_handleRequest(&c, uri, s, &request, &response);
                    check(known_answer(rc));
                    check(c.active_server_id == 0);
                }
                lwm2m_free(uri);
                coap_message_free_options(&response, nullptr);
            }
            coap_message_free_options(&request, nullptr);
            coap_mem_free(nullptr, request.payload);   // the parser's copy
            for (lwm2m_list_t *i = acl->instanceList; i != nullptr; i = i->next)
                check(LWM2M_LIST_COUNT(reinterpret_cast<lwm2m_acl_instance_t *>(i)->entries) <=
                      LWM2M_ACL_OBJ_ENTRIES);
        }
        prv_deleteObservedList(&c);
        acl_refresh_context_cache(&c, nullptr);
        clean_acl_ctrl_object(acl);
        lwm2m_free(acl);
        lwm2m_client_app()->context = nullptr;
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
