// The numbered time-tick device's bandwidth votes, as a client of the bus
// arbiter on the trace path (the trace sink's writer into memory): a vote
// asks its value as peak and average, a withdrawal completes the request.
// The counter read is the "SystemTimer" device's.
#include "icbarb.h"
#include "timetick.h"

namespace {

// The trace path's pair in the interconnect's route tree.
constexpr icbarb_master_slave kTracePath = {35, 512};

struct State {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
    dal_device_handle timer;
    icbarb_client_handle bus;   // votes come from one thread: the trace control's
};
State g;

dal_result op_vote(dal_device_handle, uint32_t, uint32_t value) {
    if (g.bus == nullptr) g.bus = icbarb_create_client("/node/timetick/trace", &kTracePath, 1);
    if (g.bus == nullptr) return DAL_ERROR;   // no arbiter yet
    icbarb_request r{};
    r.type = ICBARB_REQUEST_TYPE_IB_AB;
    r.value = value;
    r.words[0] = value;
    return icbarb_issue_request(g.bus, &r, 1) == ICBARB_OK ? DAL_SUCCESS : DAL_ERROR;
}

dal_result op_withdraw(dal_device_handle, uint32_t) {
    if (g.bus != nullptr) icbarb_complete_request(g.bus);
    return DAL_SUCCESS;
}

dal_result op_count64(dal_device_handle, uint64_t *out) {
    if (out == nullptr) return DAL_ERROR;
    if (g.timer == nullptr && dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.timer) != DAL_SUCCESS)
        return DAL_ERROR;
    return timetick_get_count64(g.timer, out);
}

dal_result op_init(dal_device_handle) {
    // A new chip: its arbiter and its timer device are new too.
    g.timer = nullptr;
    g.bus = nullptr;
    return DAL_SUCCESS;
}

dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out);
constexpr dal_timetick_vote_interface k_iface = {
    {op_attach, dal_std_detach, op_init, dal_std_deinit, dal_std_open, dal_std_close, dal_std_info,
     dal_std_power_event, dal_std_sys_request},
    op_vote, op_withdraw, op_count64};

dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    if (g.drv.devices == nullptr) g.drv = dal_driver_ctx{nullptr, nullptr, 1, sizeof(dal_device_ctx), 0, 0, &g.dev};
    return dal_fw_attach_static(name, id, &g.drv, &g.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {TIMETICK_DEVICE_ID};

}  // namespace

extern "C" {

const dal_driver_info dal_timetick_vote_driver_info = {op_attach, 1, k_ids};

#define VOTE_CALL(op, ...)                                                  \
    const auto *i = dal_local_iface<dal_timetick_vote_interface>(h);        \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result timetick_bandwidth_vote(dal_device_handle h, uint32_t client, uint32_t value) {
    VOTE_CALL(vote, client, value);
}
dal_result timetick_bandwidth_withdraw(dal_device_handle h, uint32_t client) { VOTE_CALL(withdraw, client); }
dal_result timetick_vote_count64(dal_device_handle h, uint64_t *out) { VOTE_CALL(get_count64, out); }

}  // extern "C"
