// The AT-forwarding daemon's state and the pieces its files share.
#pragma once

#include <stdint.h>

#include <string>

#include "atfwd.h"
#include "atfwd_v01.h"
#include "ds_list.h"
#include "msg.h"
#include "queue.h"
#include "timer.h"
#include "zvmi_client.h"
#include "zvrt.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace atfwd {

constexpr uint32_t kSigWork = 0x1;
constexpr uint32_t kSendTimeoutMs = 10000;
constexpr uint32_t kOpenTimeoutMs = 1000;
constexpr uint32_t kDefaultTimeoutS = 60;
constexpr const char *kTimeoutFile = "/datatx/atfwd_timeout_value";
// A framed response text that goes in one piece; longer ones are cut into
// pieces of this size. URCs alike.
constexpr size_t kRespPiece = 99;
constexpr size_t kUrcPiece = 63;
// A module's AT-forwarding memory below this cannot take extended
// parameters.
constexpr uint32_t kModuleExtMin = 1521;

// Internal results, logged with "CmdId %d err %d".
constexpr int kErrNoMemory = -60;
constexpr int kErrMissing = -51;
constexpr int kErrNoEventRecord = -53;
constexpr int kErrTooMany = -54;
constexpr int kErrRegister = -22;
constexpr int kErrMessage = -23;
constexpr int kErrUnknownKind = -80;
constexpr int kErrOtherInd = -82;

// A registered name and the callback that owns it (data of the list).
struct NameNode {
    char *name;
    atfwd_cmd_cb cb;
};

struct ResponseTimer {
    uint8_t running;
    timer_group *group;
    timer_client timer;
    uint32_t seconds;
};

// The module that registered through 66327: its callback object (the
// trampoline, also the callback of its names) and its own function.
struct ModuleCallback {
    zvrt_callback_trampoline object;
    uint32_t module_cb;
    zvrt_user_space space;   // its memory, as it was when it registered
};

struct State {
    zvrt_mutex mutex;
    zvrt_signal signal;
    q_head cmdq;
    bool started;
    // Set under the mutex by other threads, read by the daemon.
    bool response_pending;
    bool service_ready;
    bool service_up;
    bool new_request;
    bool extended_params;
    uint32_t last_reg_count;
    uint32_t last_dereg_count;
    ds_dll_node *up_waiters;        // callbacks waiting for "SYS_UP"
    ds_dll_node *up_waiters_tail;
    uint32_t timeout_s;
    atfwd_cmux_cb cmux_cb;
    atfwd_ipr_cb ipr_cb;
    atfwd_service_up_cb service_up_cb;
    ds_dll_node *names;             // NameNode data; null until the first registration
    ds_dll_node *names_tail;
    uint32_t names_count;
    atfwd_cmd_cb reg_cb;
    // The forwarded command: the last indication, and the one being served.
    uint32_t handle;
    atfwd_cmd_ind_v01 ind;
    char *ind_name;
    atfwd_cmd_ind_v01 serving;
    ResponseTimer *timer;
    const zvmi_idl_service_object *svc;
    zvmi_client_type notifier;
    zvmi_client_os_params notifier_os;
    zvmi_client_type client;
    zvmi_client_os_params client_os;
    ModuleCallback module;
    zvrt_thread thread;
    int last_ind_error;             // of the last indication not served
    // The functionality level a host set with "+CFUN" without a restart,
    // reported by its read form.
    int cfun_level = 1;
};

extern State g;

// Posting (any thread).
atfwd_cmd *new_cmd(uint8_t kind);
// Name comparison over the longer name, case ignored: 0 when equal.
int atfwd_name_equal(const char *a, const char *b);
// The first node of the registered list with the name, or null.
NameNode *find_name(const char *name);

// The daemon's queue, made once at start-up before anything is posted.
void atfwd_cmdq_init();

// The daemon's work (its task).
int run_cmd(atfwd_cmd *cmd);
int atfwd_process_reg(const char *names, atfwd_cmd_cb cb);
int atfwd_process_dereg(const char *names);
int atfwd_process_resp(const char *text, int32_t result);
int atfwd_process_urc(const char *name, const char *text);
int process_timeout();
// One piece of the response to the command being served.
bool send_resp_piece(int32_t result, uint8_t piece, const std::string &text);
void serve_command();
void service_up_work();
void deliver_sys_up();
// A callback call, through the module's memory when the callback is the
// module's callback object.
void call_back(atfwd_cmd_cb cb, int status, const char *name, const char *params, int op, int last);

// Module services.
int32_t module_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
bool module_small();

}  // namespace atfwd
