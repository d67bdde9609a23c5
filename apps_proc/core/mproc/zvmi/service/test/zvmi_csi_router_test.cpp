// The service side over the IPC router: a service of this processor, a
// client on the modem (the real far side with its own codec) and the
// router's flow control between them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zvmi_csi.h"
#include "zvmi_csi_tables.h"
#include "zvmi_test_chip.h"
#include "zvmi_xport_ipc.h"
#include "zvrt_test_util.h"

namespace {

using namespace csi_test;
using Message = modem_svc::Client::Message;

// Runs a real service task against a modem client across the router and checks addressing,
// answers, header errors, flow control and disconnection. run starts the service's thread, waits
// for its handle, runs the test body and then stops the thread. The body and the thread share one
// Served, which the callbacks receive as the service cookie. Messages travel on other threads, so
// the bodies poll for a result before they check it.
constexpr uint32_t kSignalBit = 0x1;
constexpr uint8_t kInstance = 3;

// A service on its own thread, as a component's service task runs it.
struct Served {
    zvrt_signal signal;
    zvmi_csi_os_params os{&signal, kSignalBit};
    zvmi_csi_service_handle handle = 0;
    uint32_t max_inds = 0;
    bool stop = false;
    std::vector<zvmi_csi_client_handle> clients;
    int disconnects = 0;
    int resumes = 0;

    static zvmi_csi_cb_error connect(zvmi_csi_client_handle c, void *self, void **cookie) {
        static_cast<Served *>(self)->clients.push_back(c);
        *cookie = self;
        return ZVMI_CSI_CB_NO_ERR;
    }
    static void disconnect(void *, void *self) { ++static_cast<Served *>(self)->disconnects; }
    static zvmi_csi_cb_error request(void *, zvmi_csi_req_handle req, uint32_t msg, void *c_struct, uint32_t,
                                     void *) {
        if (msg != kEcho) return ZVMI_CSI_CB_UNSUPPORTED_ERR;
        echo_resp resp{};
        // Doubling makes the answer differ from the request: 21 comes back as 42.
        resp.value = static_cast<echo_req *>(c_struct)->value * 2;
        zvmi_csi_send_resp(req, msg, &resp, sizeof resp);
        return ZVMI_CSI_CB_NO_ERR;
    }
    static void resume(zvmi_csi_client_handle, void *, void *self) { ++static_cast<Served *>(self)->resumes; }

    // Registers from the thread that will serve, passing its own signal as the OS parameters, then
    // handles events after each wake. The stop flag is looked at only between waits, so whoever
    // sets it must also raise the signal.
    static void thread(void *arg) {
        auto *self = static_cast<Served *>(arg);
        zvmi_csi_options o{};
        o.mask = ZVMI_CSI_OPT_INSTANCE_ID | ZVMI_CSI_OPT_RESUME_IND;
        o.instance_id = kInstance;
        o.resume_ind = resume;
        // Zero leaves the mask bit off, and registration then uses its default limit.
        if (self->max_inds != 0) {
            o.mask |= ZVMI_CSI_OPT_MAX_OUTSTANDING_INDS;
            o.max_outstanding_inds = self->max_inds;
        }
        EXPECT_EQ(zvmi_csi_register_with_options(&service_object, connect, disconnect, request, self, &self->os, &o,
                                                 &self->handle),
                  ZVMI_CSI_NO_ERR);
        while (!self->stop) {
            zvrt_signal_wait(&self->signal, kSignalBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
            zvmi_csi_handle_event(self->handle, &self->os);
        }
    }
};

// Must equal the version word that registration builds: interface version 1 with instance 3 above
// it, 0x301.
constexpr modem_router::Name kName = {kServiceId, 1u | uint32_t(kInstance) << 8};

void run(Served &served, const std::function<void(zvmi_test::Env &)> &body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        zvrt_signal_init_default(&served.signal);
        ASSERT_NE(zvrt_test::spawn("csi_service", 20, Served::thread, &served), nullptr);
        // The handle is written in the last step of registration, so a non-zero value means a
        // transport has already taken the server.
        ASSERT_TRUE(zvmi_test::wait_for([&] { return served.handle != 0; }));
        body(env);
        // The flag goes before the signal, or the thread could wake, see no stop and wait again.
        // The sleep lets it leave its loop before the test's Served, a local variable, is
        // destroyed.
        served.stop = true;
        zvrt_signal_set(&served.signal, kSignalBit);
        zvmi_test::sleep_ms(10);
    });
}

// Polls in virtual time: the client's messages come on the image's threads.
std::optional<Message> response(modem_svc::Client &c, uint16_t txn) {
    std::optional<Message> m;
    zvmi_test::wait_for([&] {
        // Each poll asks without waiting, and an answer once found is kept rather than replaced by
        // a later empty poll.
        if (!m) m = c.wait_response(txn, 0);
        return m.has_value();
    });
    return m;
}

TEST(ZvmiCsiRouterTest, AModemClientReachesTheServiceByItsNameAndGetsItsAnswer) {
    Served served;
    run(served, [&](zvmi_test::Env &env) {
        modem_svc::Client client(env.chip.far, kName);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return client.server_known(); }));
        const uint16_t txn = client.send(kEcho, modem_svc::Tlvs().u32(1, 21));
        ASSERT_NE(txn, 0);
        std::optional<Message> m = response(client, txn);
        ASSERT_TRUE(m.has_value());
        // Preset to 9 so that the zeros checked below must come from the message.
        uint16_t result = 9, error = 9;
        ASSERT_TRUE(m->result(&result, &error));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, 0);
        uint32_t value = 0;
        EXPECT_TRUE(modem_svc::get_u32(m->tlv(1), &value));
        EXPECT_EQ(value, 42u);
        EXPECT_EQ(served.clients.size(), 1u);
    });
}

TEST(ZvmiCsiRouterTest, ADisagreeingLengthIsAnsweredWithError2AndAControlByteNot0WithError1) {
    Served served;
    run(served, [&](zvmi_test::Env &env) {
        modem_svc::Client client(env.chip.far, kName);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return client.server_known(); }));
        // The payload is 7 bytes: type, two length bytes and a 4-byte value. Byte 5 is the low
        // byte of the header's length, which then claims 20. The second message keeps its length
        // right and has only its control byte wrong.
        std::vector<uint8_t> bad_length = wire(0, 11, kEcho, tlv_u32(1, 1));
        bad_length[5] = 20;
        std::vector<uint8_t> not_request = wire(4, 12, kEcho, tlv_u32(1, 1));
        ASSERT_TRUE(client.send_raw(bad_length));
        ASSERT_TRUE(client.send_raw(not_request));
        for (const auto &[txn, error] : {std::pair<uint16_t, uint16_t>{11, 2}, {12, 1}}) {
            std::optional<Message> m = response(client, txn);
            ASSERT_TRUE(m.has_value()) << txn;
            uint16_t result = 0, e = 0;
            ASSERT_TRUE(m->result(&result, &e));
            EXPECT_EQ(result, 1);
            EXPECT_EQ(e, error);
            EXPECT_EQ(m->header.msg, kEcho);
            // The failure carries a result entry alone: 3 bytes of type and length plus two 16-bit
            // values.
            EXPECT_EQ(m->header.length, 7);
        }
    });
}

TEST(ZvmiCsiRouterTest, AClientThatDoesNotReadGets2OnTheFourthQueuedIndicationAndIsResumedWhenItDrains) {
    Served served;
    served.max_inds = 3;
    run(served, [&](zvmi_test::Env &env) {
        modem_svc::Client client(env.chip.far, kName, false);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return client.server_known(); }));
        // This exchange creates the connection that the indications need, and its response uses up
        // one of the ten unconfirmed messages.
        ASSERT_TRUE(response(client, client.send(kEcho, modem_svc::Tlvs().u32(1, 1))).has_value());
        ASSERT_EQ(served.clients.size(), 1u);
        // The router lets 10 through unconfirmed (one was the response):
        // 9 indications go, 3 wait in the client's queue, the next is
        // refused.
        const notice n{5};
        std::vector<zvmi_csi_error> results;
        for (int i = 0; i < 13; ++i) results.push_back(zvmi_csi_send_ind(served.clients[0], kNotice, &n, sizeof n));
        // 9 sent plus 3 queued make 12 successes, so the thirteenth call is the one refused.
        std::vector<zvmi_csi_error> want(12, ZVMI_CSI_NO_ERR);
        want.push_back(ZVMI_CSI_XPORT_FLOW_CONTROLLED);
        EXPECT_EQ(results, want);
        EXPECT_EQ(served.resumes, 0);
        zvmi_test::sleep_ms(20);
        // Only the 9 that passed the router have arrived; the 3 queued ones follow after the
        // resume, which also brings the service its single resume callback.
        EXPECT_EQ(client.take().size(), 9u);
        client.resume();
        ASSERT_TRUE(zvmi_test::wait_for([&] { return served.resumes == 1; }));
        EXPECT_EQ(client.take().size(), 3u);
    });
}

TEST(ZvmiCsiRouterTest, AModemClientThatGoesAwayIsDisconnected) {
    Served served;
    run(served, [&](zvmi_test::Env &env) {
        {
            // The inner scope destroys the client, and that is the departure the service has to
            // notice. Its handle is then dead for indications.
            modem_svc::Client client(env.chip.far, kName);
            ASSERT_TRUE(zvmi_test::wait_for([&] { return client.server_known(); }));
            ASSERT_TRUE(response(client, client.send(kEcho, modem_svc::Tlvs().u32(1, 1))).has_value());
        }
        ASSERT_TRUE(zvmi_test::wait_for([&] { return served.disconnects == 1; }));
        const notice n{5};
        EXPECT_EQ(zvmi_csi_send_ind(served.clients[0], kNotice, &n, sizeof n), ZVMI_CSI_INVALID_HANDLE);
    });
}

}  // namespace
