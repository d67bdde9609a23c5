// PENDING OWNER -- stand-in for the numbered time-tick device's bandwidth
// votes, until the bus bandwidth service behind them is built.
//
// A vote is recorded with its client word, so that the drivers that vote
// can be tested (timetick_pending_testing.h); nothing is voted anywhere.
// The counter read is real (the "SystemTimer" device).
#include "dal_attach.h"
#include "timetick.h"
#include "timetick_pending_testing.h"
#include "zvrt_guard.h"

namespace {

struct State {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
    dal_device_handle timer;
    timetick_pending_vote record;
};
State g;

dal_result op_vote(dal_device_handle, uint32_t client, uint32_t value) {
    zvrt::IntLock lock;
    g.record.client = client;
    g.record.value = value;
    ++g.record.votes;
    return DAL_SUCCESS;
}

dal_result op_withdraw(dal_device_handle, uint32_t client) {
    zvrt::IntLock lock;
    g.record.client = client;
    g.record.value = 0;
    ++g.record.withdrawals;
    return DAL_SUCCESS;
}

dal_result op_count64(dal_device_handle, uint64_t *out) {
    if (out == nullptr) return DAL_ERROR;
    if (g.timer == nullptr && dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.timer) != DAL_SUCCESS)
        return DAL_ERROR;
    return timetick_get_count64(g.timer, out);
}

dal_result op_init(dal_device_handle) {
    g.timer = nullptr;
    return DAL_SUCCESS;
}

dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out);
constexpr dal_timetick_vote_interface k_iface = {
    {op_attach, dal_std_detach, op_init, dal_std_deinit, dal_std_open, dal_std_close, dal_std_info,
     dal_std_power_event, dal_std_sys_request},
    op_vote, op_withdraw, op_count64};

dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g.drv, nullptr, &g.dev, sizeof(dal_device_ctx),
                                &g.client, &k_iface.base, out);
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

timetick_pending_vote timetick_pending_votes(void) {
    zvrt::IntLock lock;
    return g.record;
}

void timetick_pending_reset(void) {
    zvrt::IntLock lock;
    g.record = timetick_pending_vote{};
}

}  // extern "C"
