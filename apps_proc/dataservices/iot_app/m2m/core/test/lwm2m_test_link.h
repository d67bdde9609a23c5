// The engine's tests on the simulated link: the device's address on it,
// a CoAP session to the scripted server's address, and the LwM2M request
// task started and stopped.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "coap_session.h"
#include "coap_testing.h"
#include "ipstack_testing.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_pktq.h"
#include "lwm2m_test_coap.h"
#include "m2m_core_pending_testing.h"
#include "net_peer.h"
#include "netif.h"
#include "zvapi_coap.h"

namespace lwm2m_test {

inline const uint32_t kMe = net_peer::ip4(10, 1, 2, 7), kPeer = net_peer::ip4(10, 1, 2, 9);
constexpr uint16_t kServerPort = 5683, kLocalPort = 56830;

// The device's address on "rmnet_data0".
inline void configure_link_address() {
    ASSERT_EQ(ipstack_test::config_ip4("rmnet_data0", kMe, net_peer::ip4(10, 1, 2, 1)), 0);
}

// A session from local_port to the scripted server (4 resends, 2 s first wait) whose
// requests and events go to the engine with the context; 0 on failure.
inline zvapi_Coap_Session_Hdl_t open_session(void *context, uint16_t local_port = kLocalPort) {
    zvapi_Coap_Session_Info_t si{};
    si.max_retransmissions = 4;
    si.ack_timeout_s = 2;
    si.ack_random_factor = 1.5;
    si.max_latency_s = 100;
    si.request_cb = lwm2m_handle_request_cb;
    si.user_data = context;
    zvapi_Coap_Session_Hdl_t h = 0;
    if (zvapi_Coap_Create_Session(&h, &si) != 0) return 0;
    zvapi_Coap_Register_Event(h, lwm2m_handle_event_cb);
    coap_connection_config cfg{};
    cfg.sec_mode = COAP_SEC_NONE;
    cfg.family = COAP_FAMILY_IPV4;
    cfg.local_host = "0.0.0.0";
    cfg.local_port = local_port;
    cfg.peer_host = "10.1.2.9";
    cfg.peer_port = kServerPort;
    if (zvapi_Coap_Create_Connection(h, &cfg) != 0) {
        zvapi_Coap_Destroy_Session(h);
        return 0;
    }
    return h;
}

// The client's and the engine's stand-ins back at their start, then
// body(link) on the simulated link with the device's address and the CoAP
// task running; afterwards every network buffer must be back.
template <typename F>
void on_link(F body) {
    lwm2m_client_pending_test::reset();
    m2m_core_pending_test::reset_engine();
    ipstack_test::run([&] {
        configure_link_address();
        ipstack_test::Link link("rmnet_data0");
        coap_test::start_task();
        body(link);
        coap_test::stop_task(ipstack_test::wait_ms);
        EXPECT_EQ(ipstack_test::buffers_out(), 0u);
    });
}

// A datagram from the scripted server to the device, once the stack and
// the engine's tasks have had it.
inline void from_server(ipstack_test::Link &link, const Bytes &coap, uint16_t to_port = kLocalPort) {
    ASSERT_TRUE(link.inject(
        net_peer::udp4_datagram(kPeer, kMe, net_peer::Udp{kServerPort, to_port}, coap), 0x0800));
    ipstack_test::settle();
    ipstack_test::wait_ms(600);
}

// The CoAP messages the device sent on the link from *taken on.
inline std::vector<Reply> sent_from(ipstack_test::Link &link, size_t *taken) {
    std::vector<Reply> out;
    for (; *taken < link.sent.size(); ++*taken) {
        Bytes body;
        net_peer::Udp u;
        if (!net_peer::parse_ip4_udp(link.sent[*taken].bytes, &u, &body)) continue;
        Reply r;
        EXPECT_TRUE(read_reply(body, &r));
        out.push_back(r);
    }
    return out;
}

// "lwm2m_cmdq_task" on a thread of its own, and its end.
class RequestTask {
public:
    void start() {
        lwm2m_pkt_task_init();
        ended() = false;
        zvrt_thread task = nullptr;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "lwm2m_cmdq_task");
        zvrt_thread_attr_set_priority(&attr, 51);
        zvrt_thread_attr_set_stack_size(&attr, 16384);
        ASSERT_EQ(zvrt_thread_create(
                      &task, &attr,
                      [](void *) {
                          lwm2m_cmdq_task_loop();
                          ended() = true;
                      },
                      nullptr),
                  0);
    }
    void stop() {
        lwm2m_cmdq_task_stop();
        for (int i = 0; i < 100 && !ended(); ++i) ipstack_test::wait_ms(100);
        EXPECT_TRUE(ended());
    }

private:
    static std::atomic<bool> &ended() {
        static std::atomic<bool> e{false};
        return e;
    }
};

}  // namespace lwm2m_test
