// The CoAP application interface's module calls (66358..66372 and
// 66393..66402), bound by the "coap" task at its start.
//
// Every module pointer is checked with its length against the calling
// module's memory and copied in or out with the user-copy calls; anything
// else answers -1 with nothing read or written (a kernel caller has no
// module memory, so its pointers are refused too). A module reaches only
// the sessions it created (101 for any other handle).
//
// The kernel works on its own records: a module's message is read from the
// module's memory at each call, worked on and laid out again. What a module
// reads (its messages with their lists and payloads, the texts and lists the
// getters give, completion records) lies in the memory the module
// registered under its session handle (application type 10): the record of
// a message keeps its address for its life, what it points at moves to a
// new block each time the message changes. The bookkeeping of that memory
// stays on the kernel side, so nothing the module writes there can mislead
// the kernel. Texts and lists a getter gave live as long as their message;
// a completion record until the module took every callback handed to it.
//
// The session's request callback becomes a callback object of kind 85, a
// message's response callback kind 86 and the event callback kind 87.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coap_module_packet.h"
#include "coap_session.h"
#include "ds_util.h"
#include "net_ssl.h"
#include "net_utils.h"
#include "txm_module.h"
#include "zvapi_coap.h"
#include "zvapi_dispatch.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"
#include "zvrt_guard.h"

namespace {

constexpr int kLogLevel = 2;
constexpr uint32_t kRequestKind = 85;
constexpr uint32_t kResponseKind = 86;
constexpr uint32_t kEventKind = 87;
constexpr uint8_t kPoolType = 10;
constexpr uint32_t kRecord = sizeof(coap_module_packet);
constexpr uint32_t kTextMax = 64;            // a credential name or address text
constexpr uint32_t kValueMax = 1024;         // a header value a module passes
constexpr uint32_t kModSslConfig = 96, kModSslSniAt = 92;
// Server requests the kernel holds for a module whose memory or callback
// queue is full, and the callbacks it lets wait for the module at a time.
constexpr size_t kHeldMax = 64;
constexpr uint32_t kCallsAhead = ZVRT_CALLBACK_CALLS_QUEUED / 2;

bool copy_in(void *dst, uint32_t va, uint32_t len) {
    return len == 0 ||
           (va != 0 && zvrt_user_range_host(va, len) != nullptr && zvrt_copy_from_user(dst, len, va, len) == 0);
}
bool copy_out(uint32_t va, const void *src, uint32_t len) {
    return va != 0 && zvrt_user_range_host(va, len) != nullptr && zvrt_copy_to_user(va, len, src, len) == 0;
}
// A text of at most max characters, ending within the module's memory.
bool text_in(uint32_t va, uint32_t max, std::string &out) {
    out.clear();
    for (uint32_t k = 0; k <= max; ++k) {
        char c = 0;
        if (!copy_in(&c, va + k, 1)) return false;
        if (c == '\0') return true;
        out.push_back(c);
    }
    return false;
}

// The module's records.
struct ModSessionInfo {
    uint32_t user_data;
    uint32_t max_retransmissions;
    uint32_t ack_timeout_s;
    uint32_t unused_1;
    double ack_random_factor;
    uint32_t max_latency_s;
    uint32_t unused_2;
    uint32_t request_cb;
    uint32_t pad;
};
static_assert(sizeof(ModSessionInfo) == 40 && offsetof(ModSessionInfo, request_cb) == 32);
struct ModConnectionConfig {
    uint8_t sec_mode;
    uint8_t transport;
    uint16_t pad;
    uint32_t nonip_call_handle;
    uint32_t local_host;
    uint16_t local_port;
    uint16_t pad2;
    uint32_t peer_host;
    uint16_t peer_port;
    uint16_t family;
    uint8_t resumption_enabled;
    uint8_t pad3[3];
    int32_t resumption_timeout_s;
    uint32_t tls_config;
    uint32_t cert_name;
    uint32_t ca_list_name;
    uint32_t psk_name;
    uint32_t di_cert_name;
    uint8_t close_notify;
    uint8_t pad4[3];
};
static_assert(sizeof(ModConnectionConfig) == 56 && offsetof(ModConnectionConfig, close_notify) == 52);
struct ModParams {
    uint32_t msg_id_out;
    uint32_t token;
    uint8_t token_len;
    uint8_t pad[3];
    uint32_t callback;
    uint32_t user_data;
};
static_assert(sizeof(ModParams) == 20);
// The completion record a response callback gets (32 bytes).
struct ModResult {
    uint16_t msg_id;
    uint16_t pad;
    uint32_t message;   // the module's request
    uint32_t user_data;
    uint8_t ack_received;
    uint8_t pad2[3];
    uint32_t response_timeout;
    uint8_t retrans_counter;
    uint8_t pad3[3];
    uint32_t retrans_time;
    uint32_t pad4;
};
static_assert(sizeof(ModResult) == 32);
struct ModUnknown {
    uint32_t next;
    uint16_t number;
    uint16_t len;
    uint32_t value;
};
static_assert(sizeof(ModUnknown) == sizeof(coap_module_unknown_option));

// Blocks of the memory a module registered, bookkept on the kernel side:
// offsets from the area's start, 8-byte granules, first fit.
class Area {
public:
    // Follows the registration: a new or moved area starts empty.
    void follow(uint32_t va, uint32_t size) {
        if (va == va_ && size == size_) return;
        va_ = va;
        size_ = size & ~7u;
        free_.clear();
        used_.clear();
        if (size_ > 0) free_[0] = size_;
    }
    uint32_t take(uint32_t len) {
        len = (len + 7u) & ~7u;
        if (len == 0) len = 8;
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->second < len) continue;
            const uint32_t at = it->first, left = it->second - len;
            free_.erase(it);
            if (left > 0) free_[at + len] = left;
            used_[at] = len;
            return va_ + at;
        }
        return 0;
    }
    void give(uint32_t va) {
        if (va < va_ || va == 0) return;
        const auto it = used_.find(va - va_);
        if (it == used_.end()) return;
        uint32_t at = it->first, len = it->second;
        used_.erase(it);
        const auto next = free_.find(at + len);
        if (next != free_.end()) {
            len += next->second;
            free_.erase(next);
        }
        auto prev = free_.lower_bound(at);
        if (prev != free_.begin()) {
            --prev;
            if (prev->first + prev->second == at) {
                at = prev->first;
                len += prev->second;
                free_.erase(prev);
            }
        }
        free_[at] = len;
    }

private:
    uint32_t va_ = 0, size_ = 0;
    std::map<uint32_t, uint32_t> free_, used_;
};

struct ModuleSession;

// Counts of server requests for modules, under the module sessions' mutex.
coap_module_stats g_stats;

// A confirmable message in flight: the kernel's copy lives as long as its
// transaction.
struct Sent {
    ModuleSession *owner;
    uint32_t message;   // the module's record
    uint32_t user;
    zvapi_Coap_Packet_t *native;
    ~Sent() { coap_message_free(native, nullptr); }
};

// A module message: its record's address, the block of what it points at
// and the texts and lists getters gave for it.
struct ModMessage {
    uint32_t tail = 0;
    std::vector<uint32_t> given;
};

struct ModuleSession {
    zvapi_Coap_Session_Hdl_t handle = 0;
    zvrt_user_space space{};
    uint32_t user = 0;
    uint32_t object = 0;
    zvrt_callback_trampoline request = nullptr;
    zvrt_callback_trampoline response = nullptr;
    zvrt_callback_trampoline event = nullptr;
    Area area;
    std::map<uint32_t, ModMessage> messages;
    std::vector<uint32_t> completions;
    std::vector<std::shared_ptr<Sent>> sent;
    // Its module stopped: nothing reaches it any more, and the "coap" task
    // closes the session.
    bool gone = false;
    // Server requests not handed over yet, in their order of arrival.
    std::deque<zvapi_Coap_Packet_t *> held;
    ~ModuleSession() {
        g_stats.requests_held -= uint32_t(held.size());
        for (zvapi_Coap_Packet_t *p : held) coap_message_free(p, nullptr);
    }
};

// Guards the module sessions and their memory's bookkeeping. Never held
// while calling into the interface: the "coap" task calls the adapters
// below with the session mutex held.
zvrt::LazyMutex g_lock{};
std::vector<std::unique_ptr<ModuleSession>> g_sessions;

ModuleSession *session_of(zvapi_Coap_Session_Hdl_t h) {
    for (const auto &m : g_sessions)
        if (m->handle == h) return m.get();
    return nullptr;
}

// The caller's own session (null for any other handle or caller).
ModuleSession *caller_session(zvapi_Coap_Session_Hdl_t h) {
    zvrt_user_space space{};
    if (zvrt_caller_user_space(&space) != 1) return nullptr;
    ModuleSession *m = session_of(h);
    if (m == nullptr || m->gone || m->space.asid != space.asid || m->space.data_start != space.data_start)
        return nullptr;
    return m;
}

// Sessions of stopped modules wait for the "coap" task.
std::atomic<bool> g_reap{false};

// A module stopped (its threads gone, the manager's mutex held): its
// sessions take no more calls and deliver nothing; their callback objects
// are released and may serve another module next, and their memory is no
// longer the module's.
void on_module_stop(txm_module_instance *instance) {
    bool any = false;
    {
        zvrt::MutexGuard l(g_lock.get());
        for (const auto &m : g_sessions) {
            if (m->gone || m->space.asid != instance->asid || m->space.data_start != instance->data_start) continue;
            m->gone = true;
            m->request = m->response = m->event = nullptr;
            any = true;
        }
    }
    if (!any) return;
    g_reap = true;
    coap_task_wake();
}

uint32_t free_object_number() {
    for (uint32_t n = 1;; ++n) {
        bool used = false;
        for (const auto &m : g_sessions) used = used || m->object == n;
        if (!used) return n;
    }
}

// Where the kernel writes len bytes at va of the module's registered
// memory; null when the registration is gone or not the module's.
uint8_t *host_of(ModuleSession &m, uint32_t va, uint32_t len) {
    return va != 0 ? static_cast<uint8_t *>(zvrt_space_range_host(&m.space, va, len)) : nullptr;
}

// Brings the session's memory up to its registration: false without one.
bool area_ready(ModuleSession &m) {
    const net_shm_region *r = net_shm_region_find(m.handle, kPoolType);
    if (r == nullptr || r->module_pool == 0 || r->value == 0 || host_of(m, r->module_pool, r->value) == nullptr)
        return false;
    m.area.follow(r->module_pool, r->value);
    return true;
}

// A block of len bytes in the module's memory holding src: its address, 0.
uint32_t place(ModuleSession &m, const void *src, uint32_t len) {
    if (!area_ready(m)) return 0;
    const uint32_t va = m.area.take(len);
    uint8_t *host = host_of(m, va, len);
    if (host == nullptr) return 0;
    std::memcpy(host, src, len);
    return va;
}

// Writes the kernel's message as the module's message at record (a record
// the session made): what it points at goes to a new block, the old block
// and what getters gave stay until the message is freed or written again.
bool write_message(ModuleSession &m, uint32_t record, const zvapi_Coap_Packet_t &msg) {
    const auto known = m.messages.find(record);
    if (known == m.messages.end() || !area_ready(m)) return false;
    const uint32_t need = coap_message_module_size(&msg);
    const uint32_t tail_len = need - kRecord;
    const uint32_t tail = tail_len > 0 ? m.area.take(tail_len) : 0;
    if (tail_len > 0 && tail == 0) return false;
    std::vector<uint8_t> image(need, 0);
    coap_message_module_image(&msg, image.data(), tail - kRecord);
    uint8_t *rec = host_of(m, record, kRecord);
    uint8_t *rest = tail_len > 0 ? host_of(m, tail, tail_len) : nullptr;
    if (rec == nullptr || (tail_len > 0 && rest == nullptr)) {
        m.area.give(tail);
        return false;
    }
    ModMessage &mm = known->second;
    std::memcpy(rec, image.data(), kRecord);
    if (tail_len > 0) std::memcpy(rest, image.data() + kRecord, tail_len);
    m.area.give(mm.tail);
    mm.tail = tail;
    return true;
}

// A new module message holding msg: its record's address, or 0.
uint32_t new_message(ModuleSession &m, const zvapi_Coap_Packet_t &msg) {
    if (!area_ready(m)) return 0;
    const uint32_t record = m.area.take(kRecord);
    if (record == 0) return 0;
    m.messages[record] = {};
    if (!write_message(m, record, msg)) {
        m.messages.erase(record);
        m.area.give(record);
        return 0;
    }
    return record;
}

void drop_message(ModuleSession &m, uint32_t record) {
    const auto it = m.messages.find(record);
    if (it == m.messages.end()) return;
    m.area.give(it->second.tail);
    for (uint32_t g : it->second.given) m.area.give(g);
    m.messages.erase(it);
    m.area.give(record);
}

// Keeps a block a getter gave with its message; false (the block given
// back) when there is no block or the message is gone.
bool keep_given(ModuleSession &m, uint32_t record, uint32_t block) {
    const auto it = m.messages.find(record);
    if (block == 0 || it == m.messages.end()) {
        m.area.give(block);
        return false;
    }
    it->second.given.push_back(block);
    return true;
}

// Completion records go back once the module took every callback.
void reap_completions(ModuleSession &m) {
    if (m.response != nullptr && zvrt_callback_pending(m.response) > 0) return;
    for (uint32_t c : m.completions) m.area.give(c);
    m.completions.clear();
}

// A module's message read into a kernel record (heap); the record must be
// one the session made. Free with coap_message_free.
zvapi_Coap_Packet_t *read_message(ModuleSession &m, uint32_t record) {
    if (m.messages.count(record) == 0) return nullptr;
    auto *msg = static_cast<zvapi_Coap_Packet_t *>(coap_mem_alloc(nullptr, sizeof(zvapi_Coap_Packet_t)));
    if (msg == nullptr) return nullptr;
    if (coap_message_from_module(msg, record, nullptr) != 0) {
        coap_mem_free(nullptr, msg);
        return nullptr;
    }
    return msg;
}

// A server request handed to the module, its callback made once the lock
// is gone.
struct Delivery {
    zvrt_callback_trampoline t;
    zvapi_Coap_Session_Hdl_t h;
    uint32_t record, user;
};

// Hands held requests over in order while the module's memory takes them
// and its callback queue has room (g_lock held).
void deliver_held(ModuleSession &m, std::vector<Delivery> &out) {
    while (!m.held.empty() && !m.gone && m.request != nullptr) {
        const int32_t pending = zvrt_callback_pending(m.request);
        if (pending < 0 || uint32_t(pending) + out.size() >= kCallsAhead) break;
        const uint32_t record = new_message(m, *m.held.front());
        if (record == 0) break;   // its memory is full: it frees messages first
        coap_message_free(m.held.front(), nullptr);
        m.held.pop_front();
        --g_stats.requests_held;
        ++g_stats.requests_delivered;
        out.push_back({m.request, m.handle, record, m.user});
    }
}

void call_out(const std::vector<Delivery> &out) {
    for (const Delivery &d : out) d.t(d.h, d.record, d.user, 0, 0, 0, 0, 0);
}

// ---- the adapters the kernel calls for a module's session --------------

int32_t module_request(zvapi_Coap_Session_Hdl_t h, zvapi_Coap_Packet_t *msg, void *) {
    std::vector<Delivery> out;
    {
        zvrt::MutexGuard l(g_lock.get());
        ModuleSession *m = session_of(h);
        if (m != nullptr && !m->gone && m->request != nullptr) {
            if (m->held.size() < kHeldMax) {
                m->held.push_back(msg);
                msg = nullptr;
                ++g_stats.requests_held;
                deliver_held(*m, out);
            } else {
                ++g_stats.requests_dropped;
                ds_log(kLogLevel, __LINE__, "COAP:Failed to Allocate User Space memory");
            }
        }
    }
    if (msg != nullptr) coap_message_free(msg, nullptr);
    call_out(out);
    return 0;
}

void module_response(zvapi_Coap_Session_Hdl_t h, coap_transaction_result *r, zvapi_Coap_Packet_t *response) {
    std::shared_ptr<Sent> sent;
    zvrt_callback_trampoline t = nullptr;
    uint32_t result = 0, answer = 0;
    {
        zvrt::MutexGuard l(g_lock.get());
        ModuleSession *m = session_of(h);
        auto *key = static_cast<Sent *>(r->user_data);
        if (m != nullptr)
            for (auto it = m->sent.begin(); it != m->sent.end(); ++it)
                if (it->get() == key) {
                    sent = *it;
                    m->sent.erase(it);
                    break;
                }
        if (m != nullptr && sent != nullptr && !m->gone) {
            reap_completions(*m);
            ModResult mr{};
            mr.msg_id = r->msg_id;
            mr.message = sent->message;
            mr.user_data = sent->user;
            mr.ack_received = r->ack_received;
            mr.response_timeout = r->response_timeout;
            mr.retrans_counter = r->retrans_counter;
            mr.retrans_time = r->retrans_time;
            result = place(*m, &mr, sizeof mr);
            if (result != 0) m->completions.push_back(result);
            if (response != nullptr) answer = new_message(*m, *response);
            if (result == 0 || (response != nullptr && answer == 0))
                ds_log(kLogLevel, __LINE__, "COAP:Failed to Allocate User Space memory");
            t = m->response;
        }
    }
    coap_message_free(response, nullptr);
    if (t != nullptr && result != 0) t(h, result, answer, 0, 0, 0, 0, 0);
}

void module_event(zvapi_Coap_Session_Hdl_t h, uint32_t, int32_t event, void *) {
    zvrt_callback_trampoline t = nullptr;
    uint32_t user = 0;
    {
        zvrt::MutexGuard l(g_lock.get());
        if (ModuleSession *m = session_of(h); m != nullptr) {
            t = m->event;
            user = m->user;
        }
    }
    if (t != nullptr) t(h, 0, uint32_t(event), user, 0, 0, 0, 0);
}

// ---- the calls ---------------------------------------------------------

int32_t create_session(uint32_t handle_va, uint32_t info_va) {
    zvrt_user_space space{};
    ModSessionInfo mi{};
    zvapi_Coap_Session_Hdl_t probe = 0;
    if (zvrt_caller_user_space(&space) != 1 || !copy_in(&probe, handle_va, sizeof probe) ||
        !copy_in(&mi, info_va, sizeof mi))
        return -1;
    auto owned = std::make_unique<ModuleSession>();
    ModuleSession *m = owned.get();
    m->space = space;
    m->user = mi.user_data;
    {
        zvrt::MutexGuard l(g_lock.get());
        m->object = free_object_number();
        g_sessions.push_back(std::move(owned));
    }
    const auto forget = [m] {
        zvrt::MutexGuard l(g_lock.get());
        for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it)
            if (it->get() == m) {
                g_sessions.erase(it);
                break;
            }
    };
    if (mi.request_cb != 0 &&
        (zvrt_zvapi_callback_configure(kRequestKind, m->object, 0, 0, mi.request_cb, &m->request, 0) != 0 ||
         m->request == nullptr)) {
        forget();
        return -1;
    }
    zvapi_Coap_Session_Info_t info{};
    info.user_data = m;
    info.max_retransmissions = mi.max_retransmissions;
    info.ack_timeout_s = mi.ack_timeout_s;
    info.ack_random_factor = mi.ack_random_factor;
    info.max_latency_s = mi.max_latency_s;
    info.request_cb = module_request;
    zvapi_Coap_Session_Hdl_t h = 0;
    const int rc = zvapi_Coap_Create_Session(&h, &info);
    if (rc != COAP_STATUS_OK) {
        forget();
        return rc;
    }
    {
        zvrt::MutexGuard l(g_lock.get());
        m->handle = h;
    }
    if (!copy_out(handle_va, &h, sizeof h)) {
        zvapi_Coap_Destroy_Session(h);
        forget();
        return -1;
    }
    return COAP_STATUS_OK;
}

int32_t destroy_session(zvapi_Coap_Session_Hdl_t h) {
    {
        zvrt::MutexGuard l(g_lock.get());
        if (caller_session(h) == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    }
    net_shm_region_del(net_shm_list_get(), h, kPoolType);
    // Closing completes what is in flight (through the adapters) first.
    const int rc = zvapi_Coap_Destroy_Session(h);
    zvrt::MutexGuard l(g_lock.get());
    for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it)
        if ((*it)->handle == h) {
            g_sessions.erase(it);
            break;
        }
    return rc;
}

// The kernel's connection configuration from the module's, with its own
// copies of the texts.
struct Connection {
    coap_connection_config cfg{};
    std::string texts[6];
    net_ssl::zvapi_Net_SSL_Config_t tls{};
    std::vector<char> sni;
};
bool connection_in(uint32_t va, Connection &c) {
    ModConnectionConfig mc{};
    if (!copy_in(&mc, va, sizeof mc)) return false;
    c.cfg.sec_mode = mc.sec_mode;
    c.cfg.transport = mc.transport;
    c.cfg.nonip_call_handle = reinterpret_cast<void *>(uintptr_t(mc.nonip_call_handle));
    c.cfg.local_port = mc.local_port;
    c.cfg.peer_port = mc.peer_port;
    c.cfg.family = mc.family;
    c.cfg.resumption_enabled = mc.resumption_enabled;
    c.cfg.resumption_timeout_s = mc.resumption_timeout_s;
    c.cfg.close_notify = mc.close_notify;
    const uint32_t text_va[6] = {mc.local_host, mc.peer_host, mc.cert_name, mc.ca_list_name, mc.psk_name,
                                 mc.di_cert_name};
    const char **text_of[6] = {&c.cfg.local_host, &c.cfg.peer_host, &c.cfg.cert_name, &c.cfg.ca_list_name,
                               &c.cfg.psk_name, &c.cfg.di_cert_name};
    for (int k = 0; k < 6; ++k) {
        if (text_va[k] == 0) continue;
        if (!text_in(text_va[k], kTextMax, c.texts[k])) return false;
        *text_of[k] = c.texts[k].c_str();
    }
    if (mc.tls_config != 0) {
        uint8_t raw[kModSslConfig];
        if (!copy_in(raw, mc.tls_config, sizeof raw)) return false;
        static_assert(offsetof(net_ssl::zvapi_Net_SSL_Config_t, sni_name_size) == 90);
        std::memcpy(&c.tls, raw, kModSslSniAt);
        uint32_t sni_va = 0;
        std::memcpy(&sni_va, raw + kModSslSniAt, 4);
        c.sni.resize(c.tls.sni_name_size);
        if (c.tls.sni_name_size > 0) {
            if (!copy_in(c.sni.data(), sni_va, c.tls.sni_name_size)) return false;
            c.tls.sni_name = c.sni.data();
        }
        c.cfg.tls_config = &c.tls;
    }
    return true;
}

// Runs a call on the caller's own session: 101 for any other handle.
template <typename F>
int32_t with_session(zvapi_Coap_Session_Hdl_t h, F body) {
    zvrt::MutexGuard l(g_lock.get());
    ModuleSession *m = caller_session(h);
    if (m == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    return body(*m);
}
bool owned(zvapi_Coap_Session_Hdl_t h) {
    zvrt::MutexGuard l(g_lock.get());
    return caller_session(h) != nullptr;
}

int32_t create_connection(zvapi_Coap_Session_Hdl_t h, uint32_t va) {
    Connection c;
    if (!connection_in(va, c)) return -1;
    if (!owned(h)) return COAP_STATUS_UNKNOWN_SESSION;
    return zvapi_Coap_Create_Connection(h, &c.cfg);
}

int32_t reconnect(zvapi_Coap_Session_Hdl_t h, uint32_t peer_va, uint32_t va) {
    Connection c;
    std::string peer;
    if (!text_in(peer_va, kTextMax, peer) || !connection_in(va, c)) return -1;
    if (!owned(h)) return COAP_STATUS_UNKNOWN_SESSION;
    return zvapi_Coap_Reconnect(h, peer.c_str(), &c.cfg);
}

int32_t init_message(zvapi_Coap_Session_Hdl_t h, uint32_t out_va, uint8_t type, uint8_t code) {
    uint32_t probe = 0;
    if (!copy_in(&probe, out_va, 4)) return -1;
    if (!owned(h)) return COAP_STATUS_UNKNOWN_SESSION;
    zvapi_Coap_Packet_t *msg = nullptr;
    const int rc = zvapi_Coap_Init_Message(h, &msg, type, code);
    if (rc != COAP_STATUS_OK) return rc;
    const int32_t out = with_session(h, [&](ModuleSession &m) -> int32_t {
        reap_completions(m);
        const uint32_t record = new_message(m, *msg);
        if (record == 0) {
            ds_log(kLogLevel, __LINE__, "COAP:Failed to Allocate User Space memory");
            return COAP_STATUS_NO_MEMORY;
        }
        if (!copy_out(out_va, &record, 4)) {
            drop_message(m, record);
            return -1;
        }
        return COAP_STATUS_OK;
    });
    coap_message_free(msg, nullptr);
    return out;
}

int32_t free_message(zvapi_Coap_Session_Hdl_t h, uint32_t record) {
    std::vector<Delivery> out;
    const int32_t rc = with_session(h, [&](ModuleSession &m) -> int32_t {
        if (m.messages.count(record) == 0) return -1;
        drop_message(m, record);
        // the room made takes what waits
        deliver_held(m, out);
        return COAP_STATUS_OK;
    });
    call_out(out);
    return rc;
}

// Reads the module's message, runs op on the kernel's record and, when op
// succeeds and changes it, lays it out again at the same record.
template <typename F>
int32_t on_message(zvapi_Coap_Session_Hdl_t h, uint32_t record, bool changes, F op) {
    zvapi_Coap_Packet_t *msg = nullptr;
    const int32_t found = with_session(h, [&](ModuleSession &m) -> int32_t {
        msg = read_message(m, record);
        return msg != nullptr ? 0 : -1;
    });
    if (found != 0) return found;
    int32_t rc = op(msg);
    if (rc == COAP_STATUS_OK && changes)
        rc = with_session(h, [&](ModuleSession &m) -> int32_t {
            return write_message(m, record, *msg) ? COAP_STATUS_OK : COAP_STATUS_NO_MEMORY;
        });
    coap_message_free(msg, nullptr);
    return rc;
}

// Bytes a header of the type takes from the module (texts and byte
// strings: the length given).
uint32_t value_size(uint8_t type, uint32_t len) {
    switch (type) {
    case ZVAPI_COAP_CONTENT_FORMAT:
    case ZVAPI_COAP_ACCEPT: return 2;
    case ZVAPI_COAP_OBSERVE:
    case ZVAPI_COAP_MAX_AGE:
    case ZVAPI_COAP_SIZE1:
    case ZVAPI_COAP_SIZE2: return 4;
    case ZVAPI_COAP_CODE: return 1;
    case ZVAPI_COAP_BLOCK1:
    case ZVAPI_COAP_BLOCK2: return sizeof(zvapi_Coap_Block_t);
    default: return len;
    }
}

int32_t set_header(zvapi_Coap_Session_Hdl_t h, uint32_t record, uint8_t type, uint32_t value_va, uint32_t len) {
    if (type == 7 || type > ZVAPI_COAP_SIZE2) return owned(h) ? COAP_STATUS_OK : COAP_STATUS_UNKNOWN_SESSION;
    const uint32_t n = value_size(type, len);
    if (n > kValueMax) return -1;
    std::vector<uint8_t> value(n + 1, 0);   // texts end within the copy
    if (!copy_in(value.data(), value_va, n)) return -1;
    return on_message(h, record, true,
                      [&](zvapi_Coap_Packet_t *msg) { return zvapi_Coap_Set_Header(h, msg, type, value.data(), len); });
}

// What a getter gave by pointer: a new text or list is placed in the
// module's memory (kept with the message); pointers into the message
// become addresses in the module's record.
int32_t get_header(zvapi_Coap_Session_Hdl_t h, uint32_t record, uint8_t type, uint32_t out_va, uint32_t len_va) {
    uint8_t probe[sizeof(zvapi_Coap_Block_t)];
    const uint32_t out_size = value_size(type, 4);
    if (!copy_in(probe, out_va, out_size) || !copy_in(probe, len_va, 4)) return -1;
    coap_module_packet mp{};
    if (!copy_in(&mp, record, sizeof mp)) return -1;
    return on_message(h, record, false, [&](zvapi_Coap_Packet_t *msg) -> int32_t {
        alignas(8) uint8_t out[sizeof(zvapi_Coap_Block_t)] = {};
        uint32_t length = 0;
        const int rc = zvapi_Coap_Get_Header(h, msg, type, out, &length);
        if (rc != COAP_STATUS_OK || type == ZVAPI_COAP_CODE || type == 7 || type > ZVAPI_COAP_SIZE2) return rc;
        uint32_t addr = 0;
        switch (type) {
        case ZVAPI_COAP_URI_PATH:
        case ZVAPI_COAP_URI_QUERY:
        case ZVAPI_COAP_LOCATION_PATH: {
            char *text = nullptr;
            std::memcpy(&text, out, sizeof text);
            const int32_t placed = with_session(h, [&](ModuleSession &m) -> int32_t {
                addr = place(m, text, length + 1);
                return keep_given(m, record, addr) ? 0 : COAP_STATUS_NO_MEMORY;
            });
            coap_mem_free(nullptr, text);
            if (placed != 0) return placed;
            break;
        }
        case ZVAPI_COAP_TOKEN: addr = record + uint32_t(offsetof(coap_module_packet, token)); break;
        case ZVAPI_COAP_ETAG: addr = record + uint32_t(offsetof(coap_module_packet, etag)); break;
        case ZVAPI_COAP_ACCEPT: addr = record + uint32_t(offsetof(coap_module_packet, accept)); break;
        case ZVAPI_COAP_LOCATION_QUERY: addr = mp.location_query; break;
        case ZVAPI_COAP_URI_HOST: addr = mp.uri_host; break;
        default:
            // A value: written as the kernel wrote it.
            if (!copy_out(out_va, out, out_size)) return -1;
            return copy_out(len_va, &length, 4) ? COAP_STATUS_OK : -1;
        }
        return copy_out(out_va, &addr, 4) && copy_out(len_va, &length, 4) ? COAP_STATUS_OK : -1;
    });
}

int32_t set_payload(zvapi_Coap_Session_Hdl_t h, uint32_t record, uint32_t data_va, uint32_t len) {
    if (len > 0xFFFF) return COAP_STATUS_INVALID_PARAMS;
    std::vector<uint8_t> data(len);
    if (!copy_in(data.data(), data_va, len)) return -1;
    return on_message(h, record, true, [&](zvapi_Coap_Packet_t *msg) {
        return zvapi_Coap_Set_Payload(h, msg, len > 0 ? data.data() : nullptr, len);
    });
}

int32_t set_header_ext(zvapi_Coap_Session_Hdl_t h, uint32_t record, uint16_t number, uint32_t value_va,
                       uint32_t len) {
    if (len > 0xFFFF) return COAP_STATUS_INVALID_PARAMS;
    std::vector<uint8_t> value(len);
    if (!copy_in(value.data(), value_va, len)) return -1;
    return on_message(h, record, true, [&](zvapi_Coap_Packet_t *msg) {
        return zvapi_Coap_Set_Header_Ext(h, msg, number, len > 0 ? value.data() : nullptr, uint16_t(len));
    });
}

int32_t get_header_ext(zvapi_Coap_Session_Hdl_t h, uint32_t record, uint32_t list_va, uint16_t number, uint8_t all) {
    uint32_t probe = 0;
    if (!copy_in(&probe, list_va, 4)) return -1;
    return on_message(h, record, false, [&](zvapi_Coap_Packet_t *msg) -> int32_t {
        coap_unknown_option *list = nullptr;
        const int rc = zvapi_Coap_Get_Header_Ext(h, msg, &list, number, all);
        if (rc != COAP_STATUS_OK) return rc;
        // The list as one block: the nodes, then their values.
        std::vector<uint8_t> image;
        uint32_t count = 0;
        for (const coap_unknown_option *u = list; u != nullptr; u = u->next) ++count;
        uint32_t at = count * uint32_t(sizeof(ModUnknown));
        image.resize(at);
        const int32_t placed = with_session(h, [&](ModuleSession &m) -> int32_t {
            uint32_t size = at;
            for (const coap_unknown_option *u = list; u != nullptr; u = u->next)
                size += ((u->value != nullptr ? u->len : 0u) + 3u) & ~3u;
            probe = 0;
            if (count == 0) return 0;
            if (!area_ready(m)) return COAP_STATUS_NO_MEMORY;
            const uint32_t base = m.area.take(size);
            if (base == 0) return COAP_STATUS_NO_MEMORY;
            image.resize(size, 0);
            uint32_t k = 0;
            for (const coap_unknown_option *u = list; u != nullptr; u = u->next, ++k) {
                const uint16_t n = u->value != nullptr ? u->len : 0;
                ModUnknown node{u->next != nullptr ? base + (k + 1) * uint32_t(sizeof(ModUnknown)) : 0, u->number, n,
                                n > 0 ? base + at : 0};
                std::memcpy(image.data() + k * sizeof(ModUnknown), &node, sizeof node);
                if (n > 0) std::memcpy(image.data() + at, u->value, n);
                at += (n + 3u) & ~3u;
            }
            uint8_t *host = host_of(m, base, size);
            if (host == nullptr) {
                m.area.give(base);
                return COAP_STATUS_NO_MEMORY;
            }
            std::memcpy(host, image.data(), size);
            if (!keep_given(m, record, base)) return -1;
            probe = base;
            return 0;
        });
        coap_unknown_options_free(list, nullptr);
        if (placed != 0) return placed;
        return copy_out(list_va, &probe, 4) ? COAP_STATUS_OK : -1;
    });
}

int32_t send_message(zvapi_Coap_Session_Hdl_t h, uint32_t record, uint32_t params_va) {
    ModParams mp{};
    uint8_t token[COAP_MAX_TOKEN_LEN] = {};
    uint16_t probe = 0;
    if (!copy_in(&mp, params_va, sizeof mp)) return -1;
    if (mp.token_len > COAP_MAX_TOKEN_LEN) return COAP_STATUS_INVALID_PARAMS;
    if (mp.token != 0 && !copy_in(token, mp.token, mp.token_len)) return -1;
    if (mp.msg_id_out != 0 && !copy_in(&probe, mp.msg_id_out, 2)) return -1;
    auto sent = std::make_shared<Sent>();
    const int32_t found = with_session(h, [&](ModuleSession &m) -> int32_t {
        sent->owner = &m;
        sent->message = record;
        sent->user = mp.user_data;
        sent->native = read_message(m, record);
        if (sent->native == nullptr) return -1;
        if (mp.callback != 0) {
            if (zvrt_zvapi_callback_configure(kResponseKind, m.object, 0, 0, mp.callback, &m.response, 0) != 0 ||
                m.response == nullptr)
                return -1;
        }
        reap_completions(m);
        m.sent.push_back(sent);
        return 0;
    });
    if (found != 0) return found;
    zvapi_Coap_Message_Params_t p{};
    uint16_t msg_id = 0;
    p.msg_id_out = &msg_id;
    p.token = mp.token != 0 ? token : nullptr;
    p.token_len = mp.token_len;
    p.callback = mp.callback != 0 ? module_response : nullptr;
    p.user_data = sent.get();
    const int rc = zvapi_Coap_Send_Message(h, sent->native, &p);
    zvrt::MutexGuard l(g_lock.get());
    ModuleSession *m = session_of(h);
    if (m == nullptr) return rc;
    // The message as sent (its token and id) back in the module's record.
    write_message(*m, record, *sent->native);
    // Without a transaction left the callback will not come.
    if (rc != COAP_STATUS_OK && rc != COAP_STATUS_FAILURE)
        for (auto it = m->sent.begin(); it != m->sent.end(); ++it)
            if (*it == sent) {
                m->sent.erase(it);
                break;
            }
    if (mp.msg_id_out != 0 && !copy_out(mp.msg_id_out, &msg_id, 2)) return -1;
    return rc;
}

int32_t exchange_lifetime(zvapi_Coap_Session_Hdl_t h, uint32_t out_va) {
    uint32_t seconds = 0;
    if (!copy_in(&seconds, out_va, 4)) return -1;
    if (!owned(h)) return COAP_STATUS_UNKNOWN_SESSION;
    const int rc = zvapi_Coap_Get_Exchange_Lifetime(h, &seconds);
    if (rc == COAP_STATUS_OK && !copy_out(out_va, &seconds, 4)) return -1;
    return rc;
}

int32_t extended_option(zvapi_Coap_Session_Hdl_t h, uint8_t option, uint32_t value_va, uint32_t len) {
    // The whole value must be the module's; only its first byte is used.
    uint8_t first = 0;
    if (len == 0 || zvrt_user_range_host(value_va, len) == nullptr || !copy_in(&first, value_va, 1)) return -1;
    if (!owned(h)) return COAP_STATUS_UNKNOWN_SESSION;
    return zvapi_Coap_Set_Extended_Config_Option(h, option, &first, len);
}

int32_t register_event(zvapi_Coap_Session_Hdl_t h, uint32_t cb) {
    if (cb == 0) return zvapi_Coap_Register_Event(h, nullptr);
    const int32_t rc = with_session(h, [&](ModuleSession &m) -> int32_t {
        zvrt_callback_trampoline t = nullptr;
        if (zvrt_zvapi_callback_configure(kEventKind, m.object, 0, 0, cb, &t, 0) != 0 || t == nullptr) return -1;
        m.event = t;
        return 0;
    });
    return rc != 0 ? rc : zvapi_Coap_Register_Event(h, module_event);
}

}  // namespace

extern "C" int32_t zvapi_coap_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
                                       uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case 66358: return create_session(w0, w1);
    case 66359: return destroy_session(w0);
    case 66360:
        if (!owned(w0)) return COAP_STATUS_UNKNOWN_SESSION;
        return zvapi_Coap_Close_Connection(w0);
    case 66361: return create_connection(w0, w1);
    case 66362: return init_message(w0, w1, uint8_t(a0), uint8_t(a1));
    case 66363: return send_message(w0, w1, a0);
    case 66364: return free_message(w0, w1);
    case 66365: return set_header(w0, w1, uint8_t(a0), a1, a2);
    case 66366: return get_header(w0, w1, uint8_t(a0), a1, a2);
    case 66367: return set_payload(w0, w1, a0, a1);
    case 66368: return exchange_lifetime(w0, w1);
    case 66369: return extended_option(w0, uint8_t(w1), a0, a1);
    case 66370: return reconnect(w0, w1, a0);
    case 66371: return set_header_ext(w0, w1, uint16_t(a0), a1, a2);
    case 66372: return get_header_ext(w0, w1, a0, uint16_t(a1), uint8_t(a2));
    case 66393: return register_event(w0, w1);
    default: return -1;   // the numbers of the ranges without an operation
    }
}

extern "C" int coap_module_bind(void) {
    const int32_t first = zvapi_dispatch_register(66358, 15, zvapi_coap_dispatch);
    const int32_t second = zvapi_dispatch_register(66393, 10, zvapi_coap_dispatch);
    const int32_t hook = txm_module_stop_hook_add(on_module_stop);
    return first == 0 && second == 0 && hook == 0 ? 0 : -1;
}

extern "C" void coap_module_stats_get(coap_module_stats *out) {
    if (out == nullptr) return;
    zvrt::MutexGuard l(g_lock.get());
    *out = g_stats;
}

extern "C" void coap_module_tend(void) {
    // held requests of modules that answered their callbacks since
    std::vector<Delivery> out;
    {
        zvrt::MutexGuard l(g_lock.get());
        for (const auto &m : g_sessions) deliver_held(*m, out);
    }
    call_out(out);
    if (!g_reap.exchange(false)) return;
    std::vector<zvapi_Coap_Session_Hdl_t> handles;
    {
        zvrt::MutexGuard l(g_lock.get());
        for (const auto &m : g_sessions)
            if (m->gone) handles.push_back(m->handle);
    }
    for (const zvapi_Coap_Session_Hdl_t h : handles) {
        ds_log(kLogLevel, __LINE__, "COAP: closing session %u of a stopped module", unsigned(h));
        net_shm_region_del(net_shm_list_get(), h, kPoolType);
        // what is in flight completes through the adapters, which skip it
        if (h != 0) zvapi_Coap_Destroy_Session(h);
        zvrt::MutexGuard l(g_lock.get());
        for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it)
            if ((*it)->handle == h && (*it)->gone) {
                g_sessions.erase(it);
                break;
            }
    }
}
