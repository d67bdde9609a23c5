// Any bytes as one of the connectivity objects' state files (the first
// byte picks which): the monitoring names, the statistics period, the cell
// network record and the APN connection profiles are taken whole or not at
// all, every text ends within its field, and nothing is kept.
#include <cstring>

#include "fuzz_lwm2m_object_file.h"
#include "lwm2m_conn_objects.h"

using fuzz_lwm2m::check;

namespace {

void monitoring(const uint8_t *data, size_t size) {
    char texts[4][LWM2M_CONN_MON_TEXT];
    memset(texts, 0x55, sizeof texts);
    const int rc = lwm2m_conn_mon_record_decode(data, size, texts);
    check(rc == (size == LWM2M_CONN_MON_RECORD ? 0 : -1));
    if (rc == 0)
        for (const auto &t : texts) check(memchr(t, 0, sizeof t) != nullptr);
}

void statistics(const uint8_t *data, size_t size) {
    if (!fuzz_lwm2m::put_object_file("/datatx/lwm2m/conn_stats_obj_pr", data, size)) return;
    uint32_t period = 0xA5A5A5A5u;
    const int rc = load_conn_stats_persistent_info(&period);
    check(rc == 0 || (rc == -1 && period == 0xA5A5A5A5u));
}

void cell_network(const uint8_t *data, size_t size) {
    lwm2m_cell_nw_values_t v;
    memset(&v, 0x55, sizeof v);
    const int rc = lwm2m_cell_nw_conn_record_decode(data, size, &v);
    check(rc == (size == LWM2M_CELL_NW_RECORD ? 0 : -1));
    if (rc == 0) check(memchr(v.smsc, 0, sizeof v.smsc) != nullptr);
}

int take_profile(void *arg, const lwm2m_apn_conn_record_t *r) {
    check(r->in_use == 1 && r->auth_type <= 3 && r->pdn_type <= 3);
    check(strlen(r->profile_name) < sizeof r->profile_name && strlen(r->apn) < sizeof r->apn &&
          strlen(r->user_name) < sizeof r->user_name && strlen(r->secret) < sizeof r->secret &&
          strlen(r->schedule) < sizeof r->schedule);
    ++*static_cast<size_t *>(arg);
    return 0;
}

void profiles(const uint8_t *data, size_t size) {
    if (!fuzz_lwm2m::put_object_file("/datatx/lwm2m/apn_conn_obj_pr", data, size)) return;
    size_t taken = 0;
    const int rc = lwm2m_apn_conn_records_load(take_profile, &taken);
    const size_t file_size = size > 0 ? size - 1 : 0;
    check(taken <= file_size / LWM2M_APN_CONN_RECORD);
    if (file_size % LWM2M_APN_CONN_RECORD != 0) check(rc == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    switch (data[0] % 4) {
        case 0: monitoring(data + 1, size - 1); break;
        case 1: statistics(data + 1, size - 1); break;
        case 2: cell_network(data + 1, size - 1); break;
        default: profiles(data + 1, size - 1); break;
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
