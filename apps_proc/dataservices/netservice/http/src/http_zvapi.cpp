// The HTTP client's module calls (66267..66286) and its start-up init.
// Every module pointer is checked with its length against the calling
// module's memory and copied in before the client sees it: texts, the
// body, the configuration with its socket options and the TLS
// configuration with its SNI name (module records hold 32-bit addresses
// where the kernel's hold pointers). A kernel caller has no module memory:
// every pointer it passes is refused.
#include <string.h>

#include <string>
#include <vector>

#include "http_internal.h"
#include "net_utils.h"
#include "zvapi_dispatch.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

using namespace net_ssl;

namespace {

constexpr uint32_t kFirstId = 66267, kIds = 20;
constexpr uint32_t kUrlMax = 2048, kTextMax = 1024, kNameMax = 256;

bool in_module(uint32_t va, uint32_t len) { return va != 0 && zvrt_user_range_host(va, len == 0 ? 1 : len) != nullptr; }
bool copy_in(void *dst, uint32_t va, uint32_t len) {
    return len == 0 || (in_module(va, len) && zvrt_copy_from_user(dst, len, va, len) == 0);
}
bool text_in(uint32_t va, uint32_t max, std::string *out) {
    out->clear();
    for (uint32_t i = 0; i <= max; ++i) {
        char c = 0;
        if (va + i < va || !copy_in(&c, va + i, 1)) return false;
        if (c == 0) return true;
        out->push_back(c);
    }
    return false;
}

// The module's layouts of the two configuration records.
struct ModSockOpt {
    int32_t level, option;
    uint32_t value, length;
};
static_assert(sizeof(ModSockOpt) == 16);
struct ModConfig {
    uint16_t addr_type;
    uint16_t pad0;
    uint32_t sock_opt_count;
    uint32_t sock_opts;
    uint16_t send_chunk;
    uint16_t send_chunk_delay_ms;
    uint8_t send_chunk_retries;
    uint8_t connect_poll_count;
    uint16_t pad1;
    uint32_t connect_poll_interval_ms;
};
static_assert(sizeof(ModConfig) == 24);
constexpr uint32_t kModSslConfig = 96, kModSslSniAt = 92;   // the SNI name's address ends the record
constexpr uint32_t kSockOptsMax = 16, kSockOptValueMax = 64;

int32_t configure(zvapi_Net_HTTPc_Handle_t h, uint32_t va) {
    ModConfig m;
    if (!copy_in(&m, va, sizeof m) || m.sock_opt_count > kSockOptsMax) return -1;
    std::vector<zvapi_Net_HTTPc_Sock_Opt_t> opts(m.sock_opt_count);
    std::vector<std::vector<uint8_t>> values(m.sock_opt_count);
    for (uint32_t i = 0; i < m.sock_opt_count; ++i) {
        ModSockOpt o;
        if (!copy_in(&o, m.sock_opts + i * sizeof o, sizeof o) || o.length > kSockOptValueMax) return -1;
        values[i].resize(o.length);
        if (!copy_in(values[i].data(), o.value, o.length)) return -1;
        opts[i] = {o.level, o.option, values[i].data(), o.length};
    }
    zvapi_Net_HTTPc_Config_t c{};
    c.addr_type = m.addr_type;
    c.sock_opt_count = m.sock_opt_count;
    c.sock_opts = opts.empty() ? nullptr : opts.data();
    c.send_chunk = m.send_chunk;
    c.send_chunk_delay_ms = m.send_chunk_delay_ms;
    c.send_chunk_retries = m.send_chunk_retries;
    c.connect_poll_count = m.connect_poll_count;
    c.connect_poll_interval_ms = m.connect_poll_interval_ms;
    return zvapi_Net_HTTPc_Configure(h, &c);
}

int32_t configure_ssl(zvapi_Net_HTTPc_Handle_t h, uint32_t va) {
    uint8_t raw[kModSslConfig];
    if (!copy_in(raw, va, sizeof raw)) return -1;
    zvapi_Net_SSL_Config_t c{};
    static_assert(offsetof(zvapi_Net_SSL_Config_t, sni_name_size) == 90);
    memcpy(&c, raw, kModSslSniAt);
    uint32_t sni_va;
    memcpy(&sni_va, raw + kModSslSniAt, 4);
    std::vector<char> sni(c.sni_name_size);
    if (c.sni_name_size > 0) {
        if (!copy_in(sni.data(), sni_va, c.sni_name_size)) return -1;
        c.sni_name = sni.data();
    }
    return zvapi_Net_HTTPc_Configure_SSL(h, &c);
}

// A module's session: its callback object and the word it gets back. The
// response reaches the module in the memory it registered under the session
// handle and application type 3 (66332: address and size): the record
// {length, code, data, header, header length} with module addresses, then
// the header and the data. One callback at a time: before that memory is
// written again the previous callback must have run, so the reader waits
// for the module (bounded) and body pieces larger than the memory are
// handed over in several calls.
struct ModuleSession {
    zvapi_Net_HTTPc_Handle_t handle;
    zvrt_callback_trampoline trampoline;
    uint32_t user;
    zvrt_user_space space;   // the owner's memory, as it was when it made the session
    bool given_up;           // the module stopped taking this response's callbacks
};
ModuleSession g_module[http_client::kSessions];

constexpr uint32_t kCallbackKind = 78;
constexpr uint8_t kPoolType = 3;
constexpr uint32_t kModRecord = 20;
constexpr uint32_t kModuleWaitMs = 10000;

struct ModRecord {
    uint32_t length, code, data, header, header_length;
};
static_assert(sizeof(ModRecord) == kModRecord);

bool module_ready(ModuleSession *m) {
    for (uint32_t waited = 0; zvrt_callback_pending(m->trampoline) > 0; waited += 10) {
        if (waited >= kModuleWaitMs) return false;
        httpc_delay_ms(10);
    }
    return zvrt_callback_pending(m->trampoline) == 0;
}

// One callback into the module's memory at area (its room checked by the
// caller).
void module_call(ModuleSession *m, int32_t state, const zvapi_Net_HTTPc_Response_t *r, uint8_t *host,
                 uint32_t area, const uint8_t *data, uint32_t data_len, bool with_header) {
    ModRecord rec{r->length, r->resp_Code, 0, 0, 0};
    uint32_t at = kModRecord;
    if (with_header && r->header != nullptr && r->header_Length > 0) {
        memcpy(host + at, r->header, r->header_Length);
        rec.header = area + at;
        rec.header_length = r->header_Length;
        at += r->header_Length;
    }
    if (data != nullptr) {
        if (data_len > 0) memcpy(host + at, data, data_len);
        rec.data = area + at;
        rec.length = data_len;
    }
    memcpy(host, &rec, kModRecord);
    m->trampoline(m->user, uint32_t(state), area, 0, 0, 0, 0, 0);
}

// The session's callback for a module: runs on the "httpc" thread.
void module_response(void *arg, int32_t state, void *resp) {
    auto *m = static_cast<ModuleSession *>(arg);
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(resp);
    const bool final_call = state != HTTPC_RX_MORE;
    if (m->given_up) {
        if (final_call) m->given_up = false;   // the next response starts afresh
        return;
    }
    if (!module_ready(m)) {
        MSG_LOG(MSG_LVL_ERROR, "HTTP client: the module does not take its callbacks, response dropped");
        m->given_up = !final_call;
        return;
    }
    const net_shm_region *region = net_shm_region_find(m->handle, kPoolType);
    const uint32_t area = region != nullptr ? region->module_pool : 0;
    const uint32_t size = region != nullptr ? region->value : 0;
    const uint32_t header_len = r->header != nullptr ? r->header_Length : 0;
    // The memory must be the owner's and hold the record, the header and at
    // least a byte of data.
    auto *host = area != 0 && size > kModRecord + header_len
                     ? static_cast<uint8_t *>(zvrt_space_range_host(&m->space, area, size))
                     : nullptr;
    if (host == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "HTTP client: no usable response memory registered by the module");
        m->trampoline(m->user, uint32_t(final_call ? state : HTTPC_RX_READ_ERROR), 0, 0, 0, 0, 0, 0);
        m->given_up = !final_call;
        return;
    }
    const auto *data = static_cast<const uint8_t *>(r->data);
    uint32_t left = data != nullptr ? r->length : 0;
    bool header = true;
    // Pieces that do not fit go out as "more" first; the last carries the state.
    while (data != nullptr && kModRecord + (header ? header_len : 0) + left > size) {
        const uint32_t room = size - kModRecord - (header ? header_len : 0);
        module_call(m, HTTPC_RX_MORE, r, host, area, data, room, header);
        if (!module_ready(m)) {
            m->given_up = !final_call;
            return;
        }
        data += room;
        left -= room;
        header = false;
    }
    module_call(m, state, r, host, area, data, left, header);
    if (final_call) m->given_up = false;
}

int32_t new_module_session(uint32_t timeout_ms, uint32_t ssl_obj, uint32_t cb, uint32_t user, uint32_t body_size,
                           uint32_t header_size) {
    zvrt_user_space space{};
    if (cb == 0 || zvrt_caller_user_space(&space) != 1) return 0;
    // Sessions freed otherwise than by their module (the client stopped)
    // give back their slot and their memory record.
    for (ModuleSession &e : g_module)
        if (e.handle != 0 && !http_client::session_exists(e.handle)) {
            net_shm_region_del(net_shm_list_get(), e.handle, kPoolType);
            e = {};
        }
    ModuleSession *m = nullptr;
    for (ModuleSession &e : g_module)
        if (e.handle == 0) {
            m = &e;
            break;
        }
    if (m == nullptr) return 0;
    // One object per slot: a slot used again updates its object.
    zvrt_callback_trampoline t = nullptr;
    const uint32_t object = uint32_t(m - g_module) + 1;
    if (zvrt_zvapi_callback_configure(kCallbackKind, object, 0, 0, cb, &t, 0) != 0 || t == nullptr) return 0;
    *m = {0, t, user, space, false};
    const zvapi_Net_HTTPc_Handle_t h =
        zvapi_Net_HTTPc_New_Session(timeout_ms, ssl_obj, module_response, m, body_size, header_size);
    if (h == 0) {
        *m = {};
        return 0;
    }
    m->handle = h;
    return int32_t(h);
}

// A module reaches only its own sessions (the image's callers all of them).
bool caller_may_use(uint32_t h) {
    zvrt_user_space space{};
    if (zvrt_caller_user_space(&space) != 1) return true;
    for (const ModuleSession &m : g_module)
        if (h != 0 && m.handle == h && m.space.asid == space.asid && m.space.data_start == space.data_start)
            return true;
    return false;
}

int32_t free_module_session(uint32_t h) {
    if (h != 0) net_shm_region_del(net_shm_list_get(), h, kPoolType);
    const int32_t rc = zvapi_Net_HTTPc_Free_Session(h);
    if (rc == 0)
        for (ModuleSession &m : g_module)
            if (m.handle == h) m = {};
    return rc;
}

int32_t dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                 uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    std::string t1, t2;
    if (id >= 66270 && id <= 66281 && !caller_may_use(w0)) return HTTPC_ERR_INVAL;
    switch (id) {
    case 66267: return zvapi_Net_HTTPc_Start();
    case 66268: return zvapi_Net_HTTPc_Stop();
    case 66269: return new_module_session(w0, w1, a0, a1, a2, a3);
    case 66270: return free_module_session(w0);
    case 66271:
        if (!text_in(w1, kNameMax, &t1)) return -1;
        return zvapi_Net_HTTPc_Connect(w0, t1.c_str(), uint16_t(a0));
    case 66272: return zvapi_Net_HTTPc_Disconnect(w0);
    case 66273:
        if (!text_in(a0, kUrlMax, &t1)) return -1;
        return zvapi_Net_HTTPc_Request(w0, uint8_t(w1), t1.c_str());
    case 66274: {
        if (w1 == 0 || a0 > 0x100000u) return -1;
        std::vector<char> body(a0);
        if (!copy_in(body.data(), w1, a0)) return -1;
        return zvapi_Net_HTTPc_Set_Body(w0, body.empty() ? "" : body.data(), a0);
    }
    case 66275:
    case 66276:
        if (!text_in(w1, kTextMax, &t1) || !text_in(a0, kTextMax, &t2)) return -1;
        return id == 66275 ? zvapi_Net_HTTPc_Set_Param(w0, t1.c_str(), t2.c_str())
                           : zvapi_Net_HTTPc_Add_Header_Field(w0, t1.c_str(), t2.c_str());
    case 66277: return zvapi_Net_HTTPc_Clear_Header(w0);
    case 66278: return w1 == 0 ? -1 : configure_ssl(w0, w1);
    case 66279:
        if (!text_in(w1, kNameMax, &t1)) return -1;
        return zvapi_Net_HTTPc_Proxy_Connect(w0, t1.c_str(), uint16_t(a0), uint8_t(a1));
    case 66280: return w1 == 0 ? -1 : configure(w0, w1);
    case 66281: {
        if (a0 == 0 || a1 == 0 || a1 > 64) return -1;
        char v[65] = {};
        if (!copy_in(v, a0, a1)) return -1;
        return zvapi_Net_HTTPc_Extended_Config_Option(w0, uint8_t(w1), v, a1);
    }
    default: return -1;
    }
}

}  // namespace

extern "C" int32_t http_zvapi_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
                                       uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                                       uint32_t a9) {
    return dispatch(id, w0, w1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

extern "C" void http_client_init(void) {
    if (zvapi_dispatch_register(kFirstId, kIds, http_zvapi_dispatch) != 0 || zvapi_Net_HTTPc_Start() != 0)
        MSG_LOG(MSG_LVL_ERROR, "HTTP client initialization - starting the HTTP client failed\n");
}
