// The data-call calls of user modules (66137..66166). Every pointer a
// module passes is checked with its length against the module's memory
// and copied in or out through the user copies: the network manager only
// ever sees kernel buffers. A module's event callback becomes a module
// callback object, so its events run on the module's callback thread.
#include <string.h>

#include <algorithm>

#include "zvapi_dss.h"
#include "zvapi_module_mem.h"
#include "zvrt_callback.h"

namespace {

using zvapi_mod::Args;
using zvapi_mod::copy_in;
using zvapi_mod::copy_out;
using zvapi_mod::in_module;

constexpr uint32_t kCallbackKind = 73;
// These limits size the kernel-side buffers, several of them on the stack, so raising one also
// raises stack use in the functions below.
constexpr uint32_t kMaxName = 64;
constexpr uint32_t kMaxNipd = 16384;
constexpr uint32_t kMaxText = 150;
constexpr uint32_t kMaxAddrs = 2;   // an IPv4 and an IPv6 record
constexpr uint32_t kMaxFilters = 255;

// A module client: its callback object and the word it gets back as user
// data. One per handle a module holds.
struct ModuleClient {
    // Stays 0 while a slot is claimed but the manager has not answered yet. A slot therefore
    // counts as free only when the trampoline is null as well.
    zvapi_DSS_Hndl_t handle;
    zvrt_callback_trampoline trampoline;
    uint32_t user;
};
// All modules share these 20 slots, and a request for one more is answered with -1. The manager
// holds a slot's address as user data, so entries must stay where they are while a handle lives.
ModuleClient g_clients[20];

// Runs on the manager's command thread: the module's function runs on its
// own callback thread through the trampoline. Payloads stay in the kernel
// (a module gets no kernel address).
void module_event(uint32_t handle, void *user_data, int event, dss_evt_payload *payload) {
    const auto *c = static_cast<const ModuleClient *>(user_data);
    // The buffer is freed here because the module is told of the event without its payload, and
    // nobody further along could release it. Clearing the pointer keeps the freed buffer from
    // being used again.
    if (payload != nullptr && payload->buffer != nullptr) {
        dss_netctrl_free(payload->buffer, __LINE__);
        payload->buffer = nullptr;
    }
    // The module receives the handle, its own word from registration and the event number; the
    // remaining arguments are zero.
    if (c->trampoline != nullptr) c->trampoline(handle, c->user, uint32_t(event), 0, 0, 0, 0, 0);
}

// Arguments are the callback, the module's user word, the address for the handle and a value
// passed on to the callback set-up. The output address is tested first, so a bad one creates
// neither a callback object nor a handle.
int32_t get_handle(const Args &a) {
    const uint32_t cb = a[0], out = a[2];
    if (cb == 0 || !in_module(out, sizeof(uint32_t))) return -1;
    ModuleClient *c = std::find_if(std::begin(g_clients), std::end(g_clients),
                                   [](const ModuleClient &m) { return m.handle == 0 && m.trampoline == nullptr; });
    if (c == std::end(g_clients)) return -1;
    zvrt_callback_trampoline t = nullptr;
    if (zvrt_zvapi_callback_configure(kCallbackKind, a[3], 0, 0, cb, &t, 0) != 0 || t == nullptr) return -1;
    *c = {0, t, a[1]};
    zvapi_DSS_Hndl_t h = 0;
    // The slot is filled before this call because its address goes along as user data, and an
    // event needs the trampoline in place.
    const int rc = zvapi_DSS_Get_Data_Srvc_Hndl(module_event, c, &h);
    if (rc != 0 || !zvapi_mod::write(out, h)) {
        // If the handle cannot be written to the module, nobody could ever release it, so it is
        // given back before its slot is cleared.
        if (rc == 0) zvapi_DSS_Rel_Data_Srvc_Hndl(h);
        *c = {};
        return rc != 0 ? rc : -1;
    }
    c->handle = h;
    return 0;
}

int32_t release(uint32_t h) {
    const int rc = zvapi_DSS_Rel_Data_Srvc_Hndl(h);
    // A released handle hears nothing more: its object can go.
    if (rc == 0)
        for (ModuleClient &c : g_clients)
            if (c.handle == h) c = {};
    return rc;
}

int32_t set_param(const Args &a) {
    struct { uint32_t buf; int32_t num; } rec{};
    if (!zvapi_mod::read(a[2], &rec)) return -1;
    const uint8_t id = uint8_t(a[1]);
    // One byte longer than the longest text, so a full 150-byte value is still followed by a zero.
    char text[kMaxText + 1] = {};
    zvapi_DSS_Call_Param_Value_t p{nullptr, rec.num};
    // These three parameters carry bytes at a module address. For other numbers only the numeric
    // value is passed on, with a null buffer.
    if (id == 2 || id == 3 || id == 4) {
        // The length is the manager's to judge; the bytes must be the module's.
        if (rec.num < 1 || uint32_t(rec.num) > kMaxText) {
            p.buf = text;
            return zvapi_DSS_Set_Data_Call_Param(a[0], id, &p);
        }
        if (!copy_in(text, rec.buf, uint32_t(rec.num))) return -1;
        p.buf = text;
    }
    return zvapi_DSS_Set_Data_Call_Param(a[0], id, &p);
}

template <typename T, typename F>
int32_t answer_out(uint32_t va, F &&call) {
    // The whole result must fit in the module before the call is made, so a bad address never
    // reaches the manager.
    if (!in_module(va, sizeof(T))) return -1;
    T v{};
    const int32_t rc = call(&v);
    if (rc == 0 && !copy_out(va, &v, sizeof v)) return -1;
    return rc;
}

int32_t name(const Args &a, int (*fn)(zvapi_DSS_Hndl_t, char *, uint32_t)) {
    const uint32_t len = std::min(a[2], kMaxName);
    if (len == 0 || !in_module(a[1], len)) return -1;
    // The full requested length is copied out, not just the name, so the buffer starts zeroed to
    // keep stale stack bytes from the module. A request for 100 bytes is cut to 64.
    char buf[kMaxName] = {};
    const int rc = fn(a[0], buf, len);
    if (rc == 0 && !copy_out(a[1], buf, len)) return -1;
    return rc;
}

int32_t addrs(const Args &a) {
    const int32_t count = int32_t(a[2]);
    // Passing a null array is harmless here, as the count is refused with -2 in the same check.
    // This lets a bad count win over a bad address.
    if (count < 1) return zvapi_DSS_Get_IP_Addr(a[0], nullptr, count);
    // A count of 5 becomes 2, and only the room for two records has to lie inside the module.
    const uint32_t n = std::min(uint32_t(count), kMaxAddrs);
    if (!in_module(a[1], n * sizeof(zvapi_DSS_Addr_Info_t))) return -1;
    zvapi_DSS_Addr_Info_t rec[kMaxAddrs] = {};
    const int rc = zvapi_DSS_Get_IP_Addr(a[0], rec, int(n));
    if (rc == 0 && !copy_out(a[1], rec, n * sizeof rec[0])) return -1;
    return rc;
}

int32_t nipd_send(const Args &a) {
    const uint32_t len = a[2];
    if (len > kMaxNipd || (len > 0 && !in_module(a[1], len))) return -1;
    // An empty packet still allocates one byte, so a null result can only mean that memory ran
    // out; the send below then gets a null pointer with length 0.
    auto *data = static_cast<uint8_t *>(dss_netctrl_malloc(len != 0 ? len : 1, __LINE__));
    if (data == nullptr) return -3;
    int32_t rc = -1;
    if (copy_in(data, a[1], len)) rc = dss_nipd_send(a[0], len != 0 ? data : nullptr, len, uint8_t(a[3]));
    dss_netctrl_free(data, __LINE__);
    return rc;
}

int32_t add_filters(const Args &a) {
    // The limit is applied before the multiplication, so the byte count is computed for at most
    // 255 rules.
    const uint32_t count = a[2];
    if (count == 0 || count > kMaxFilters) return -2;
    const uint32_t bytes = count * sizeof(zvapi_DSS_Filter_Rule_t);
    if (!in_module(a[1], bytes) || !in_module(a[3], sizeof(zvapi_DSS_Filter_Result_t))) return -1;
    auto *rules = static_cast<zvapi_DSS_Filter_Rule_t *>(dss_netctrl_malloc(bytes, __LINE__));
    auto *result = static_cast<zvapi_DSS_Filter_Result_t *>(dss_netctrl_malloc(sizeof(zvapi_DSS_Filter_Result_t), __LINE__));
    int32_t rc = -3;
    // Either allocation may have failed alone. The code stays -3 in that case, and the two frees
    // at the end each test their own pointer.
    if (rules != nullptr && result != nullptr) {
        rc = -1;
        if (copy_in(rules, a[1], bytes)) {
            rc = zvapi_DSS_Add_MO_Exception_IPdata_Filters(a[0], rules, count, result);
            if (rc == 0 && !copy_out(a[3], result, sizeof *result)) rc = -1;
        }
    }
    if (rules != nullptr) dss_netctrl_free(rules, __LINE__);
    if (result != nullptr) dss_netctrl_free(result, __LINE__);
    return rc;
}

int32_t remove_filters(const Args &a) {
    uint32_t count = 0;
    // The count is checked before it sizes the copy into the fixed array; a count of 0 passes. The
    // handles follow it directly, 4 bytes each.
    if (!zvapi_mod::read(a[1], &count) || count > kMaxFilters) return -1;
    zvapi_DSS_Filter_Handles_t list{};
    list.count = count;
    if (!copy_in(list.handles, a[1] + 4, count * 4)) return -1;
    return zvapi_DSS_Remove_MO_Exception_IPdata_Filters(a[0], &list);
}

}  // namespace

extern "C" int32_t zvapi_dss_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                             uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                                             uint32_t a7, uint32_t a8, uint32_t a9) {
    // The two leading words and the ten further arguments become one array, so a0 is read as a[2].
    // With request 66139, for example, a0 holds the address for the handle.
    const Args a{{word0, word1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9}};
    const uint32_t h = a[0];
    switch (id) {
    case 66137: return zvapi_DSS_Init(int(a[0]));
    case 66138: return zvapi_DSS_Release(int(a[0]));
    case 66139: return get_handle(a);
    case 66140: return release(h);
    case 66141: return set_param(a);
    case 66142: return zvapi_DSS_Start_Data_Call(h);
    case 66143: return zvapi_DSS_Stop_Data_Call(h);
    case 66144:
        return answer_out<zvapi_DSS_Data_Pkt_Stats_t>(a[1], [h](zvapi_DSS_Data_Pkt_Stats_t *s) { return zvapi_DSS_Get_Pkt_Stats(h, s); });
    case 66145: return zvapi_DSS_Reset_Pkt_Stats(h);
    case 66146: {
        const uint8_t family = uint8_t(a[2]);
        return answer_out<zvapi_DSS_Call_End_Reason_t>(
            a[1], [h, family](zvapi_DSS_Call_End_Reason_t *r) { return zvapi_DSS_Get_Call_End_Reason(h, r, family); });
    }
    case 66147: return answer_out<uint8_t>(a[1], [h](uint8_t *t) { return zvapi_DSS_Get_Call_Tech(h, t); });
    case 66148: return answer_out<uint8_t>(a[1], [h](uint8_t *t) { return zvapi_DSS_Get_Current_Data_Bearer_Tech(h, t); });
    case 66149: return name(a, zvapi_DSS_Get_Device_Name);
    case 66150: return name(a, zvapi_DSS_Get_Zvmi_Port_Name);
    case 66151: return answer_out<uint32_t>(a[1], [h](uint32_t *c) { return zvapi_DSS_Get_IP_Addr_Count(h, c); });
    case 66152: return addrs(a);
    case 66153: return answer_out<uint32_t>(a[1], [h](uint32_t *m) { return zvapi_DSS_Get_Link_Mtu(h, m); });
    case 66154: {
        const uint32_t family = a[2];
        return answer_out<zvapi_DSS_Addr_Info_t>(
            a[1], [h, family](zvapi_DSS_Addr_Info_t *r) { return zvapi_DSS_Get_IP_Addr_per_family(h, r, family); });
    }
    case 66155: return nipd_send(a);
    case 66156: return add_filters(a);
    case 66157: return remove_filters(a);
    case 66158: return zvapi_DSS_Set_Data_Transfer_Status(h, int32_t(a[1]));
    case 66159: {
        // The family comes before the output address in this request, while 66154 takes the
        // address first.
        const uint32_t family = a[1];
        return answer_out<uint32_t>(a[2], [h, family](uint32_t *m) { return zvapi_DSS_Get_Link_Mtu_per_family(h, family, m); });
    }
    // Numbers 66160 to 66166 answer 0 without doing anything; others not handled above get -1.
    default: return id >= 66160 && id <= 66166 ? 0 : -1;
    }
}
