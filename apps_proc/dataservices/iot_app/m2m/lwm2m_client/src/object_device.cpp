// object_device: the Device object (3) and its persistence.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "blv_i2c.h"
#include "blv_ipc.h"
#include "efs.h"
#include "iotapp_zvmi.h"
#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_data.h"
#include "lwm2m_device_object.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"
#include "lwm2m_uri.h"
#include "memheap.h"
#include "pmapp_battery.h"
#include "time_of_day.h"
#include "time_svc.h"
#include "timer.h"
#include "zv_rtos.h"

namespace {

// A text resource without a value holds this one-space text, never freed.
char kBlank[] = " ";

// The identity texts, in the state record's order.
enum Text { kSerial, kHardware, kSoftware, kFirmware, kManufacturer, kDeviceType, kModel, kTextCount };
// Indexed by Text, so the order must follow the enum: kFirmware, the fourth, maps to 3. The same
// numbers serve as tags in the state file, and changing them would make stored records unreadable.
constexpr uint16_t kTextResource[kTextCount] = {2, 18, 19, 3, 0, 17, 1};
// The state file's record order.
constexpr Text kFileOrder[] = {kSerial, kManufacturer, kModel, kHardware, kSoftware, kFirmware, kDeviceType};

// One entry of resource 22. The link packs the object ID in the upper 16 bits and the instance ID
// in the lower: object 10, instance 1 is 0x000A0001.
struct ExtDev {
    ExtDev *next;
    uint32_t link;
};

// One instance of the carrier resource; id is its resource instance ID, and longer texts are cut
// to 63 characters.
struct CarrierEntry {
    CarrierEntry *next;
    uint16_t id;
    char text[64];
};

// The state record, which is also instance 0's list entry.
struct DeviceData {
    // The record is cast to lwm2m_list_t for the instance list, so next and instanceId must stay
    // first and in this order.
    DeviceData *next;
    uint16_t instanceId;
    uint64_t free_memory;   // KB
    uint64_t total_memory;  // KB
    // The code set through device_change and cleared by executing 12; 0 means none. Low memory and
    // weak signal are not kept here, read_error_codes works them out at each read.
    int64_t error_code;
    // Keeps its former value when the battery cannot be read.
    uint8_t battery_level;
    uint8_t battery_status;
    // Each entry is either kBlank or a block of the engine heap owned by this record, and
    // free_text tells the two apart. nullptr occurs only during construction, before
    // fill_from_modem has run.
    char *text[kTextCount];
    // Reads, additions and removals of single links hold ClientLock while they walk this list.
    ExtDev *ext_devices;
    // 1 for a text that came from the application or the state file. Such a text is not replaced
    // by the modem's, and only such texts are written to the file.
    uint8_t set_by_app[kTextCount];
    // Room for exactly nine characters and the terminator, as in "UTC+05:30".
    char utc_offset[10];
    char time_zone[25];
    CarrierEntry *carrier_list;
};

struct Zone {
    const char *offset;
    const char *name;
};

// Searched from the top by offset, so where an offset occurs twice the first name is given:
// "UTC-06:00" yields America/Mexico_city, not America/Chicago. The order of equal offsets
// therefore matters.
const Zone kStandardZones[] = {
    {"UTC-11:00", "Pacific/Midwayk"},      {"UTC-10:00", "America/Adak"},
    {"UTC-09:30", "Pacific/Marquesas"},    {"UTC-09:00", "America/Anchorage"},
    {"UTC-08:00", "America/Los_Angeles"},  {"UTC-07:00", "America/Mazatlan"},
    {"UTC-06:00", "America/Mexico_city"},  {"UTC-06:00", "America/Chicago"},
    {"UTC-05:00", "America/New_York"},     {"UTC-04:00", "America/Montserrat"},
    {"UTC-03:30", "America/St_Johns"},     {"UTC-03:00", "America/Montevideo"},
    {"UTC-02:00", "America/Noronha"},      {"UTC-01:00", "America/Scoresbysund"},
    {"UTC+00:00", "Africa/Abidjan"},       {"UTC+01:00", "Africa/Algiers"},
    {"UTC+02:00", "Africa/cairo"},         {"UTC+03:00", "Africa/Addis_Ababa"},
    {"UTC+03:30", "Asia/Tehran"},          {"UTC+04:00", "Asia/Dubai"},
    {"UTC+04:30", "Asia/Kathmandu"},       {"UTC+05:00", "Asia/Karachi"},
    {"UTC+05:30", "Asia/kolkata"},         {"UTC+05:45", "Asia/Kathmandu"},
    {"UTC+06:00", "Asia/Kashgar"},         {"UTC+06:30", "Asia/Rangoon"},
    {"UTC+07:00", "Asia/Bangkok"},         {"UTC+08:00", "Asia/Macao"},
    {"UTC+08:30", "Asia/Pyongyang"},       {"UTC+08:45", "Australia/Eucla"},
    {"UTC+09:00", "Asia/chaita"},          {"UTC+09:30", "Australia/Adelaide"},
    {"UTC+10:00", "Australia/Hobart"},     {"UTC+10:30", "Australia/Lord_Howe"},
    {"UTC+11:00", "Antartica/Casey"},      {"UTC+12:00", "Antarctica/McMurdo"},
    {"UTC+12:45", "Pacific/Chatham"},      {"UTC+13:00", "Pacific/Apia"},
    {"UTC+14:00", "Pacific/Kiritimati"},
};

// Used while daylight saving is in force, when the same offset belongs to another zone:
// "UTC-05:00" is America/New_York in the standard table but America/Chicago here.
const Zone kDaylightZones[] = {
    {"UTC-11:00", "Pacific/Midwayk"},      {"UTC-10:00", "Pacific/Honolulu"},
    {"UTC-09:30", "Pacific/Marquesas"},    {"UTC-09:00", "America/Adak"},
    {"UTC-08:00", "America/Anchorage"},    {"UTC-07:00", "America/Los_Angeles"},
    {"UTC-06:00", "America/Mazatlan"},     {"UTC-05:00", "America/Chicago"},
    {"UTC-04:00", "America/New_York"},     {"UTC-04:00", "America/Montserrat"},
    {"UTC-03:00", "America/Montevideo"},   {"UTC-02:30", "America/St_Johns"},
    {"UTC-02:00", "America/Noronha"},      {"UTC-01:00", "America/Scoresbysund"},
    {"UTC+00:00", "Africa/Abidjan"},       {"UTC+01:00", "Africa/Algiers"},
    {"UTC+02:00", "Africa/cairo"},         {"UTC+03:00", "Africa/Addis_Ababa"},
    {"UTC+04:00", "Asia/Dubai"},           {"UTC+04:30", "Asia/Kathmandu"},
    {"UTC+05:00", "Asia/Karachi"},         {"UTC+05:30", "Asia/kolkata"},
    {"UTC+05:45", "Asia/Kathmandu"},       {"UTC+06:00", "Asia/Kashgar"},
    {"UTC+06:30", "Asia/Rangoon"},         {"UTC+07:00", "Asia/Bangkok"},
    {"UTC+08:00", "Asia/Macao"},           {"UTC+08:30", "Asia/Pyongyang"},
    {"UTC+08:45", "Australia/Eucla"},      {"UTC+09:00", "Asia/chita"},
    {"UTC+10:00", "Australia/Brisbane"},   {"UTC+10:30", "Australia/Adelaide"},
    {"UTC+11:00", "Australia/Hobart"},     {"UTC+12:00", "Pacific/Tarawa"},
    {"UTC+13:00", "Antarctica/McMurdo"},   {"UTC+13:45", "Pacific/Chatham"},
    {"UTC+14:00", "Pacific/Apia"},
};

// The default read list (30000 added in carrier mode), discover's, and the
// resources a server's Create must carry.
constexpr uint16_t kReadList[] = {0, 1, 2, 3, 6, 7, 10, 13, 14, 15, 18, 19, 17, 21, 22};
constexpr uint16_t kDiscoverList[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 17, 21, 22};
constexpr uint16_t kMandatory[] = {11, 16};

// Error-code thresholds (the console's "set_threshold").
uint32_t g_memory_threshold = 0;
int32_t g_signal_threshold = -80;

// Report timers of resources 9, 10 and 13.
constexpr uint16_t kReportResource[3] = {9, 10, 13};
// Entry i of both arrays belongs to kReportResource[i], so the three must be kept in step.
timer_client g_report_timer[3];
bool g_report_defined[3];

// The time-set thread.
TX_THREAD g_time_thread;
// True while g_time_thread holds a created thread, finished or not. write_time must delete that
// thread before it can use the control block and stack again.
bool g_time_thread_made = false;
// Static because the thread goes on running after write_time has returned.
alignas(8) uint8_t g_time_stack[LWM2M_TIME_SET_THREAD_STACK];

bool carrier_mode() { return lwm2m_client_app()->cfg_info.carrier_type != 0; }

bool ours(const lwm2m_object_t *o) { return o != nullptr && o->objID == LWM2M_DEVICE_OBJECT_ID; }

// The object ID is checked before the cast, because objData of another object would be a different
// type.
DeviceData *state_of(lwm2m_object_t *o) {
    return ours(o) ? static_cast<DeviceData *>(o->objData) : nullptr;
}

// The gate used by the operations on the instance: it gives the state only for instance 0 and only
// while the object lists one, and nullptr otherwise.
DeviceData *instance_of(lwm2m_object_t *o, uint16_t iid) {
    DeviceData *d = state_of(o);
    return d != nullptr && iid == 0 && o->instanceList != nullptr ? d : nullptr;
}

// kBlank is a static array and must not reach lwm2m_free. The pointer is set back to it
// afterwards, so the entry can still be read as text.
void free_text(char *&t) {
    if (t != nullptr && t != kBlank) lwm2m_free(t);
    t = kBlank;
}

// A text of the modem (new, owned by the caller) kept in the engine heap,
// " " when the modem gave none.
char *take_modem_text(char *from_modem) {
    if (from_modem == nullptr) return kBlank;
    char *t = lwm2m_strdup(from_modem);
    // The modem's text comes from the C heap and the kept copy from the engine's, so each must go
    // back to its own allocator.
    std::free(from_modem);
    return t != nullptr ? t : kBlank;
}

// Copies n bytes and adds the terminator, since the sources are counted buffers that need not have
// one. The caller owns the result; nullptr means no memory, while n = 0 gives an empty text.
char *copy_text(const void *bytes, size_t n) {
    auto *t = static_cast<char *>(lwm2m_malloc(n + 1));
    if (t == nullptr) return nullptr;
    std::memcpy(t, bytes, n);
    t[n] = '\0';
    return t;
}

// Renews both figures in whole KB, rounding down: 2047 bytes count as 1. The optional output gives
// the exact byte count, which the threshold comparison needs.
void heap_totals(DeviceData &d, uint32_t *free_bytes = nullptr) {
    memheap_totals t{};
    memheap_get_totals(sys_memheap(), &t);
    d.free_memory = t.free_bytes / 1024;
    d.total_memory = t.total_bytes / 1024;
    if (free_bytes != nullptr) *free_bytes = t.free_bytes;
}

// Seconds since 1970 from the system's seconds since the GPS epoch.
uint64_t unix_now() { return uint64_t(time_get_secs()) + LWM2M_GPS_TO_UNIX_OFFSET; }

// Turns the network's offset in minutes into text and looks that text up for the zone name. With
// 330 and no daylight saving the result is "UTC+05:30" and Asia/kolkata; with -150 and daylight
// saving it is "UTC-02:30" and America/St_Johns.
void prv_device_get_utc_offset_n_time_zone(DeviceData &d) {
    uint8_t dst = 0;
    const int offset = zvmi_nas_get_network_time(&dst);
    // -1 stands for no network time. The single space written here matches no table entry, so the
    // zone name stays blank too.
    if (offset == -1) {
        std::snprintf(d.utc_offset, sizeof d.utc_offset, " ");
    } else {
        // Sign and size are handled apart, so that -210 gives 3 and 30 rather than negative parts.
        // The remainder by 100 holds the hours to two digits, which keeps the text within its ten
        // bytes.
        const unsigned hours = unsigned(std::abs(offset) / 60) % 100u;
        const unsigned minutes = unsigned(std::abs(offset) % 60);
        std::snprintf(d.utc_offset, sizeof d.utc_offset, offset < 0 ? "UTC-%02u:%02u" : "UTC+%02u:%02u", hours,
                      minutes);
        LWM2M_LOG_INFO("Offset value :%s", d.utc_offset);
    }
    // Set before the search, so an offset missing from the table leaves a blank instead of the
    // previous zone.
    std::snprintf(d.time_zone, sizeof d.time_zone, " ");
    const Zone *table = dst ? kDaylightZones : kStandardZones;
    const size_t n = dst ? std::size(kDaylightZones) : std::size(kStandardZones);
    for (size_t i = 0; i < n; i++) {
        if (std::strcmp(table[i].offset, d.utc_offset) == 0) {
            std::snprintf(d.time_zone, sizeof d.time_zone, "%s", table[i].name);
            break;
        }
    }
}

// Status 5 means no battery, 4 a level below the threshold and 0 all else, including a failed
// reading. With a threshold of 20, level 15 gives 4 and level 20 gives 0.
void read_battery(DeviceData &d) {
    d.battery_status = 0;
    uint8_t level = 0;
    const pm_err_flag_type rc = pmapp_zvapi_get_battery_level(&level);
    if (rc == PMAPP_ERR_NO_BATTERY) {
        d.battery_status = 5;
    } else if (rc != 0) {
        LWM2M_LOG_ERROR("battery_level fetch failed\n %d err \n\r", int(rc));
    } else {
        d.battery_level = level;
        d.battery_status = level < get_battery_level_threshold() ? 4 : 0;
    }
}

void free_carrier_list(DeviceData &d) {
    while (d.carrier_list != nullptr) {
        CarrierEntry *e = d.carrier_list;
        d.carrier_list = e->next;
        lwm2m_free(e);
    }
}

// Appends at the end, so entries are read out in the order they were added. Without memory the
// entry is left out and the list stays usable.
void add_carrier_entry(DeviceData &d, uint16_t id, const char *text) {
    auto *e = static_cast<CarrierEntry *>(lwm2m_calloc(1, sizeof(CarrierEntry)));
    if (e == nullptr) return;
    e->id = id;
    std::snprintf(e->text, sizeof e->text, "%s", text);
    CarrierEntry **tail = &d.carrier_list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = e;
}

// Builds the list anew: instance 0 is the ICCID, instance 1 the roaming state. Outside carrier
// mode it stays empty, and the read and discover operations then leave the resource out. The texts
// are those of the moment of construction.
void build_carrier_list(DeviceData &d) {
    free_carrier_list(d);
    if (!carrier_mode()) return;
    char *iccid = get_iccid_frm_physical_slot();
    // Zeroed, so a missing ICCID gives an empty text in instance 0 rather than no instance.
    char text[23] = {};
    if (iccid != nullptr) std::snprintf(text, sizeof text, "%s", iccid);
    std::free(iccid);
    add_carrier_entry(d, 0, text);
    add_carrier_entry(d, 1, nas_get_ue_info("RoamStatus") == 1 ? "ROAM" : "HOME");
}

// Construction steps 2 to 5: memory, the texts the state file did not give,
// offset and zone, battery.
void fill_from_modem(DeviceData &d) {
    heap_totals(d);
    d.error_code = 0;
    // Replaces the nulls of a new record first, so that a text whose allocation fails below is
    // still printable in the log and in reads.
    for (char *&t : d.text)
        if (t == nullptr) t = kBlank;
    // These assignments do not free what they replace. That holds because both callers pass a new
    // record, where a text not set by the application is still kBlank.
    if (!d.set_by_app[kSerial]) d.text[kSerial] = take_modem_text(get_device_serial_number());
    if (!d.set_by_app[kManufacturer]) d.text[kManufacturer] = take_modem_text(get_device_manufacturer());
    if (!d.set_by_app[kHardware]) d.text[kHardware] = take_modem_text(get_device_hw_version());
    if (!d.set_by_app[kSoftware]) d.text[kSoftware] = take_modem_text(get_device_sw_version());
    if (!d.set_by_app[kModel]) d.text[kModel] = take_modem_text(get_device_model_number());
    if (!d.set_by_app[kFirmware]) {
        // The buffer is filled in place and becomes the record's text. Its size must be the one
        // get_device_fw_version_belvra writes up to.
        auto *fw = static_cast<char *>(lwm2m_calloc(1, LWM2M_DEVICE_FW_VERSION_SIZE));
        if (fw != nullptr) {
            get_device_fw_version_belvra(fw);
            d.text[kFirmware] = fw;
        }
    }
    if (!d.set_by_app[kDeviceType]) {
        char *type = copy_text("Smart Device", 12);
        if (type != nullptr) d.text[kDeviceType] = type;
    }
    LWM2M_LOG_INFO("\nserial number :%s \n", d.text[kSerial]);
    LWM2M_LOG_INFO("\nmanufacture code :%s \n", d.text[kManufacturer]);
    LWM2M_LOG_INFO("\n Hardware version :%s", d.text[kHardware]);
    LWM2M_LOG_INFO("\n software version :%s", d.text[kSoftware]);
    LWM2M_LOG_INFO("\nfimware version :%s \n", d.text[kFirmware]);
    LWM2M_LOG_INFO("\n Model Number :%s \n", d.text[kModel]);
    prv_device_get_utc_offset_n_time_zone(d);
    read_battery(d);
}

// Frees the record with all it owns. It doubles as the instance's list entry, so the caller must
// also clear objData and instanceList.
void free_state(DeviceData *d) {
    if (d == nullptr) return;
    for (char *&t : d->text) free_text(t);
    while (d->ext_devices != nullptr) {
        ExtDev *e = d->ext_devices;
        d->ext_devices = e->next;
        lwm2m_free(e);
    }
    free_carrier_list(*d);
    lwm2m_free(d);
}

// Maps a resource ID, or a tag of the state file, to its slot: 18 gives kHardware. A result of -1
// tells callers that the resource is not one of the identity texts.
int text_index(uint32_t resource) {
    for (int i = 0; i < kTextCount; i++)
        if (kTextResource[i] == resource) return i;
    return -1;
}

// Tagged records of the state file into the record.
int take_record(void *arg, uint32_t tag, const uint8_t *value, uint8_t length) {
    auto &d = *static_cast<DeviceData *>(arg);
    const int i = text_index(tag);
    if (i < 0) {
        LWM2M_LOG_ERROR("load_device_persistent_info unexpected value=%s", reinterpret_cast<const char *>(value));
        return 1;
    }
    // The copy is made before the old text is freed, so lack of memory leaves the entry as it was.
    // If a tag occurs twice, the later record wins.
    char *t = copy_text(value, length);
    if (t == nullptr) return 1;
    free_text(d.text[i]);
    d.text[i] = t;
    d.set_by_app[i] = 1;
    static const char *const kField[kTextCount] = {"serial_no",    "hw_version",  "sw_version", "fm_version",
                                                   "mnfctre_code", "device_type", "model_no"};
    LWM2M_LOG_INFO("load_device_persistent_info %s=%s", kField[i], t);
    return 0;
}

// Must run before fill_from_modem, which asks the modem only for the texts this has not marked as
// set.
void load_device_persistent_info(DeviceData &d) {
    if (lwm2m_obj_tagged_load(LWM2M_DEVICE_OBJ_FILE, take_record, &d) >= 0) return;
    // A broken file is gone; what it gave is dropped too.
    for (int i = 0; i < kTextCount; i++) {
        if (!d.set_by_app[i]) continue;
        free_text(d.text[i]);
        // Back to the state of a new record; fill_from_modem then supplies these texts as if there
        // had been no file.
        d.text[i] = nullptr;
        d.set_by_app[i] = 0;
    }
}

// Writes the texts set by the application, in kFileOrder; the others are asked from the modem
// again at the next construction. The records point into d rather than holding copies, so d must
// not change during the call.
int store_state(const DeviceData &d) {
    lwm2m_obj_tagged_t records[kTextCount];
    size_t n = 0;
    for (Text t : kFileOrder) {
        if (!d.set_by_app[t]) continue;
        records[n++] = {kTextResource[t], d.text[t], std::strlen(d.text[t])};
    }
    if (lwm2m_obj_tagged_store(LWM2M_DEVICE_OBJ_FILE, records, n) != 0) {
        LWM2M_LOG_ERROR("save device-object persistence file failed");
        return -1;
    }
    LWM2M_LOG_INFO("save device-object persistence file success");
    return 0;
}

// ---- reads ------------------------------------------------------------------

bool int_container(lwm2m_data_t *d, int64_t value) {
    lwm2m_data_t *child = lwm2m_data_new(1);
    if (child == nullptr) return false;
    // A single value is wrapped as instance 0 because the resource is a multiple one, which is
    // read as a list of instances.
    child->id = 0;
    lwm2m_data_encode_int(value, child);
    lwm2m_data_encode_instances(child, 1, d);
    return true;
}

// Collects up to three codes: the stored one, 5 for low memory and 4 for weak signal. With none
// stored, 50000 bytes free against a threshold of 60000, and -95 against -80, the result is 5 in
// instance 0 and 4 in instance 1.
uint8_t read_error_codes(DeviceData &d, lwm2m_data_t *out) {
    uint32_t free_bytes = 0;
    heap_totals(d, &free_bytes);
    LWM2M_LOG_INFO("gMemThreshold=%d , free_bytes=%d ", int(g_memory_threshold), int(free_bytes));
    const int signal = nas_get_signal_strength("4G Signal Strength");
    LWM2M_LOG_INFO("gSignalThreshold=%d , nas_get_signal_strength=%d ", int(g_signal_threshold), signal);
    int64_t codes[3];
    size_t n = 0;
    if (d.error_code != 0) codes[n++] = d.error_code;
    if (free_bytes < g_memory_threshold) {
        LWM2M_LOG_INFO("=======================In LOW MEMORY=======================");
        codes[n++] = 5;
    }
    if (signal < g_signal_threshold) {
        LWM2M_LOG_INFO("=======================In LOW SIGNAL STRENGTH=======================");
        codes[n++] = 4;
    }
    // An empty list would say nothing, so the absence of errors is reported as the single code 0.
    if (n == 0) codes[n++] = 0;
    lwm2m_data_t *children = lwm2m_data_new(int(n));
    if (children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    for (size_t i = 0; i < n; i++) {
        children[i].id = uint16_t(i);
        lwm2m_data_encode_int(codes[i], &children[i]);
    }
    lwm2m_data_encode_instances(children, n, out);
    return LWM2M_OBJ_CONTENT;
}

// Instance IDs are positions in the list, not stored numbers, so removing a link moves the later
// ones down by one. The lock is held throughout because the list is counted first and filled in
// afterwards, and the two passes must agree.
uint8_t read_ext_devices(DeviceData &d, lwm2m_data_t *out, uint16_t riid) {
    lwm2m_client::ClientLock lock;
    size_t n = 0;
    for (const ExtDev *e = d.ext_devices; e != nullptr; e = e->next) n++;
    if (n == 0) {
        if (riid != LWM2M_OBJ_ALL_INSTANCES) return LWM2M_OBJ_NOT_FOUND;
        lwm2m_data_t *child = lwm2m_data_new(1);
        if (child == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
        child->id = 0;
        // All ones is the link to nothing, object and instance both 65535, and keeps the resource
        // readable when no device is known.
        lwm2m_data_encode_objlink(0xFFFFFFFFu, child);
        lwm2m_data_encode_instances(child, 1, out);
        return LWM2M_OBJ_CONTENT;
    }
    // The list starts at 0, so with two links instance 1 is the last and 2 is not found.
    if (riid != LWM2M_OBJ_ALL_INSTANCES && riid >= n) return LWM2M_OBJ_NOT_FOUND;
    const size_t count = riid == LWM2M_OBJ_ALL_INSTANCES ? n : 1;
    lwm2m_data_t *children = lwm2m_data_new(int(count));
    if (children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    size_t at = 0, k = 0;
    for (const ExtDev *e = d.ext_devices; e != nullptr; e = e->next, at++) {
        if (riid != LWM2M_OBJ_ALL_INSTANCES && at != riid) continue;
        children[k].id = uint16_t(at);
        lwm2m_data_encode_objlink(e->link, &children[k]);
        k++;
    }
    lwm2m_data_encode_instances(children, count, out);
    return LWM2M_OBJ_CONTENT;
}

// Instances are found here by their stored id. A single one is encoded straight into out, while a
// read of all builds a list of children.
uint8_t read_carrier(DeviceData &d, lwm2m_data_t *out, uint16_t riid) {
    if (!carrier_mode()) return LWM2M_OBJ_NOT_FOUND;
    if (riid != LWM2M_OBJ_ALL_INSTANCES) {
        for (const CarrierEntry *e = d.carrier_list; e != nullptr; e = e->next) {
            if (e->id != riid) continue;
            lwm2m_data_encode_string(e->text, out);
            return LWM2M_OBJ_CONTENT;
        }
        return LWM2M_OBJ_NOT_FOUND;
    }
    size_t n = 0;
    for (const CarrierEntry *e = d.carrier_list; e != nullptr; e = e->next) n++;
    if (n == 0) return LWM2M_OBJ_CONTENT;
    lwm2m_data_t *children = lwm2m_data_new(int(n));
    if (children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    size_t k = 0;
    for (const CarrierEntry *e = d.carrier_list; e != nullptr; e = e->next, k++) {
        children[k].id = e->id;
        lwm2m_data_encode_string(e->text, &children[k]);
    }
    lwm2m_data_encode_instances(children, n, out);
    return LWM2M_OBJ_CONTENT;
}

// Encodes one resource by its ID, for server reads and for prv_device_getvalue alike. The identity
// texts are dealt with first through text_index, so their numbers do not appear in the switch.
uint8_t prv_set_value(DeviceData &d, lwm2m_data_t *out, uint16_t riid, const lwm2m_server_t *server) {
    const int text = text_index(out->id);
    if (text >= 0) {
        lwm2m_data_encode_string(d.text[text] != nullptr ? d.text[text] : kBlank, out);
        return LWM2M_OBJ_CONTENT;
    }
    switch (out->id) {
    case 4:
    case 5:
    case 12: return LWM2M_OBJ_NOT_ALLOWED;
    case 6: return int_container(out, 6) ? LWM2M_OBJ_CONTENT : LWM2M_OBJ_INTERNAL_ERROR;
    case 7: {
        uint32_t supply = 12000, battery = 3700;
        // On failure the default is put back, whatever the call may have left in supply. The
        // battery voltage is fetched with it but is not part of the answer.
        if (blv_mcu_read_voltages(&supply, &battery) != 0) supply = 12000;
        return int_container(out, supply) ? LWM2M_OBJ_CONTENT : LWM2M_OBJ_INTERNAL_ERROR;
    }
    case 10:
    case 21:
        // Both figures are renewed at the read, so the answer does not rest on the values from
        // construction.
        heap_totals(d);
        lwm2m_data_encode_int(int64_t(out->id == 10 ? d.free_memory : d.total_memory), out);
        return LWM2M_OBJ_CONTENT;
    case 11: return read_error_codes(d, out);
    case 13: lwm2m_data_encode_int(int64_t(unix_now()), out); return LWM2M_OBJ_CONTENT;
    case 14:
    case 15:
        // The modem is asked only while the text is empty; otherwise an offset or zone written by
        // a server is returned as it stands.
        if ((out->id == 14 ? d.utc_offset : d.time_zone)[0] == '\0') prv_device_get_utc_offset_n_time_zone(d);
        lwm2m_data_encode_string(out->id == 14 ? d.utc_offset : d.time_zone, out);
        return LWM2M_OBJ_CONTENT;
    case 16:
        // The answer depends on the asking server's version: "UQS" for 1.0 and "UN" for others.
        // prv_device_getvalue passes no server and so gets an error for this resource.
        if (server == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
        lwm2m_data_encode_string(server->version == 1.0f ? "UQS" : "UN", out);
        return LWM2M_OBJ_CONTENT;
    case 22: return read_ext_devices(d, out, riid);
    case LWM2M_OBJ_CUSTOM_RESOURCE: return read_carrier(d, out, riid);
    default: return LWM2M_OBJ_NOT_FOUND;
    }
}

// ---- writes -------------------------------------------------------------------

lwm2m_obj_access classify(uint16_t id, const void *) {
    switch (id) {
    case 13:
    case 14:
    case 15: return LWM2M_OBJ_WRITABLE;
    case LWM2M_OBJ_CUSTOM_RESOURCE: return LWM2M_OBJ_READ_ONLY;
    default: return (id <= 5 || (id >= 9 && id <= 12) || (id >= 16 && id <= 22)) ? LWM2M_OBJ_READ_ONLY
                                                                                  : LWM2M_OBJ_UNKNOWN;
    }
}

// Runs on its own thread and sets the clock after a sleep of 50 ticks. LWM2M_OBJ_CHANGED from
// write_time therefore means that the change has been started, not that it is done.
void time_set_thread(uint32_t unix_secs) {
    time_julian j{};
    time_jul_from_secs(unix_secs - LWM2M_GPS_TO_UNIX_OFFSET, &j);
    tx_thread_sleep(50);
    time_set_julian(&j);
}

// Checks a time in Unix seconds and hands it to a thread that sets the clock. Everything that can
// be refused is refused here, since the thread has no way to report back to the server.
uint8_t write_time(const lwm2m_data_t &v) {
    int64_t value = 0;
    if (lwm2m_data_decode_int(&v, &value) != 1) return LWM2M_OBJ_BAD_REQUEST;
    // The system counts from the GPS epoch; an earlier time would go below zero when the offset is
    // subtracted.
    if (value < int64_t(LWM2M_GPS_TO_UNIX_OFFSET)) {
        LWM2M_LOG_ERROR("Given time value is less than standard gps to unix offset value");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // The thread receives the value as a 32-bit argument, so 4294967296 would arrive as 0.
    if (value > int64_t(UINT32_MAX)) return LWM2M_OBJ_BAD_REQUEST;
    time_julian j{};
    time_jul_from_secs(uint32_t(value - LWM2M_GPS_TO_UNIX_OFFSET), &j);
    if (!time_rtc_julian_valid(&j)) return LWM2M_OBJ_BAD_REQUEST;
    if (g_time_thread_made) {
        uint32_t state = 0;
        tx_thread_info_get(&g_time_thread, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The one thread object and stack: a set still under way keeps them.
        if (state != TX_COMPLETED && state != TX_TERMINATED) {
            LWM2M_LOG_ERROR("Failed to create time_set_thread");
            return LWM2M_OBJ_SERVICE_UNAVAILABLE;
        }
        // ThreadX does not create a thread on a control block still in use, and deletes only
        // finished or terminated threads. Both hold here, as a running one has been turned away
        // above.
        tx_thread_terminate(&g_time_thread);
        tx_thread_delete(&g_time_thread);
        g_time_thread_made = false;
    }
    if (tx_thread_create(&g_time_thread, "time_set_thread", time_set_thread, uint32_t(value), g_time_stack,
                         sizeof g_time_stack, LWM2M_TIME_SET_THREAD_PRIORITY, LWM2M_TIME_SET_THREAD_PRIORITY,
                         TX_NO_TIME_SLICE, TX_AUTO_START) != 0) {
        LWM2M_LOG_ERROR("Failed to create time_set_thread");
        return LWM2M_OBJ_SERVICE_UNAVAILABLE;
    }
    // Raised only after a successful create; otherwise the next write would query and delete a
    // thread that does not exist.
    g_time_thread_made = true;
    blv_thread_list_add(&g_time_thread);
    return LWM2M_OBJ_CHANGED;
}

// Copies a string or opaque value of 1 to max bytes and terminates it, leaving room for the
// terminator in out. On refusal out is not touched.
bool text_of(const lwm2m_data_t &v, size_t max, char *out, size_t out_size) {
    if (v.type != LWM2M_TYPE_STRING && v.type != LWM2M_TYPE_OPAQUE) return false;
    const size_t n = v.value.buffer.length;
    if (n < 1 || n > max || n >= out_size) return false;
    std::memcpy(out, v.value.buffer.data, n);
    out[n] = '\0';
    return true;
}

// 14: an offset one of the tables holds; 15: a zone name one of them holds.
uint8_t write_zone(DeviceData &d, const lwm2m_data_t &v, bool offset) {
    char text[25] = {};
    // The limits are the field sizes less the terminator, so an accepted text fits its target
    // uncut.
    if (!text_of(v, offset ? 9 : 24, text, sizeof text)) return LWM2M_OBJ_BAD_REQUEST;
    char *target = offset ? d.utc_offset : d.time_zone;
    const size_t size = offset ? sizeof d.utc_offset : sizeof d.time_zone;
    uint8_t rc = LWM2M_OBJ_BAD_REQUEST;
    // Both tables are searched, as a value may occur in only one: "UTC-02:30" is in the daylight
    // table alone. Offset and zone are stored independently, so writing one does not adjust the
    // other.
    for (const auto &table : {std::begin(kStandardZones), std::begin(kDaylightZones)}) {
        const size_t n = table == std::begin(kStandardZones) ? std::size(kStandardZones) : std::size(kDaylightZones);
        for (size_t i = 0; i < n; i++) {
            if (std::strcmp(offset ? table[i].offset : table[i].name, text) != 0) continue;
            std::snprintf(target, size, "%s", text);
            rc = LWM2M_OBJ_CHANGED;
            break;
        }
    }
    return rc;
}

// The writable check of creates and writes: 13, 14 and 15 are writable.
uint8_t prv_device_create_write_check(int count, const lwm2m_data_t *data, int internal) {
    return lwm2m_obj_create_write_check(count, data, internal, classify, nullptr);
}

// Applies the values in order and stops at the first refusal, without taking back those already
// applied. prv_device_create makes up for that by discarding the whole record.
uint8_t prv_device_write_resources(DeviceData &d, int count, const lwm2m_data_t *data) {
    for (int i = 0; i < count; i++) {
        const lwm2m_data_t &v = data[i];
        uint8_t rc;
        switch (v.id) {
        case 13: rc = write_time(v); break;
        case 14: rc = write_zone(d, v, true); break;
        case 15: rc = write_zone(d, v, false); break;
        default:
            // A resource that cannot be written is judged together with count. A result of 0
            // passes over it, and the values beside it are still applied.
            rc = lwm2m_obj_refuse_alone(count, classify(v.id, nullptr) == LWM2M_OBJ_UNKNOWN ? LWM2M_OBJ_UNKNOWN
                                                                                              : LWM2M_OBJ_READ_ONLY);
            break;
        }
        if (rc != LWM2M_OBJ_CHANGED && rc != 0) return rc;
    }
    return LWM2M_OBJ_CHANGED;
}

// ---- plain operations ---------------------------------------------------------

uint8_t op_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    // The engine's plain callback has no room for the call details or the server, so they are
    // fetched from the current request; prv_device_read needs the server for resource 16.
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return prv_device_read(iid, count, data, o, &call, lwm2m_request_call()->server);
}
uint8_t op_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return prv_device_write(iid, count, data, o, &call);
}
uint8_t op_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    // The final 0 marks a server's Create, which must carry the mandatory resources.
    return prv_device_create(iid, count, data, o, 0);
}

// ---- report timers ------------------------------------------------------------

void report_expired(timer_cb_data_type data) {
    // Long enough for the longest 64-bit number, 20 digits, and its terminator.
    char text[24];
    // One callback serves the three timers; the data is the resource ID given in
    // define_report_timers. Battery is passed on as a client signal, while 10 and 13 write their
    // new value by URI.
    switch (data) {
    case 9: lwm2m_client_signal(LWM2M_CLIENT_SIG_BATTERY); break;
    case 10: {
        memheap_totals t{};
        memheap_get_totals(sys_memheap(), &t);
        std::snprintf(text, sizeof text, "%u", unsigned(t.free_bytes / 1024));
        lwm2m_update_value_by_uri("/3/0/10", text);
        break;
    }
    case 13: {
        const uint64_t now = unix_now();
        LWM2M_LOG_INFO("time: %d", int(now));
        std::snprintf(text, sizeof text, "%" PRIu64, now);
        lwm2m_update_value_by_uri("/3/0/13", text);
        break;
    }
    default: break;
    }
}

// Gives the timer slot of a resource, so 10 gives 1; -1 means that the resource has no report
// timer.
int report_index(uint16_t resource) {
    for (int i = 0; i < 3; i++)
        if (kReportResource[i] == resource) return i;
    return -1;
}

// May be called repeatedly: timers already defined are skipped, and one that could not be defined
// is tried again at the next call.
void define_report_timers() {
    for (int i = 0; i < 3; i++) {
        if (g_report_defined[i]) continue;
        if (timer_def(&g_report_timer[i], nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(report_expired),
                      timer_cb_data_type(kReportResource[i])) == TE_SUCCESS)
            g_report_defined[i] = true;
    }
}

}  // namespace

extern "C" {

// A count of 0 asks for the whole instance, and the array is then made from the default list;
// otherwise only the named resources are filled in. A failure in one resource ends the read with
// that code.
uint8_t prv_device_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o, const lwm2m_obj_call_t *call,
                        const lwm2m_server_t *server) {
    if (o == nullptr || count == nullptr || data == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    DeviceData *d = instance_of(o, iid);
    if (d == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (*count == 0) {
        // One place more than the default list, for the carrier resource.
        uint16_t ids[std::size(kReadList) + 1];
        size_t n = 0;
        for (uint16_t id : kReadList) ids[n++] = id;
        if (carrier_mode() && d->carrier_list != nullptr) ids[n++] = LWM2M_OBJ_CUSTOM_RESOURCE;
        const uint8_t rc = lwm2m_obj_read_list(count, data, ids, n);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    // Without call details the read covers all resource instances.
    const uint16_t riid = call != nullptr ? call->resource_instance_id : LWM2M_OBJ_ALL_INSTANCES;
    for (int k = 0; k < *count; k++) {
        const uint8_t rc = prv_set_value(*d, &(*data)[k], riid, server);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    return LWM2M_OBJ_CONTENT;
}

// Works in two passes: the whole request is checked first, and values are applied only after that,
// so a request failing the check changes nothing. A missing call record counts as a server's
// write.
uint8_t prv_device_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o, const lwm2m_obj_call_t *call) {
    if (o == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    DeviceData *d = instance_of(o, iid);
    if (d == nullptr) return LWM2M_OBJ_NOT_FOUND;
    const bool internal = call != nullptr && call->internal;
    // The carrier list is the client's own, even for internal writes.
    for (int i = 0; i < count; i++) {
        // Refused here only when it is the sole resource; in a larger write it goes on to the
        // common check.
        if (data[i].id == LWM2M_OBJ_CUSTOM_RESOURCE && count == 1) {
            LWM2M_LOG_ERROR("Write operation failed due to write on Readable resource. ");
            return LWM2M_OBJ_NOT_ALLOWED;
        }
    }
    const uint8_t rc = prv_device_create_write_check(count, data, internal);
    if (rc != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("Write operation failed due to write on Readable resource. ");
        return rc;
    }
    return prv_device_write_resources(*d, count, data);
}

// Reboot and factory reset are only signalled to the client, so the reply can be given before they
// happen. Resources 6, 7, 8 and 11 answer not found, as do those above 22; the remaining ones,
// such as 13, answer not allowed.
uint8_t prv_device_execute(uint16_t iid, uint16_t rid, uint8_t *, int, lwm2m_object_t *o) {
    if (o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    DeviceData *d = instance_of(o, iid);
    if (d == nullptr || rid > 22) return LWM2M_OBJ_NOT_FOUND;
    switch (rid) {
    case 4:
        // The report timers are stopped before the signal, so that none of them fires while the
        // client is going down.
        stop_device_obj_timers();
        LWM2M_LOG_INFO("REBOOT");
        lwm2m_client_signal(LWM2M_CLIENT_SIG_REBOOT);
        return LWM2M_OBJ_CHANGED;
    case 5:
        stop_device_obj_timers();
        lwm2m_client_signal(LWM2M_CLIENT_SIG_FACTORY_RESET);
        LWM2M_LOG_INFO("FACTORY RESET");
        return LWM2M_OBJ_CHANGED;
    case 12:
        LWM2M_LOG_INFO("RESET ERROR CODE");
        // Clears the stored code only. Low memory or weak signal will show up again at the next
        // read of 11 for as long as it lasts.
        d->error_code = 0;
        return LWM2M_OBJ_CHANGED;
    case 6:
    case 7:
    case 8:
    case 11: return LWM2M_OBJ_NOT_FOUND;
    default: return LWM2M_OBJ_NOT_ALLOWED;
    }
}

// Builds instance 0 from the modem's data and then applies the given values. The state file is not
// loaded here, unlike in get_object_device. A nonzero local drops the demand for the mandatory
// resources.
uint8_t prv_device_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o, int local) {
    if (!ours(o) || (count > 0 && data == nullptr)) return LWM2M_OBJ_INTERNAL_ERROR;
    if (o->instanceList != nullptr) {
        LWM2M_LOG_ERROR("Device object instance already exist");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    if (iid != 0) return LWM2M_OBJ_NOT_FOUND;
    if (!local) {
        for (uint16_t m : kMandatory) {
            bool found = false;
            // Only the presence of 11 and 16 is looked for; their values are not stored, because
            // both are read-only to prv_device_write_resources.
            for (int k = 0; k < count && !found; k++) found = data[k].id == m;
            if (!found) {
                LWM2M_LOG_ERROR("LWM2M_LOG: failed for mandatory resource id %d ", int(m));
                return LWM2M_OBJ_BAD_REQUEST;
            }
        }
    }
    auto *d = static_cast<DeviceData *>(lwm2m_calloc(1, sizeof(DeviceData)));
    if (d == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    fill_from_modem(*d);
    build_carrier_list(*d);
    o->objData = d;
    o->instanceList = reinterpret_cast<lwm2m_list_t *>(d);
    const uint8_t rc = count > 0 ? prv_device_write_resources(*d, count, data) : LWM2M_OBJ_CHANGED;
    if (rc != LWM2M_OBJ_CHANGED) {
        // The object lets go of the record before it is freed, so no pointer to freed memory
        // remains and a later Create can succeed.
        o->instanceList = nullptr;
        o->objData = nullptr;
        free_state(d);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // Done last, when the instance is complete: with the marker gone, get_object_device builds it
    // again at the next start.
    lwm2m_obj_marker_remove(LWM2M_DEVICE_OBJ_MARKER);
    return LWM2M_OBJ_CREATED;
}

// With no resources named it returns the full list, executable ones included. Named ones must all
// be in that list, and the carrier resource counts only in carrier mode with a list present.
uint8_t prv_device_discover(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (o == nullptr || count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    DeviceData *d = instance_of(o, iid);
    if (d == nullptr) return LWM2M_OBJ_NOT_FOUND;
    const bool with_carrier = carrier_mode() && d->carrier_list != nullptr;
    if (*count == 0) {
        uint16_t ids[std::size(kDiscoverList) + 1];
        size_t n = 0;
        for (uint16_t id : kDiscoverList) ids[n++] = id;
        if (with_carrier) ids[n++] = LWM2M_OBJ_CUSTOM_RESOURCE;
        return lwm2m_obj_read_list(count, data, ids, n);
    }
    for (int k = 0; k < *count; k++) {
        const uint16_t id = (*data)[k].id;
        bool listed = id == LWM2M_OBJ_CUSTOM_RESOURCE && with_carrier;
        for (uint16_t l : kDiscoverList) listed = listed || l == id;
        if (!listed) return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

// Takes over a value reported from within the client, looking only at the first entry of data. A
// value equal to the stored one is refused, so LWM2M_OBJ_CHANGED means a real difference.
uint8_t device_change(lwm2m_object_t *o, uint16_t iid, int count, lwm2m_data_t *data) {
    DeviceData *d = instance_of(o, iid);
    if (d == nullptr || data == nullptr || count < 1) return LWM2M_OBJ_NOT_FOUND;
    const lwm2m_data_t &v = data[0];
    int64_t value = 0;
    switch (v.id) {
    case 9:
        // Battery level is a percentage; the bounds also make sure that it fits the 8-bit field.
        if (lwm2m_data_decode_int(&v, &value) != 1 || value < 0 || value > 100 || value == d->battery_level)
            return LWM2M_OBJ_BAD_REQUEST;
        LWM2M_LOG_INFO("Battery Value changed");
        d->battery_level = uint8_t(value);
        return LWM2M_OBJ_CHANGED;
    case 10:
    case 21: {
        uint64_t &stored = v.id == 10 ? d->free_memory : d->total_memory;
        if (lwm2m_data_decode_int(&v, &value) != 1 || value < 0 || uint64_t(value) == stored)
            return LWM2M_OBJ_BAD_REQUEST;
        LWM2M_LOG_INFO("%s", v.id == 10 ? " memory free Value changed" : "Total free Value changed");
        stored = uint64_t(value);
        return LWM2M_OBJ_CHANGED;
    }
    case 11:
        if (lwm2m_data_decode_int(&v, &value) != 1 || value == d->error_code) return LWM2M_OBJ_BAD_REQUEST;
        d->error_code = value;
        return LWM2M_OBJ_CHANGED;
    default: return LWM2M_OBJ_NOT_ALLOWED;
    }
}

// Sets an identity text or adds an external device link, returning 1 on success and 0 on failure.
// A text is marked as the application's, stored in the file and then announced to observers.
int prv_update_value(lwm2m_object_t *o, const lwm2m_data_t *v) {
    DeviceData *d = instance_of(o, 0);
    if (d == nullptr || v == nullptr) return 0;
    const int i = text_index(v->id);
    if (v->type == LWM2M_TYPE_STRING && i >= 0) {
        // Copied before the old text is freed, so that a failed allocation leaves the present
        // value in place.
        char *t = copy_text(v->value.buffer.data, v->value.buffer.length);
        if (t == nullptr) {
            LWM2M_LOG_ERROR("Unable to allocate memory");
            return 0;
        }
        free_text(d->text[i]);
        d->text[i] = t;
        d->set_by_app[i] = 1;
        // The result is not looked at: the new text is in force and is announced even if the file
        // could not be written.
        store_state(*d);
        lwm2m_uri_t uri{};
        uri.flag = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE;
        uri.objectId = LWM2M_DEVICE_OBJECT_ID;
        uri.instanceId = d->instanceId;
        uri.resourceId = v->id;
        lwm2m_resource_changed(&uri);
        return 1;
    }
    if (v->type == LWM2M_TYPE_OBJECT_LINK && v->id == 22) {
        lwm2m_client::ClientLock lock;
        ExtDev **tail = &d->ext_devices;
        // A link already in the list counts as success and is not added twice. Otherwise the loop
        // ends at the final null pointer, which is where the new entry is attached.
        for (; *tail != nullptr; tail = &(*tail)->next)
            if ((*tail)->link == v->value.objlink) return 1;
        auto *e = static_cast<ExtDev *>(lwm2m_calloc(1, sizeof(ExtDev)));
        if (e == nullptr) {
            LWM2M_LOG_ERROR("Unable to allocate memory for external device information resource");
            return 0;
        }
        e->link = v->value.objlink;
        *tail = e;
        return 1;
    }
    return 0;
}

uint8_t prv_device_setvalue(uint16_t iid, lwm2m_data_t *v, lwm2m_object_t *o) {
    if (v == nullptr || instance_of(o, iid) == nullptr) {
        LWM2M_LOG_ERROR("Passed arguments are NULL");
        return 0;
    }
    // Tells unsupported resources apart, with their own log line, before prv_update_value is
    // asked.
    if (text_index(v->id) < 0 && v->id != 22) {
        LWM2M_LOG_ERROR("Write not supported for resource in Device Object");
        return 0;
    }
    return uint8_t(prv_update_value(o, v));
}

// Reads one resource for the client itself, with no server behind the request and with all
// resource instances included.
uint8_t prv_device_getvalue(uint16_t iid, lwm2m_data_t *v, lwm2m_object_t *o) {
    DeviceData *d = instance_of(o, iid);
    if (v == nullptr || d == nullptr) return LWM2M_OBJ_NOT_FOUND;
    return prv_set_value(*d, v, LWM2M_OBJ_ALL_INSTANCES, nullptr);
}

// Takes a link out of resource 22 when the instance it points to goes away. A link that is not
// listed is no error.
void device_obj_release_object_link(uint16_t object_id, uint16_t instance_id) {
    // This pair is the link to nothing, which read_ext_devices makes up for an empty list and
    // which names no real instance.
    if (object_id == 0xFFFF && instance_id == 0xFFFF) {
        LWM2M_LOG_ERROR("Invalid input paramters - obj_id[%d], inst_id[%d]", int(object_id), int(instance_id));
        return;
    }
    if (lwm2m_client_app()->context == nullptr) return;
    DeviceData *d = instance_of(lwm2m_client_object(LWM2M_DEVICE_OBJECT_ID), 0);
    if (d == nullptr) {
        LWM2M_LOG_ERROR("Object information[%d] is not valid!", LWM2M_DEVICE_OBJECT_ID);
        return;
    }
    // Packed the same way as the stored links: 10 and 1 give 0x000A0001.
    const uint32_t link = uint32_t(object_id) << 16 | instance_id;
    lwm2m_client::ClientLock lock;
    // Walks the pointers rather than the entries, so the first entry is unlinked like any other.
    // It can stop at the first match, as prv_update_value does not add a link twice.
    for (ExtDev **at = &d->ext_devices; *at != nullptr; at = &(*at)->next) {
        if ((*at)->link != link) continue;
        ExtDev *gone = *at;
        *at = gone->next;
        lwm2m_free(gone);
        return;
    }
}

// Starts periodic reports for resource 9, 10 or 13. Returns -1 for other resources, for a period
// of 0 and when the timer could not be defined.
int device_obj_report_timer_start(uint16_t resource_id, uint32_t period_s) {
    const int i = report_index(resource_id);
    // Defined on first use: nothing arms them before a caller asks.
    define_report_timers();
    if (i < 0 || !g_report_defined[i] || period_s == 0) return -1;
    // The period is given both as first delay and as repeat time, so 60 reports after 60 seconds
    // and every 60 seconds from then on.
    timer_set(&g_report_timer[i], period_s, period_s, T_SEC);
    return 0;
}

// Stops the reports but keeps the timer defined, ready for another start.
void device_obj_observe_cancel(uint16_t resource_id) {
    const int i = report_index(resource_id);
    if (i >= 0 && g_report_defined[i]) timer_clr(&g_report_timer[i], T_SEC);
}

// Stops and undefines the three timers. Lowering the flag lets define_report_timers set them up
// again later.
void stop_device_obj_timers(void) {
    for (int i = 0; i < 3; i++) {
        if (!g_report_defined[i]) continue;
        timer_clr(&g_report_timer[i], T_SEC);
        timer_undef(&g_report_timer[i]);
        g_report_defined[i] = false;
    }
    LWM2M_LOG_INFO("Cleared all device obj timers");
}

// Fills buffer, which must hold LWM2M_DEVICE_FW_VERSION_SIZE bytes, from the version file if that
// can be opened.
void get_device_fw_version_belvra(char *buffer) {
    if (buffer == nullptr) return;
    char text[129] = {};
    const int fd = efs_open(LWM2M_FOTA_VERSION_FILE, EFS_O_RDONLY, 0);
    if (fd >= 0) {
        const int32_t n = efs_read(fd, text, 128);
        // One byte was kept back for this terminator. A failed read gives a negative n, which is
        // taken as 0 and yields an empty text.
        text[n > 0 ? n : 0] = '\0';
        LWM2M_LOG_INFO("LWM2M_LOG : read from %s , get value  %s ", LWM2M_FOTA_VERSION_FILE, text);
        efs_close(fd);
        std::snprintf(buffer, LWM2M_DEVICE_FW_VERSION_SIZE, "%.127s", text);
        return;
    }
    char *modem = get_device_fw_version();
    LWM2M_LOG_INFO("LWM2M_LOG : cannot read from %s , get value from get_device_fw_version()  %s ",
                   LWM2M_FOTA_VERSION_FILE, modem != nullptr ? modem : "");
    std::free(modem);
    std::snprintf(buffer, LWM2M_DEVICE_FW_VERSION_SIZE, "%s", LWM2M_DEVICE_DEFAULT_FW_VERSION);
}

// Replaces both limits at once; they take effect at the next read of resource 11.
void lwm2m_device_set_thresholds(uint32_t memory_bytes, int32_t signal_dbm) {
    g_memory_threshold = memory_bytes;
    g_signal_threshold = signal_dbm;
}

// Returns -1 when there is no instance to store as well as when writing fails.
int store_device_persistent_info(lwm2m_object_t *o) {
    DeviceData *d = instance_of(o, 0);
    return d != nullptr ? store_state(*d) : -1;
}

// Allocates the object with its operations and normally instance 0. Returns nullptr without
// memory; an object with no instance is a valid result when the marker is found.
lwm2m_object_t *get_object_device(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = LWM2M_DEVICE_OBJECT_ID;
    o->read_op = op_read;
    o->write_op = op_write;
    o->execute_op = prv_device_execute;
    o->create_op = op_create;
    o->discover_op = prv_device_discover;
    o->set_value_op = prv_device_setvalue;
    o->get_value_op = prv_device_getvalue;
    if (lwm2m_obj_marker_exists(LWM2M_DEVICE_OBJ_MARKER)) return o;
    auto *d = static_cast<DeviceData *>(lwm2m_calloc(1, sizeof(DeviceData)));
    if (d == nullptr) {
        lwm2m_free(o);
        return nullptr;
    }
    // The order matters: the file comes first and marks its texts, then the modem fills the gaps,
    // and only the finished record is attached to the object.
    load_device_persistent_info(*d);
    fill_from_modem(*d);
    build_carrier_list(*d);
    o->objData = d;
    o->instanceList = reinterpret_cast<lwm2m_list_t *>(d);
    return o;
}

// Frees the instance with its texts and lists and leaves the object itself to the caller. With the
// pointers cleared, a second call has nothing to free.
void free_object_device(lwm2m_object_t *o) {
    if (!ours(o)) return;
    free_state(state_of(o));
    o->objData = nullptr;
    o->instanceList = nullptr;
}

}  // extern "C"
