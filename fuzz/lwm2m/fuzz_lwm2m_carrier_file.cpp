// Any bytes as "/datatx/carrier_apn_cfg": complete records, each with its
// short server id, or none, and every byte taken is given back.
#include "fuzz_lwm2m_common.h"
#include "lwm2m_client_app.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    carrier_apn_cfg_t *list = nullptr;
    const int rc = lwm2m_carrier_apn_parse(reinterpret_cast<const char *>(data), size, nullptr, &list);
    check(rc == 0 || (rc == -1 && list == nullptr));
    for (carrier_apn_cfg_t *r = list; r != nullptr; r = r->next) {
        check(r->registration_apn == 1 && r->index == -1 && r->apn_class != 0);
        check(r->ip_family >= 2 && r->ip_family <= 4 && (r->ip_binding || r->nonip_binding));
        check(r->apn_name[sizeof r->apn_name - 1] == '\0');
        check(r->next == nullptr || r->next->short_server_id >= r->short_server_id);
    }
    lwm2m_carrier_apn_free(&list);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
