// Data-call events delivered to a client on the kernel side and to one in a
// user module (its memory registered with the module pool list).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dss_netctrl.h"
#include "memheap.h"
#include "net_utils_testing.h"
#include "timer_test_util.h"

namespace {

// Delivers events and checks which callback ran and what it received. Both callbacks go through
// record(), which appends to g_calls; the tests empty that list before they deliver. The bytes are
// copied during the callback, but the payload pointer is kept as it came, so it may be followed
// later only while its record exists. The last test registers a region for the client's handle,
// which moves delivery from the kernel route to the module route.
struct Call {
    std::string via;
    uint32_t handle;
    void *user;
    int event;
    std::string data;
    dss_evt_payload *payload;
};
std::vector<Call> g_calls;

void record(const char *via, uint32_t h, void *u, int e, dss_evt_payload *p) {
    std::string data;
    // The length is passed along because the payload bytes carry no terminating zero.
    if (p != nullptr && p->buffer != nullptr) data.assign(static_cast<const char *>(p->buffer), p->length);
    g_calls.push_back({via, h, u, e, data, p});
}
void on_event(uint32_t h, void *u, int e, dss_evt_payload *p) { record("event", h, u, e, p); }
void on_nipd(uint32_t h, void *u, int e, dss_evt_payload *p) { record("nipd", h, u, e, p); }

// Only the addresses matter: two distinct ones show which user pointer came with the callback.
int g_user = 1, g_nipd_user = 2;

// The handle 0x1234 must equal the one in the module test's regions, or the lookup finds nothing
// and the kernel route is taken.
dss_netctrl_client client(bool with_nipd) {
    return {0x1234, on_event, &g_user, with_nipd ? on_nipd : nullptr, with_nipd ? &g_nipd_user : nullptr};
}

// The bytes must come from the system heap, because the module route and the tests release them
// with sys_free.
void *heap_copy(const std::string &s) {
    void *p = sys_malloc(s.size());
    memcpy(p, s.data(), s.size());
    return p;
}

TEST(DssNetctrl, EventsOutsideOneToSixAndMissingRecordsCallNothing) {
    g_calls.clear();
    dss_netctrl_client c = client(true);
    dss_netctrl_event_info info = {3, &c, {}};
    // 0 and 7 are the nearest values on either side of the accepted range.
    EXPECT_EQ(dss_netctrl_notify(0, &info), DSS_NETCTRL_INVALID);
    EXPECT_EQ(dss_netctrl_notify(7, &info), DSS_NETCTRL_INVALID);
    EXPECT_EQ(dss_netctrl_notify(1, nullptr), DSS_NETCTRL_INVALID);
    info.client = nullptr;
    EXPECT_EQ(dss_netctrl_notify(1, &info), DSS_NETCTRL_INVALID);
    // A zeroed client record is present but has no event callback, which gives -3 instead of the
    // -4 for a missing client.
    dss_netctrl_client none = {};
    info.client = &none;
    EXPECT_EQ(dss_netctrl_notify(1, &info), DSS_NETCTRL_NO_CALLBACK);
    EXPECT_TRUE(g_calls.empty());
}

TEST(DssNetctrl, AKernelClientGetsItsEventAndNonIpDataThroughItsNonIpCallback) {
    g_calls.clear();
    dss_netctrl_client c = client(true);
    dss_netctrl_event_info info = {3, &c, {}};
    EXPECT_EQ(dss_netctrl_notify(ZVAPI_DSS_EVT_NET_IS_CONN_E, &info), 0);
    info.payload = {heap_copy("downlink"), 8};
    EXPECT_EQ(dss_netctrl_notify(ZVAPI_DSS_EVT_NIPD_DL_DATA_E, &info), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].via, "event");
    EXPECT_EQ(g_calls[0].event, 1);
    EXPECT_EQ(g_calls[0].user, &g_user);
    EXPECT_EQ(g_calls[0].handle, 0x1234u);
    EXPECT_EQ(g_calls[1].via, "nipd");
    EXPECT_EQ(g_calls[1].event, 6);
    EXPECT_EQ(g_calls[1].user, &g_nipd_user);
    EXPECT_EQ(g_calls[1].data, "downlink");
    sys_free(info.payload.buffer);   // the client's

    // Without a non-IP callback the data goes to the event callback.
    g_calls.clear();
    dss_netctrl_client plain = client(false);
    dss_netctrl_event_info info2 = {0, &plain, {heap_copy("x"), 1}};
    EXPECT_EQ(dss_netctrl_notify(6, &info2), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].via, "event");
    EXPECT_EQ(g_calls[0].data, "x");
    sys_free(info2.payload.buffer);
}

// A module's client: the payload record and the data come from the module's
// byte pool, and the kernel's buffer is freed.
TEST(DssNetctrl, AModuleClientGetsThePayloadInItsOwnPool) {
    // The module route sleeps after the callback, so the test runs with timers.
    timer_test::with_timers([] {
        static uint8_t memory[1024];
        static TX_BYTE_POOL pool;
        ASSERT_EQ(tx_byte_pool_create(&pool, "module", memory, sizeof memory), TX_SUCCESS);
        net_shm_pool shm = {&pool};
        const net_shm_region region = {0x1234, &shm, NET_SHM_APP_DSS, 0};
        net_utils_testing_set_region(&region);
        g_calls.clear();
        dss_netctrl_client c = client(true);
        dss_netctrl_event_info info = {1, &c, {heap_copy("payload"), 7}};
        EXPECT_EQ(dss_netctrl_notify(6, &info), 0);
        EXPECT_EQ(info.payload.buffer, nullptr);   // freed
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].via, "nipd");
        EXPECT_EQ(g_calls[0].data, "payload");
        // The record is still readable here because the pool has not been deleted. An address
        // inside the array shows that the data was copied, not passed through.
        const auto *in_pool = reinterpret_cast<const uint8_t *>(g_calls[0].payload->buffer);
        EXPECT_TRUE(in_pool >= memory && in_pool < memory + sizeof memory);

        // A pool without room: -5, nothing called, the kernel's buffer kept.
        g_calls.clear();
        // The small record still fits the 1024-byte pool but 4096 bytes of data cannot, so this
        // reaches the branch that gives the record back.
        dss_netctrl_event_info big = {1, &c, {sys_malloc(4096), 4096}};
        EXPECT_EQ(dss_netctrl_notify(6, &big), DSS_NETCTRL_NO_MEMORY);
        EXPECT_TRUE(g_calls.empty());
        ASSERT_NE(big.payload.buffer, nullptr);
        sys_free(big.payload.buffer);

        // A region without pool: -6.
        const net_shm_region bare = {0x1234, nullptr, NET_SHM_APP_DSS, 0};
        net_utils_testing_set_region(&bare);
        // The payload buffer of info is null by now, which does not matter: the pool is checked
        // before the payload is looked at.
        EXPECT_EQ(dss_netctrl_notify(1, &info), DSS_NETCTRL_NO_POOL);
        // Takes the region away, so that later deliveries to this handle use the kernel route
        // again.
        net_utils_testing_set_region(nullptr);
        tx_byte_pool_delete(&pool);
    });
}

}  // namespace
