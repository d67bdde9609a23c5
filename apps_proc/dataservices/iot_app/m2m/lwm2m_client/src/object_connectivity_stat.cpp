// object_connectivity_stat: the connectivity statistics object (7): SMS and data traffic counted
// between a server's Start and Stop, or until the collection period ends.
// The counters are the current totals minus those seen at Start; the
// period persists in its own file.
#include <stdint.h>

#include <iterator>

#include "cms.h"
#include "efs.h"
#include "iotapp_dss_util.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_conn_objects_internal.h"
#include "lwm2m_std_objects_internal.h"
#include "timer.h"

namespace {

constexpr uint16_t kObjectId = 7;
constexpr const char *kStateFile = "/datatx/lwm2m/conn_stats_obj_pr";
constexpr const char *kMarkerFile = "/datatx/lwm2m/conn_stat_obj_delete_pr";
constexpr const char *kSmsFile = "/belvra_cfg/sms.conf";
// Leaves out 6 and 7, which prv_set_tlv refuses: one refusal ends the loop in prv_read and would
// fail a read of the whole instance.
constexpr uint16_t kReadList[] = {2, 3, 5, 0, 1, 4, 8};
constexpr uint16_t kDiscoverList[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// The *_start fields hold the totals seen at Start, and their partners the result of the last
// refresh. packets is the exception: it holds the current total itself, and refresh takes the
// difference from packets_start separately.
struct conn_s_data_t {
    uint32_t instance_id;
    int64_t sms_tx_start, sms_tx;
    int64_t sms_rx_start, sms_rx;
    int64_t max_message_size;
    int64_t bytes_tx_start, bytes_tx;
    int64_t bytes_rx_start, bytes_rx;
    int64_t avg_message_size;
    int64_t packets_start, packets;
    uint32_t period;
    // Raised by Start and left at 1 by Stop, which sets g_collection_stopped instead. While it is
    // 0, refresh leaves the counters alone, so reads return the stored zeros.
    uint8_t collecting;
};

// Outlive a Delete: the collection-stopped flag and the period's timer.
volatile uint8_t g_collection_stopped = 0;
timer_client g_timer{};
// True between a successful timer_def and lwm2m_conn_s_obj_clean. Calls that set, clear or
// undefine g_timer are made only while it is true.
bool g_timer_defined = false;

conn_s_data_t *state_of(lwm2m_object_t *o) { return o != nullptr ? static_cast<conn_s_data_t *>(o->objData) : nullptr; }

// A count that cannot be read is taken as 0, both for the start value and for later readings.
int64_t sms_count(const char *key) {
    int v = 0;
    return cms_get_int(kSmsFile, key, &v) == 0 ? v : 0;
}

// Runs when the period ends and only raises the flag. The counters themselves are not touched
// here, so reads go on returning the figures of the last refresh.
void prvCollPeriodTmrCB(timer_cb_data_type) {
    LWM2M_LOG_INFO("Colletion Period Timed out!!!!");
    g_collection_stopped = 1;
}

// Defines the timer at the first Start that has a period, and does nothing once that has worked.
// If timer_def fails the flag stays false, so the next such Start tries again.
void define_timer() {
    if (g_timer_defined) return;
    g_timer_defined = timer_def(&g_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(prvCollPeriodTmrCB),
                                0) == 0;
}

lwm2m_obj_access classify(uint16_t id, const void *) {
    if (id == 8) return LWM2M_OBJ_WRITABLE;
    if (id == 2 || id == 3 || id == 5 || id == 6 || id == 7) return LWM2M_OBJ_READ_ONLY;
    return LWM2M_OBJ_UNKNOWN;
}

// Clears the counters and, when start is nonzero, takes the present totals as the new zero point.
// With start 0 it leaves the object idle, which is how get_object_conn_s uses it.
void prv_resetCounter(lwm2m_object_t *object, int start) {
    conn_s_data_t *s = state_of(object);
    if (s == nullptr) {
        LWM2M_LOG_ERROR("passed NULL arguments");
        return;
    }
    LWM2M_LOG_INFO("Resetting counters");
    // The statistics are read before anything is cleared, so a failure here leaves the old
    // counters, start values and collecting flag as they were.
    iot_dss_pkt_stats p{};
    if (iot_dss_get_pkt_stats(&p) != 0) {
        LWM2M_LOG_INFO("Failed to get Packet Stats");
        return;
    }
    // The period is configuration rather than a counter, so it and the instance ID are carried
    // over the clearing of the whole record.
    const uint32_t period = s->period, id = s->instance_id;
    *s = {};
    s->period = period;
    s->instance_id = id;
    if (!start) {
        LWM2M_LOG_INFO("Stop to collect pkt stats and reset");
        return;
    }
    LWM2M_LOG_INFO("Started to collect pkt stats");
    s->sms_tx_start = sms_count("sms_tx");
    s->sms_rx_start = sms_count("sms_rx");
    s->bytes_tx_start = int64_t(p.bytes_tx);
    s->bytes_rx_start = int64_t(p.bytes_rx);
    // The first operand is widened so that the sum of both packet counts is formed in 64 bits.
    s->packets_start = int64_t(p.pkts_tx) + p.pkts_rx;
    s->collecting = 1;
}

// 69, or 160 when the statistics cannot be read.
uint8_t refresh(conn_s_data_t *s) {
    // Without a Start there are no start values to subtract, so the stored figures stand and the
    // packet statistics are not asked for.
    if (!s->collecting) {
        LWM2M_LOG_INFO("collectDataStarted is false");
        return LWM2M_OBJ_CONTENT;
    }
    iot_dss_pkt_stats p{};
    if (iot_dss_get_pkt_stats(&p) != 0) {
        LWM2M_LOG_ERROR("Failed to get Packet Stats");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    // After Stop or the end of the period the fields keep what the last refresh gave. The test
    // follows the statistics call, so a failure there is reported even when collection has
    // stopped.
    if (g_collection_stopped) {
        LWM2M_LOG_INFO("collectDataStopped is true");
        return LWM2M_OBJ_CONTENT;
    }
    s->sms_tx = sms_count("sms_tx") - s->sms_tx_start;
    LWM2M_LOG_INFO("smsTxCounter: %lld", static_cast<long long>(s->sms_tx));
    s->sms_rx = sms_count("sms_rx") - s->sms_rx_start;
    LWM2M_LOG_INFO("smsRxCounter: %lld", static_cast<long long>(s->sms_rx));
    // Traffic since Start is the total now minus the total then: 1000 bytes at Start and 5096 now
    // give 4096, which resource 2 reports as 4 after the division by 1024.
    s->bytes_tx = int64_t(p.bytes_tx) - s->bytes_tx_start;
    LWM2M_LOG_INFO("txDataByte: %lld,  bytes_tx: %lld", static_cast<long long>(s->bytes_tx),
                   static_cast<long long>(p.bytes_tx));
    s->bytes_rx = int64_t(p.bytes_rx) - s->bytes_rx_start;
    LWM2M_LOG_INFO("rxDataByte: %lld   bytes_rx: %lld", static_cast<long long>(s->bytes_rx),
                   static_cast<long long>(p.bytes_rx));
    s->packets = int64_t(p.pkts_tx) + p.pkts_rx;
    LWM2M_LOG_INFO("messageCount : %lld pkts_rx :%u  pkts_tx: %u  prvMessageCount: %lld",
                   static_cast<long long>(s->packets), unsigned(p.pkts_rx), unsigned(p.pkts_tx),
                   static_cast<long long>(s->packets_start));
    if (s->bytes_tx > s->max_message_size) s->max_message_size = s->bytes_tx;
    if (s->bytes_rx > s->max_message_size) s->max_message_size = s->bytes_rx;
    LWM2M_LOG_INFO("maxMessageSize: %lld ", static_cast<long long>(s->max_message_size));
    // Only packets counted since Start enter the average. With 4096 bytes sent, 1904 received and
    // 12 new packets it is 6000 / 12 = 500; with no new packets the division is skipped and the
    // earlier average stays.
    const int64_t new_packets = s->packets - s->packets_start;
    if (new_packets != 0) {
        s->avg_message_size = (s->bytes_tx + s->bytes_rx) / new_packets;
        LWM2M_LOG_INFO("avrMessageSize: %lld ", static_cast<long long>(s->avg_message_size));
    }
    return LWM2M_OBJ_CONTENT;
}

// Encodes one resource into d, bringing the counters up to date first. Resource 8 skips the
// refresh, so the period can be read even when the statistics cannot.
uint8_t prv_set_tlv(conn_s_data_t *s, lwm2m_data_t *d) {
    if (d->id != 8) {
        const uint8_t rc = refresh(s);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    switch (d->id) {
        case 0: lwm2m_data_encode_int(s->sms_tx, d); break;
        case 1: lwm2m_data_encode_int(s->sms_rx, d); break;
        case 2: lwm2m_data_encode_int(s->bytes_tx / 1024, d); break;
        case 3: lwm2m_data_encode_int(s->bytes_rx / 1024, d); break;
        case 4: lwm2m_data_encode_int(s->max_message_size, d); break;
        case 5: lwm2m_data_encode_int(s->avg_message_size, d); break;
        case 8: lwm2m_data_encode_int(s->period, d); break;
        case 6:
        case 7: return LWM2M_OBJ_NOT_ALLOWED;
        default: return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

// Answers for instance 0 only. Each resource but 8 causes its own refresh, so during collection a
// default read of seven resources takes the statistics six times and the values may move on
// between them. The first failure ends the read.
uint8_t prv_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    conn_s_data_t *s = state_of(object);
    if (instance_id != 0 || s == nullptr || LWM2M_LIST_FIND(object->instanceList, 0) == nullptr)
        return LWM2M_OBJ_NOT_FOUND;
    uint8_t rc = lwm2m_obj_read_list(count, data, kReadList, std::size(kReadList));
    for (int k = 0; k < *count && rc == LWM2M_OBJ_CONTENT; k++) rc = prv_set_tlv(s, &(*data)[k]);
    return rc;
}

uint8_t prv_discover(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    if (instance_id != 0 || object == nullptr || LWM2M_LIST_FIND(object->instanceList, 0) == nullptr)
        return LWM2M_OBJ_NOT_FOUND;
    if (count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // With no resources named, the full list is returned, including the executable 6 and 7; with
    // some named, they are only checked against the upper bound 8.
    if (*count == 0) return lwm2m_obj_read_list(count, data, kDiscoverList, std::size(kDiscoverList));
    for (int k = 0; k < *count; k++)
        if ((*data)[k].id > 8) return LWM2M_OBJ_NOT_FOUND;
    return LWM2M_OBJ_CONTENT;
}

// Stores a new period in the record and in its file. It is shared by Write and Create, and leaves
// a running timer as it is: the new period counts from the next Start.
uint8_t prv_conn_s_write_resources(conn_s_data_t *s, int count, const lwm2m_data_t *data) {
    if (s == nullptr) return LWM2M_OBJ_NOT_FOUND;
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        if (d.id != 8) {
            // A result of 0 means the resource is to be passed over, so the loop goes on with the
            // rest; other results end the write.
            const uint8_t rc = lwm2m_obj_refuse_alone(count, classify(d.id, nullptr));
            if (rc != 0) return rc;
            continue;
        }
        int64_t v = 0;
        // The shift refuses negative numbers and those above 32 bits in one test: -1 becomes all
        // ones and 4294967296 leaves 1, while 4294967295 leaves 0 and passes.
        if (lwm2m_data_decode_int(&d, &v) != 1 || (uint64_t(v) >> 32) != 0) return LWM2M_OBJ_BAD_REQUEST;
        s->period = uint32_t(v);
        store_conn_stats_persistent_info(s->period);
    }
    return LWM2M_OBJ_CHANGED;
}

uint8_t prv_write(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    if (object == nullptr || instance_id != 0 || LWM2M_LIST_FIND(object->instanceList, 0) == nullptr)
        return LWM2M_OBJ_NOT_FOUND;
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    // prv_conn_s_create_write_check: the create/write check is this call with the object's classifier.
    const uint8_t rc = lwm2m_obj_create_write_check(count, data, call.internal, classify, nullptr);
    if (rc != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Write operation failed due to write on Readable resource. ");
        return rc;
    }
    return prv_conn_s_write_resources(state_of(object), count, data);
}

uint8_t prv_exec(uint16_t instance_id, uint16_t resource_id, uint8_t *, int, lwm2m_object_t *object) {
    // Resources 0, 1 and 4 and those above 8 are reported as not found; 2, 3, 5 and 8 pass this
    // test and end in the default case as not allowed.
    if (object == nullptr || instance_id != 0 || state_of(object) == nullptr || resource_id < 2 || resource_id > 8 ||
        resource_id == 4)
        return LWM2M_OBJ_NOT_FOUND;
    switch (resource_id) {
        case 6: {
            LWM2M_LOG_INFO("Exec start operation");
            prv_resetCounter(object, 1);
            // Undoes an earlier Stop or expiry. Were the flag left up, refresh would return before
            // updating the counters.
            g_collection_stopped = 0;
            const uint32_t period = state_of(object)->period;
            if (period != 0) {
                define_timer();
                // The third argument, the repeat time, is 0, so the timer fires once: a period of
                // 60 ends the collection after 60 seconds. With a period of 0 this timer is not
                // set here.
                if (g_timer_defined) timer_set(&g_timer, period, 0, T_SEC);
            }
            return LWM2M_OBJ_CHANGED;
        }
        case 7:
            g_collection_stopped = 1;
            if (g_timer_defined) timer_clr(&g_timer, T_SEC);
            return LWM2M_OBJ_CHANGED;
        default: return LWM2M_OBJ_NOT_ALLOWED;
    }
}

// The record owns no further memory, so one free releases all of it.
void release_state(void *state) { lwm2m_free(state); }

uint8_t prv_delete(uint16_t instance_id, lwm2m_object_t *object) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return lwm2m_obj_single_delete(object, instance_id, &call, kMarkerFile, release_state);
}

// Builds the single instance for a server's Create. An existing instance, a failed check, an ID
// other than 0 or lack of memory ends it before the state is attached to the object.
uint8_t prv_create(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    if (object != nullptr && object->instanceList != nullptr) {
        LWM2M_LOG_ERROR("Connectivity Statistics object instance exist");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    const uint8_t check = lwm2m_obj_single_create_check(object, count, data, 0, nullptr, 0, classify, nullptr);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Creating instance failed ");
        return check;
    }
    auto *s = static_cast<conn_s_data_t *>(lwm2m_calloc(1, sizeof(conn_s_data_t)));
    // The link is tried last, once the memory and the ID are known to be good, so that a refusal
    // here has no list entry to take back.
    if (s == nullptr || instance_id != 0 || lwm2m_obj_single_link(object) != 0) {
        lwm2m_free(s);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    s->instance_id = instance_id;
    object->objData = s;
    if (prv_conn_s_write_resources(s, count, data) != LWM2M_OBJ_CHANGED) {
        // The undo passes an empty call record and no marker path, unlike prv_delete: a Create
        // that failed is not to be remembered as a server's Delete.
        lwm2m_obj_call_t quiet{};
        lwm2m_obj_single_delete(object, instance_id, &quiet, nullptr, release_state);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // A period carried by the Create was already stored by the write above, so it reads back the
    // same. Without one, the period kept from an earlier instance returns, or 0 stays if the file
    // cannot be read.
    load_conn_stats_persistent_info(&s->period);
    // With the marker gone, get_object_conn_s builds the instance again at the next start.
    lwm2m_obj_marker_remove(kMarkerFile);
    return LWM2M_OBJ_CREATED;
}

}  // namespace

extern "C" {

// Writes the period as four bytes, lowest first, so the file does not depend on the processor's
// byte order: 3600 is 0x0E10 and becomes 10 0E 00 00. Returns 0, or -1 if the file cannot be
// opened or fully written.
int store_conn_stats_persistent_info(uint32_t period) {
    const int fd = efs_open(kStateFile, EFS_O_WRONLY | EFS_O_CREAT, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open connectivity stats persistence file");
        return -1;
    }
    const uint8_t b[4] = {uint8_t(period), uint8_t(period >> 8), uint8_t(period >> 16), uint8_t(period >> 24)};
    const bool ok = efs_write(fd, b, sizeof b) == int32_t(sizeof b);
    efs_close(fd);
    if (!ok) {
        LWM2M_LOG_ERROR("failed to store persistent value of connectivity stats instance ");
        return -1;
    }
    return 0;
}

// Counterpart of the store. On any failure it returns -1 and leaves *period untouched, which lets
// callers ignore the result and keep the value they have.
int load_conn_stats_persistent_info(uint32_t *period) {
    if (period == nullptr) return -1;
    const int fd = efs_open(kStateFile, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open connectivity stats persistence file");
        return -1;
    }
    uint8_t b[4] = {};
    const int32_t n = efs_read(fd, b, sizeof b);
    efs_close(fd);
    // A short file is not a period: the one held stays.
    if (n != int32_t(sizeof b)) return -1;
    *period = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
}

// Allocates the object and its operations, and normally instance 0 in the idle state with its
// stored period. Returns nullptr when memory or the link fails, after freeing what was allocated.
lwm2m_object_t *get_object_conn_s(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = kObjectId;
    o->read_op = prv_read;
    o->write_op = prv_write;
    o->execute_op = prv_exec;
    o->create_op = prv_create;
    o->delete_op = prv_delete;
    o->discover_op = prv_discover;
    // The marker stands for an instance that was deleted, so the object is returned without one;
    // prv_read then answers not found until a Create succeeds.
    if (lwm2m_obj_marker_exists(kMarkerFile)) return o;
    auto *s = static_cast<conn_s_data_t *>(lwm2m_calloc(1, sizeof(conn_s_data_t)));
    if (s == nullptr || lwm2m_obj_single_link(o) != 0) {
        lwm2m_free(s);
        lwm2m_free(o);
        return nullptr;
    }
    o->objData = s;
    g_collection_stopped = 0;
    prv_resetCounter(o, 0);
    load_conn_stats_persistent_info(&s->period);
    return o;
}

// Checks that only the traffic figures 2, 3 and 5 are named. It stores nothing, since reads take
// their values through refresh.
uint8_t connectivity_stat_change(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data) {
    if (object == nullptr || data == nullptr) {
        LWM2M_LOG_ERROR("Passed NULL Arguments");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    (void)instance_id;
    for (int k = 0; k < count; k++)
        if (data[k].id != 2 && data[k].id != 3 && data[k].id != 5) return LWM2M_OBJ_NOT_FOUND;
    return LWM2M_OBJ_CHANGED;
}

// Releases the timer, the instance list and the state, but not the object itself. The pointers are
// cleared, so a second call finds nothing left to release.
void lwm2m_conn_s_obj_clean(lwm2m_object_t *object) {
    if (object == nullptr) return;
    if (g_timer_defined) {
        timer_undef(&g_timer);
        g_timer_defined = false;
    }
    LWM2M_LIST_FREE(object->instanceList);
    object->instanceList = nullptr;
    lwm2m_free(object->objData);
    object->objData = nullptr;
}

}  // extern "C"
