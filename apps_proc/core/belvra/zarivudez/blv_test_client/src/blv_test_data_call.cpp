// The device tests' own data call: a table of call slots over the data-call
// interface, the event callback that moves a slot's state, and the WAN
// address of the last call that came up.
//
// The routine runs on the console thread; the callback runs on the
// data-call interface's thread and shares a slot's state with the routine
// under the slot's mutex, and the call status through an atomic the
// routine polls.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "blv_test_client.h"
#include "dss_netctrl.h"
#include "zv_rtos.h"
#include "zvapi_dss.h"

namespace {

constexpr int kSlots = 20;
constexpr uint32_t kPoolSize = 61440;
constexpr uint32_t kAddrEntrySize = 112;   // the room a slot of the address list takes
constexpr int kStatusPolls = 20;
constexpr uint32_t kStatusPollMs = 2000;
constexpr uint32_t kMsPerTick = 10;
constexpr size_t kApnMax = 150;

static_assert(sizeof(zvapi_DSS_Addr_Info_t) <= kAddrEntrySize);

// Call parameter ids of the data-call interface.
constexpr uint8_t kParamProfile = 1;
constexpr uint8_t kParamApn = 2;
constexpr uint8_t kParamTech = 7;
constexpr uint8_t kParamFamily = 8;
constexpr int32_t kTechAuto = 0;
constexpr int32_t kFamilyIpv4 = 4;
constexpr int32_t kProfile3gpp = 0;

enum CallStatus : uint8_t { kWaiting = 0, kConnected = 1, kNoNet = 2 };

struct Slot {
    std::atomic<zvapi_DSS_Hndl_t> handle{0};
    char tech[8];
    char family[7];
    uint32_t word;
    char apn[kApnMax + 1];
    uint8_t call_state;
    TX_MUTEX mutex;
};

struct EventName {
    int event;
    const char *name;
};
constexpr EventName kEventNames[] = {
    {0, " INVALID"},         {1, "NET_IS_CONN"}, {2, "NET_NO_NET"},        {3, "NET_RECONFIGURED"},
    {4, "NET_NEWADDR"},      {5, "NET_DELADDR"}, {6, "NET_NIPD_DL_DATA"},
};

struct CallTable {
    bool ready = false;
    Slot slots[kSlots];
    TX_BYTE_POOL pool;
    alignas(8) uint8_t pool_memory[kPoolSize];
    std::atomic<uint8_t> status{kWaiting};
    char wan[BLV_TEST_WAN_MAX] = "";
};
CallTable g_calls;

const char *event_name(int event) {
    for (const EventName &e : kEventNames)
        if (e.event == event) return e.name;
    return "";
}

void sleep_ms(uint32_t ms) { tx_thread_sleep(ms / kMsPerTick); }

void set_call_state(Slot &slot, uint8_t state) {
    tx_mutex_get(&slot.mutex, TX_WAIT_FOREVER);
    slot.call_state = state;
    tx_mutex_put(&slot.mutex);
}

// The slot table, the pool, the mutexes and the data-call interface, on the
// first call only.
bool prepare_table() {
    if (g_calls.ready) return true;
    for (Slot &s : g_calls.slots) {
        s.handle = 0;
        s.tech[0] = s.family[0] = s.apn[0] = '\0';
        s.word = 0;
        s.call_state = 0;
    }
    if (tx_byte_pool_create(&g_calls.pool, "byte pool 0", g_calls.pool_memory, kPoolSize) != TX_SUCCESS) return false;
    for (Slot &s : g_calls.slots)
        if (tx_mutex_create(&s.mutex, "dss_mutex", TX_INHERIT) != TX_SUCCESS) return false;
    (void)zvapi_DSS_Init(0);
    g_calls.ready = true;
    return true;
}

// The first free slot, or -1 when every slot holds a call. A call that came
// up keeps its slot for good, so a full table refuses the next call rather
// than overwrite a live call's handle (which would lose that call).
int choose_slot() {
    for (int i = 0; i < kSlots; ++i)
        if (g_calls.slots[i].handle == 0) return i;
    return -1;
}

bool set_param(zvapi_DSS_Hndl_t h, uint8_t id, int32_t value) {
    const zvapi_DSS_Call_Param_Value_t p{nullptr, value};
    return zvapi_DSS_Set_Data_Call_Param(h, id, &p) == 0;
}

// Steps 4 and 5: the call's parameters, then its start.
bool start_call(Slot &slot, const char *apn) {
    const zvapi_DSS_Hndl_t h = slot.handle;
    if (!set_param(h, kParamTech, kTechAuto)) return false;
    snprintf(slot.tech, sizeof slot.tech, "AUTO");
    if (!set_param(h, kParamFamily, kFamilyIpv4)) return false;
    snprintf(slot.family, sizeof slot.family, "IPV4");
    if (!set_param(h, kParamProfile, kProfile3gpp)) return false;
    snprintf(slot.tech, sizeof slot.tech, "3GPP");
    if (apn[0] != '\0') {
        const size_t len = strnlen(apn, kApnMax);
        const zvapi_DSS_Call_Param_Value_t p{apn, int32_t(len)};
        if (zvapi_DSS_Set_Data_Call_Param(h, kParamApn, &p) != 0) return false;
        memcpy(slot.apn, apn, len);
        slot.apn[len] = '\0';
    }
    set_call_state(slot, 1);
    return zvapi_DSS_Start_Data_Call(h) == 0;
}

// Step 7: the first address of the call as the WAN address.
bool read_address(Slot &slot) {
    uint32_t count = 0;
    if (zvapi_DSS_Get_IP_Addr_Count(slot.handle, &count) != 0) return false;
    if (count == 0) return true;
    if (count > kPoolSize / kAddrEntrySize) return false;
    void *memory = nullptr;
    if (tx_byte_allocate(&g_calls.pool, &memory, count * kAddrEntrySize, TX_NO_WAIT) != TX_SUCCESS) return false;
    memset(memory, 0, count * kAddrEntrySize);
    auto *info = static_cast<zvapi_DSS_Addr_Info_t *>(memory);
    const bool read = zvapi_DSS_Get_IP_Addr(slot.handle, info, int(count)) == 0;
    if (read && info[0].addr_valid != 0 && (strcmp(slot.family, "IPV4") == 0 || strcmp(slot.family, "IPV4V6") == 0)) {
        const uint8_t *a = info[0].addr;
        snprintf(g_calls.wan, sizeof g_calls.wan, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    }
    tx_byte_release(memory);
    return read;
}

}  // namespace

extern "C" {

void blv_test_dss_event_cb(uint32_t, void *user_data, int event, dss_evt_payload *payload) {
    if (event < 1 || event > 6) return;
    const char *name = event_name(event);
    if (strcmp(name, "NET_NO_NET") == 0) g_calls.status = kNoNet;
    if (strcmp(name, "NET_IS_CONN") == 0) g_calls.status = kConnected;
    auto *slot = static_cast<Slot *>(user_data);
    if (slot != nullptr && (event == 1 || event == 2)) set_call_state(*slot, event == 1 ? 2 : 0);
    // Non-IP downlink data: the buffer is the callback's to free, with the
    // allocator it came from.
    if (event == 6 && payload != nullptr && payload->buffer != nullptr) {
        dss_netctrl_free(payload->buffer, __LINE__);
        payload->buffer = nullptr;
    }
}

int blv_test_start_data_call(const char *apn) {
    if (apn == nullptr) apn = "";
    g_calls.status = kWaiting;
    if (!prepare_table()) return 0;
    const int chosen = choose_slot();
    if (chosen < 0) {
        blv_test_printf("No free data call slot (%d calls up)\n", kSlots);
        return 0;
    }
    Slot &slot = g_calls.slots[chosen];
    zvapi_DSS_Hndl_t h = 0;
    if (zvapi_DSS_Get_Data_Srvc_Hndl(blv_test_dss_event_cb, &slot, &h) != 0 || h == 0) return 0;
    slot.handle = h;
    slot.tech[0] = slot.family[0] = slot.apn[0] = '\0';
    slot.word = 0;
    set_call_state(slot, 0);

    bool up = start_call(slot, apn);
    for (int poll = 0; up && poll < kStatusPolls; ++poll) {
        const uint8_t status = g_calls.status;
        if (status == kNoNet) up = false;
        if (status != kWaiting) break;
        sleep_ms(kStatusPollMs);
    }
    if (up && g_calls.status == kNoNet) up = false;
    if (up && read_address(slot)) return 1;
    zvapi_DSS_Rel_Data_Srvc_Hndl(slot.handle);
    slot.handle = 0;
    return 0;
}

const char *blv_test_wan_address(void) { return g_calls.wan; }

}  // extern "C"
