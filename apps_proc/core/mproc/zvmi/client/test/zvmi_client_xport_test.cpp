// The client transport over the router: flow control seen from the
// client, with a transport that records what the router's one answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"
#include "zvmi_test_tables.h"
#include "zvmi_xport_ipc.h"

namespace {

// Shared by the whole file, since spy_send is a plain function and gets only the real transport's
// handle. A test has to clear it before it counts.
std::vector<int32_t> g_sends;

// The router transport with every send's result recorded.
void *spy_open(void *data, zvmi_cci_client *client, uint32_t service, uint32_t version, void *addr, uint32_t max) {
    return zvmi_cci_xport_ipc.open(data, client, service, version, addr, max);
}
// Records refusals as well as successes, in the order the client tried them, and passes the result
// on unchanged so that the client behaves as with the real transport.
int32_t spy_send(void *handle, const void *addr, const uint8_t *msg, uint32_t len) {
    const int32_t rc = zvmi_cci_xport_ipc.send(handle, addr, msg, len);
    g_sends.push_back(rc);
    return rc;
}
void spy_close(void *handle) { zvmi_cci_xport_ipc.close(handle); }
uint32_t spy_lookup(void *data, uint8_t id, uint32_t service, uint32_t version, uint32_t *count,
                    zvmi_service_info *info) {
    return zvmi_cci_xport_ipc.lookup(data, id, service, version, count, info);
}
uint32_t spy_addr_len() { return zvmi_cci_xport_ipc.addr_len(); }
// The initialisers are matched by position, so their order must follow the fields of
// zvmi_cci_xport_ops.
const zvmi_cci_xport_ops kSpy = {spy_open, spy_send, spy_close, spy_lookup, spy_addr_len};

// Twelve echoes are sent while the service withholds its confirmation. Ten go out, the eleventh is
// refused as busy, and the client must keep the last two until the resume.
TEST(ZvmiXportIpc, AClientSendingFasterThanTheServiceConfirmsGets21AfterTenAndGoesOnAfterTheResume) {
    zvmi_test::Options o;
    o.xport = &kSpy;
    zvmi_test::run(o, [](zvmi_test::Env &env) {
        g_sends.clear();
        modem_svc::Service &svc = env.services.test().service();
        svc.set_auto_resume(false);
        zvmi_client_type h = 0;
        ASSERT_EQ(zvmi_client_init_instance(&zvmi_tables::test_service, 0, nullptr, nullptr, nullptr, 0, &h), 0);
        struct Count {
            int answered = 0;
            static void cb(zvmi_client_type, uint32_t, void *, uint32_t, void *data, zvmi_client_error rc) {
                EXPECT_EQ(rc, 0);
                ++static_cast<Count *>(data)->answered;
            }
        } count;
        zvmi_tables::echo_req req{};
        // Sized once for all twelve requests: the client writes to these elements later, so the
        // vector must not grow and move them.
        std::vector<zvmi_tables::echo_resp> resp(12);
        for (auto &r : resp)
            ASSERT_EQ(zvmi_client_send_msg_async(h, ZVMI_TEST_ECHO_REQ, &req, sizeof req, &r, sizeof r, Count::cb,
                                                 &count, nullptr),
                      0);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return count.answered == 10; }));
        zvmi_test::sleep_ms(50);
        EXPECT_EQ(count.answered, 10);
        std::vector<int32_t> want(10, 0);
        want.push_back(ZVMI_XPORT_BUSY_ERR);
        // Eleven results, not twelve: after the refusal the last request was queued without trying
        // the transport.
        EXPECT_EQ(g_sends, want);
        // The service confirms: the two queued requests go out.
        ASSERT_EQ(svc.clients().size(), 1u);
        svc.resume(svc.clients()[0]);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return count.answered == 12; }));
        // The refused request is sent again and the twelfth for the first time, which adds two
        // successes.
        want.push_back(0);
        want.push_back(0);
        EXPECT_EQ(g_sends, want);
        zvmi_client_release(h);
    });
}

TEST(ZvmiXportIpc, TheLookupGivesVersionAndInstanceFromTheRouterInstance) {
    zvmi_test::run([](zvmi_test::Env &env) {
        modem_svc::ServiceDef def = env.services.test().service().def();
        def.instance = 5;
        modem_svc::Service five(env.chip.far, def);
        EXPECT_EQ(five.router_name().instance, ZVMI_XPORT_IPC_INSTANCE(1, 5));
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(five.router_name()); }));
        zvmi_service_info info[3];
        // Room for three entries on entry; the call sets it to the two it filled in.
        uint32_t count = 3;
        EXPECT_EQ(zvmi_cci_xport_ipc.lookup(nullptr, 7, ZVMI_TEST_SERVICE_ID, 1, &count, info), 2u);
        ASSERT_EQ(count, 2u);
        // The id passed to lookup comes back in each entry, here 7.
        EXPECT_EQ(info[1].xport, 7);
        EXPECT_EQ(info[1].version, 1);
        EXPECT_EQ(info[1].instance, 5);
        ipc_router_address addr;
        // The address is kept as plain bytes, so it is copied out instead of being read through a
        // cast pointer.
        std::memcpy(&addr, info[1].addr, sizeof addr);
        EXPECT_EQ(addr.node, 0u);
        EXPECT_EQ(addr.port, five.port());
        // No version 2 is published, and the count and list may be null when only the number
        // matters.
        EXPECT_EQ(zvmi_cci_xport_ipc.lookup(nullptr, 7, ZVMI_TEST_SERVICE_ID, 2, nullptr, nullptr), 0u);
    });
}

}  // namespace
