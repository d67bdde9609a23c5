// The daemon's task: start-up, the main loop, the service's arrival and
// indications, and serving a forwarded command.
#include <string.h>
#include <strings.h>

#include <string>

#include "at_handler.h"
#include "atfwd_cfun.h"
#include "atfwd_internal.h"
#include "efs.h"
#include "memheap.h"
#include "rcinit.h"
#include "sys_m.h"
#include "zvrt_guard.h"

namespace atfwd {

namespace {

// Runs where the framework delivers: only flags and the signal.
void atfwd_service_notify_cb(zvmi_client_type, const zvmi_idl_service_object *, uint32_t event, void *) {
    MSG_LOG(MSG_LVL_MED, "Recvd ZVMI AT notify. service_evt: %d", event);
    zvrt::MutexGuard held(&g.mutex);
    if (event == ZVMI_SERVICE_ARRIVED) {
        g.service_up = true;
        zvrt_signal_set(&g.signal, kSigWork);
    } else if (event == ZVMI_SERVICE_REMOVED) {
        g.service_ready = false;
    } else {
        MSG_LOG(MSG_LVL_ERROR, "Recvd unsupport evt from ZVCCI notifier.");
    }
}

// Runs where the framework delivers: decodes and keeps the command.
void unsol_ind_cb(zvmi_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
    MSG_LOG(MSG_LVL_MED, "unsol_ind_cb: ind id:0x%x", msg_id);
    uint32_t size = 0;
    if (zvmi_idl_get_message_c_struct_len(g.svc, ZVMI_IDL_INDICATION, uint16_t(msg_id), &size) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Unsol_ind_cb: ind :%x, err %d", msg_id, kErrUnknownKind);
        g.last_ind_error = kErrUnknownKind;
        return;
    }
    void *decoded = sys_malloc(size);
    if (decoded == nullptr) return;
    memset(decoded, 0, size);
    const int32_t rc = zvmi_client_message_decode(handle, ZVMI_IDL_INDICATION, msg_id, payload, len, decoded, size);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Zvmi decode err %d", rc);
    } else if (msg_id == ZVMI_ATFWD_AT_CMD_IND) {
        const auto *ind = static_cast<const atfwd_cmd_ind_v01 *>(decoded);
        const size_t n = strnlen(ind->name, sizeof ind->name);
        auto *name = static_cast<char *>(sys_malloc(n + 1));
        if (name != nullptr) {
            memcpy(name, ind->name, n);
            name[n] = '\0';
        }
        zvrt::MutexGuard held(&g.mutex);
        g.handle = ind->handle;
        g.ind = *ind;
        sys_free(g.ind_name);   // a new indication replaces the one not served yet
        g.ind_name = name;
        g.new_request = true;
        zvrt_signal_set(&g.signal, kSigWork);
    } else {
        const int err = msg_id == ZVMI_ATFWD_OTHER_IND ? kErrOtherInd : kErrUnknownKind;
        MSG_LOG(MSG_LVL_ERROR, "Unsol_ind_cb: ind :%x, err %d", msg_id, err);
        g.last_ind_error = err;
    }
    sys_free(decoded);
}

void atfwd_timer_cb(timer_cb_data_type) {
    MSG_LOG(MSG_LVL_MED, "atfwd_timer_cb in");
    atfwd_cmd *c = new_cmd(ATFWD_CMD_RESP_TIMEOUT);
    if (c == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "cmd buf err");
        return;
    }
    atfwd_cmd_post(c);
}

// Seconds from the leading digits (at most 4) of the file's first bytes;
// 60 without the file.
uint32_t read_timeout() {
    const int fd = efs_open(kTimeoutFile, EFS_O_RDONLY, 0);
    if (fd < 0) return kDefaultTimeoutS;
    char text[4] = {};
    const int32_t n = efs_read(fd, text, sizeof text);
    efs_close(fd);
    uint32_t s = 0;
    for (int32_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) s = s * 10 + uint32_t(text[i] - '0');
    return s;
}

void start_up() {
    MSG_LOG(MSG_LVL_HIGH, "Starting ATFWD-daemon");
    rcinit_task_handshake();
    zvrt_mutex_init(&g.mutex);
    zvrt_signal_init_default(&g.signal);

    MSG_LOG(MSG_LVL_MED, "ATFWD try init");
    g.svc = ATFWD_V01_SERVICE_OBJECT();
    g.notifier_os.signal = &g.signal;
    g.notifier_os.reply_mask = kSigWork;
    g.notifier_os.timeout_mask = 0;
    int32_t rc = zvmi_client_notifier_init(g.svc, &g.notifier_os, &g.notifier);
    if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "zvmi_client_notifier_init, err %d ", rc);
    rc = zvmi_client_register_notify_cb(g.notifier, atfwd_service_notify_cb, nullptr);
    if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "zvmi_client_register_notify_cb, err %d ", rc);

    g.module = ModuleCallback{};
    atfwd_cmdq_init();
    // The module ids are served through the registry's built-in row.

    g.timeout_s = read_timeout();
    g.timer = static_cast<ResponseTimer *>(sys_malloc(sizeof(ResponseTimer)));
    if (g.timer == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Memory Issue : can't create ATFWD Timer");
    } else {
        memset(g.timer, 0, sizeof *g.timer);
        g.timer->seconds = g.timeout_s;
        g.timer->group = &timer_non_deferrable_group;
        const int terr = timer_def(&g.timer->timer, g.timer->group, TIMER_FUNC1_CB_TYPE,
                                   reinterpret_cast<void *>(atfwd_timer_cb), 0);
        if (terr == 0) MSG_LOG(MSG_LVL_MED, "create timer succ");
        else MSG_LOG(MSG_LVL_ERROR, "create timer err %d", terr);
    }
    g.thread = zvrt_thread_get_id();
    g.started = true;
}

// The queued commands, one at a time.
void drain() {
    for (;;) {
        auto *c = static_cast<atfwd_cmd *>(q_get(&g.cmdq));
        if (c == nullptr) return;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "%s evt, CmdId: %d, Ptr: 0x%x", c->kind <= ATFWD_CMD_RESP_TIMEOUT ? "ATFWD" : "ATFWD_Ext",
                c->kind, uint32_t(uintptr_t(c)));
        const int rc = run_cmd(c);
        // A host's command that its handler refused was answered ERROR: the
        // host's mistake, not the module's.
        if (rc == 0 || rc == 1) MSG_LOG(MSG_LVL_LOW, "CmdId %d succ", c->kind);
        else if (c->kind == ATFWD_CMD_ATHDL_EVT) MSG_LOG(MSG_LVL_MED, "CmdId %d err %d", c->kind, rc);
        else MSG_LOG(MSG_LVL_ERROR, "CmdId %d err %d", c->kind, rc);
        sys_free(c->text);
        sys_free(c->resp_text);
        sys_free(c->urc_text);
        sys_free(c);
    }
}

// The parameter field of the command being served as a list that ends
// within it: a copy with two more NULs (null when memory runs out).
char *served_params() {
    const bool ext = g.extended_params;
    const uint8_t *field = ext ? g.serving.ext_params : g.serving.params;
    uint32_t len = ext ? g.serving.ext_params_len : g.serving.params_len;
    const uint32_t cap = ext ? ZVMI_ATFWD_EXT_PARAMS_MAX : ZVMI_ATFWD_PARAMS_MAX;
    if (len > cap) len = cap;
    auto *params = static_cast<char *>(sys_malloc(len + 2));
    if (params != nullptr) {
        memcpy(params, field, len);
        params[len] = params[len + 1] = '\0';
    }
    return params;
}

}  // namespace

int cfun_set_args(const char *list, bool *restart) {
    const char *level = list;
    if (*level == '\0') return -1;   // the list's end: nothing after it
    const char *reset = level + strlen(level) + 1;
    const bool has_reset = *reset != '\0';
    if (has_reset && reset[strlen(reset) + 1] != '\0') return -1;
    const auto is = [](const char *p, const char *v) { return strcmp(p, v) == 0; };
    if (!is(level, "0") && !is(level, "1") && !is(level, "4")) return -1;
    if (has_reset && !is(reset, "0") && !is(reset, "1")) return -1;
    *restart = has_reset && is(reset, "1");
    return level[0] - '0';
}

namespace {

// "+CFUN": only the set form that asks for a reset ("=<fun>,1") restarts
// the chip, after its OK. A host that only asks ("?", "=?") or sets a level
// without a reset (multiplexer daemons send "=0" before they start) gets
// the usual answer and the chip runs on; the level is kept and reported.
void serve_cfun() {
    // An information line in full, so the host reads the bytes the modem
    // itself would write for it.
    const auto complete = [](int32_t result, const std::string &text) {
        send_resp_piece(result, ZVMI_ATFWD_PIECE_COMPLETE, text.empty() ? text : "\r\n" + text + "\r\n");
    };
    switch (g.serving.op & 0xFF) {
    case AT_CMD_OP_READ: complete(1, "+CFUN: " + std::to_string(g.cfun_level)); return;
    case AT_CMD_OP_TEST: complete(1, "+CFUN: (0,1,4),(0,1)"); return;
    case AT_CMD_OP_SET: break;
    default: complete(0, std::string()); return;
    }
    char *params = served_params();
    if (params == nullptr) {
        complete(0, std::string());
        return;
    }
    bool restart = false;
    const int level = cfun_set_args(params, &restart);
    sys_free(params);
    if (level < 0) {
        complete(0, std::string());
        return;
    }
    if (!restart) {
        g.cfun_level = level;
        complete(1, std::string());
        return;
    }
    send_resp_piece(1, ZVMI_ATFWD_PIECE_FIRST, std::string());
    MSG_LOG(MSG_LVL_HIGH, "recvd +CFUN");
    sys_m_request_restart();
}

}  // namespace

void deliver_sys_up() {
    void *data = nullptr;
    while (ds_dll_node *n = ds_dll_deq(g.up_waiters, &g.up_waiters_tail, &data)) {
        ds_dll_free(n);
        auto *cb = reinterpret_cast<atfwd_cmd_cb>(data);
        if (cb != nullptr) call_back(cb, 1, "SYS_UP", nullptr, 0, 0);
    }
    ds_dll_destroy(g.up_waiters);
    g.up_waiters = g.up_waiters_tail = nullptr;
}

void service_up_work() {
    if (g.client != 0) {
        // The client of the service's last coming goes first.
        zvmi_client_release(g.client);
        g.client = 0;
    }
    zvmi_cci_os_signal_init(&g.client_os);
    const int32_t rc = zvmi_client_init_instance(g.svc, ZVMI_ANY_INSTANCE, unsol_ind_cb, nullptr, &g.client_os,
                                                 kOpenTimeoutMs, &g.client);
    if (rc != 0) {
        g.client = 0;
        MSG_LOG(MSG_LVL_ERROR, "Fail init ZVMI AT Client, err %d ", rc);
        return;
    }
    atfwd_reg_req_v01 req{};
    req.count = 2;
    strcpy(req.cmds[0].name, "+CFUN");
    strcpy(req.cmds[1].name, "$ZVPWRDN");
    req.ext_valid = 1;
    req.ext = module_small() ? 0 : 1;
    atfwd_reg_resp_v01 resp{};
    const int32_t sent = zvmi_client_send_msg_sync(g.client, ZVMI_ATFWD_REG_AT_CMD_REQ, &req, sizeof req, &resp,
                                                   sizeof resp, kSendTimeoutMs);
    if (sent != 0 || resp.resp.result != 0) MSG_LOG(MSG_LVL_ERROR, "ZVMI ATCOP cmd reg failed");
    else g.extended_params = resp.ext_valid && resp.ext == 1;
    start();
    atfwd_service_up_cb cb;
    {
        zvrt::MutexGuard held(&g.mutex);
        g.service_up = false;
        cb = g.service_up_cb;
    }
    if (cb != nullptr) cb();
    zvrt::MutexGuard held(&g.mutex);
    g.service_ready = true;
}

void serve_command() {
    char *name;
    {
        zvrt::MutexGuard held(&g.mutex);
        name = g.ind_name;
        g.ind_name = nullptr;
        g.serving = g.ind;
    }
    const uint32_t handle = g.serving.handle;
    if (name == nullptr || name[0] == '\0') {
        MSG_LOG(MSG_LVL_ERROR, "Cmd name NULL");
        sys_free(name);
        return;
    }
    // The built-in names are whole names: a component's "+CFUNX" or
    // "$ZVPWRDNSTAT" goes to its owner and does not restart or power off.
    if (atfwd_name_equal(name, "+CFUN") == 0) {
        serve_cfun();
    } else if (atfwd_name_equal(name, "$ZVPWRDN") == 0) {
        MSG_LOG(MSG_LVL_HIGH, "recvd +ZVPWRDN");
        sys_m_request_poweroff();
    } else if (NameNode *node = find_name(name); node != nullptr) {
        if (g.timer != nullptr) {
            timer_set(&g.timer->timer, g.timer->seconds, 0, 3 /* seconds */);
            g.timer->running = 1;
        }
        MSG_LOG(MSG_LVL_MED, "The recvd cmd is reged");
        g.response_pending = true;
        char *params = served_params();
        g.handle = handle;
        call_back(node->cb, 1, name, params, int(g.serving.op & 0xFF), int(handle));
        sys_free(params);
    } else {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "cmd %s not regd : err resp", name);
        send_resp_piece(0, ZVMI_ATFWD_PIECE_COMPLETE, std::string());
    }
    sys_free(name);
}

}  // namespace atfwd

using namespace atfwd;

extern "C" void atfwd_daemon(uint32_t) {
    start_up();
    for (;;) {
        const uint32_t bits = zvrt_signal_wait(&g.signal, kSigWork, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        {
            zvrt::MutexGuard held(&g.mutex);
            zvrt_signal_clear(&g.signal, bits);
        }
        drain();
        bool up, req;
        {
            zvrt::MutexGuard held(&g.mutex);
            up = g.service_up;
            req = g.new_request;
        }
        if (!up && !req) continue;
        MSG_LOG(MSG_LVL_MED, "Recd ctrCond: service up evt: %d, new req: %d ", up, req);
        if (up) service_up_work();
        if (g.service_ready && g.up_waiters != nullptr) deliver_sys_up();
        if (req) {
            {
                zvrt::MutexGuard held(&g.mutex);
                g.new_request = false;
            }
            serve_command();
            MSG_LOG(MSG_LVL_MED, "New request processing complete");
        }
    }
}
