// The power-saving-mode interface as user modules use it: two modules of the
// built-in test image (host programs in the module runtime, loaded and
// started by the module manager) register, vote and get their statuses in
// their own memory and callback thread; every address they pass is checked.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "psm_test_util.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zvapi_dispatch.h"
#include "zvapi_psm.h"

namespace {

using namespace my_module;
using namespace psm_test;

// Makes module calls from two loaded modules and checks what each may do with client ids and
// addresses. The test hands work to a module through g_mine or g_theirs, which the module's start
// function serves, so a module call is made from inside that module; statuses come back through
// on_status into g_statuses_seen. Whether a call got through is seen on the kernel side by
// draining the request pipe, which has to be empty beforehand for a count to mean anything.
constexpr uint32_t kBlock = kScratch;
// The offsets divide the scratch area: 64 bytes for the call block, then 32 each for the id and
// the message, so a record must not outgrow its slot.
constexpr uint32_t kId = kScratch + 0x40;
constexpr uint32_t kMsg = kScratch + 0x60;
constexpr uint32_t kInfo = kScratch + 0x80;
constexpr uint32_t kOtherBase = 0x60100000;
// Gives the same place in the second module, as both share one layout: kBase + 0x60 becomes
// 0x60100060.
constexpr uint32_t other(uint32_t va) { return va - kBase + kOtherBase; }

struct Status {
    uint32_t buffer, client, status, reason;
    psm_status_msg seen;
};
std::vector<Status> g_statuses_seen;

modmgr_test::Commands g_mine, g_theirs;
uint32_t start_mine(const uint32_t *, uint32_t) { g_mine.serve(); }
uint32_t start_theirs(const uint32_t *, uint32_t) { g_theirs.serve(); }
uint32_t on_status(const uint32_t *args, uint32_t) {
    Status s{args[0], args[1], args[2], args[3], {}};
    // Copied at once, inside the callback, because the next status reuses the same buffer.
    module_read(args[0], &s.seen, sizeof s.seen);
    g_statuses_seen.push_back(s);
    return 0;
}
const sim_module_function kMine[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start_mine},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_status},
};
const sim_module_function kTheirs[] = {
    {other(kShell), sim_module_lib_shell},
    {other(kStart), start_theirs},
    {other(kCallbackLoop), sim_module_lib_callback_loop},
    {other(kOnCallback), on_status},
};
// The last value is the length of the function table and has to follow it when entries are added.
const sim_module_program kMineProgram = {"psmapp", kMine, 4};
const sim_module_program kTheirsProgram = {"otherpsm", kTheirs, 4};

int32_t call(modmgr_test::Commands &who, uint32_t base, uint32_t id, uint32_t w0, uint32_t w1,
             std::vector<uint32_t> more = {}) {
    // Starts at a value that is neither 0 nor an interface error, so a call that never ran cannot
    // pass for an answer.
    int32_t rc = 0x7FFFFFFF;
    // The block address is moved by the same offset into the calling module's own scratch area.
    who.run([&] { rc = modmgr_test::call_with_block(kBlock - kBase + base, id, w0, w1, std::move(more)); });
    return rc;
}

template <typename T> T read_from(modmgr_test::Commands &who, uint32_t va) {
    T v{};
    who.run([&] { module_read(va, &v, sizeof v); });
    return v;
}

void run(const std::function<void()> &body) {
    // The callback task is left on, as a status passes through it on its way to a module. The
    // command channels and the status list are cleared before the modules start, because their
    // start functions go straight to serving.
    with_psm([&] {
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_mine.reset();
        g_theirs.reset();
        g_statuses_seen.clear();
        modmgr_test::with_two_modules(&kMineProgram, "psmapp", &kTheirsProgram, "otherpsm", MY_MODULE_UDOM,
                                      kOtherBase, body);
    });
}

TEST(ZvapiPsmModule, RegistrationChecksTheModulesAddresses) {
    run([] {
        // The first and last of the 20 ids, 66586 and 66586 + 19 = 66605, answer 0.
        EXPECT_EQ(call(g_mine, kBase, 66586, 0, 0), 0);
        EXPECT_EQ(call(g_mine, kBase, 66605, 0, 0), 0);
        // the message buffer in kernel memory, in the other module, missing
        for (const uint32_t msg : {uint32_t(ZVRT_MEM_DATA_BASE), other(kMsg), 0u})
            EXPECT_EQ(call(g_mine, kBase, 66587, kId, kOnCallback, {msg, 0x11}), -180001) << std::hex << msg;
        // the id's address outside the module
        EXPECT_EQ(call(g_mine, kBase, 66587, ZVRT_MEM_DATA_BASE, kOnCallback, {kMsg, 0x11}), -180001);
        EXPECT_EQ(drain_requests(), 0u) << "nothing registered";
        int32_t kernel_id = -1;
        EXPECT_EQ(psm_client_register(&kernel_id, record_status), PSM_ERR_NONE);
        // Getting id 0 shows that the four refused registrations took no slot.
        EXPECT_EQ(kernel_id, 0);
        EXPECT_EQ(zvapi_PSM_Client_Unregister(kernel_id), 0);
        EXPECT_EQ(zvapi_PSM_Client_Unregister(kernel_id), -180003);
        (void)drain_requests();
    });
}

TEST(ZvapiPsmModule, AnIdIsItsModulesAndStatusesReachItsCallback) {
    run([] {
        ASSERT_EQ(call(g_mine, kBase, 66587, kId, kOnCallback, {kMsg, 0x11}), 0);
        const int32_t id = read_from<int32_t>(g_mine, kId);
        ASSERT_GE(id, 0);
        // Registering sends one request; taking it out here lets the later counts of 0 stand for
        // refused calls.
        ASSERT_EQ(drain_requests(), 1u);
        // the other module may not vote with it
        const psm_info info{0, 0, 1, {}, 20000};
        // The record lies in the caller's own memory, so only the ownership of the id can be the
        // cause of -180003.
        g_theirs.run([&] { module_write(other(kInfo), &info, sizeof info); });
        EXPECT_EQ(call(g_theirs, kOtherBase, 66589, uint32_t(id), other(kInfo)), -180003);
        EXPECT_EQ(call(g_theirs, kOtherBase, 66588, uint32_t(id), 0), -180003);
        EXPECT_EQ(drain_requests(), 0u) << "its vote is unchanged";
        // nor may its owner pass a record that is not its own
        EXPECT_EQ(call(g_mine, kBase, 66589, uint32_t(id), other(kInfo)), -180001);
        EXPECT_EQ(drain_requests(), 0u);
        g_mine.run([&] { module_write(kInfo, &info, sizeof info); });
        EXPECT_EQ(call(g_mine, kBase, 66589, uint32_t(id), kInfo), 0);
        psm_client_req req{};
        ASSERT_TRUE(next_request(&req));
        EXPECT_EQ(req.client_id, id);
        EXPECT_EQ(req.request, PSM_REQ_READY);
        // a status lands in the module's buffer and its callback runs
        psm_client_handle_recv_msg(psm_status_msg{id, PSM_STATUS_READY, PSM_REJECT_REASON_NONE});
        // The callback runs in the module's own thread, so the test waits for it, for at most 1000
        // sleeps of 1 ms.
        for (int i = 0; i < 1000 && g_statuses_seen.empty(); ++i) sleep_ms(1);
        ASSERT_EQ(g_statuses_seen.size(), 1u);
        EXPECT_EQ(g_statuses_seen[0].buffer, kMsg);
        EXPECT_EQ(g_statuses_seen[0].client, uint32_t(id));
        EXPECT_EQ(g_statuses_seen[0].status, uint32_t(PSM_STATUS_READY));
        EXPECT_EQ(g_statuses_seen[0].seen.client_id, id);
        EXPECT_EQ(g_statuses_seen[0].seen.status, uint32_t(PSM_STATUS_READY));
        // The call that was refused to the other module succeeds for the id's owner.
        EXPECT_EQ(call(g_mine, kBase, 66588, uint32_t(id), 0), 0);
        (void)drain_requests();
    });
}

TEST(ZvapiPsmModule, ResultsAreMapped) {
    EXPECT_EQ(psm_err_to_zvapi(0), 0);
    EXPECT_EQ(psm_err_to_zvapi(1), -180001);
    EXPECT_EQ(psm_err_to_zvapi(3), -180003);
    EXPECT_EQ(psm_err_to_zvapi(7), -180007);
    // Only 1 to 7 are mapped, as -180000 - err; 8 and -1 lie just outside that range and give 0.
    EXPECT_EQ(psm_err_to_zvapi(8), 0);
    EXPECT_EQ(psm_err_to_zvapi(-1), 0);
}

}  // namespace
