// A registration with the LwM2M test server (Node.js, a peer process on the
// host's loopback, reached through a relay from the simulated link): the
// engine's Register, from the step that sends it to STATE_REGISTERED, and,
// as its baseline in the same run, a bare confirmable POST of the same
// query and payload on the same session answered 2.01 by the server.
// Compare RegisterToRegistered with BareConfirmablePost; one run each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "lwm2m_objects.h"
#include "lwm2m_registration.h"
#include "lwm2m_server_relay.h"
#include "lwm2m_test_link.h"
#include "lwm2m_test_objects.h"
#include "lwm2m_test_server.h"
#include "zv_build_file.h"

namespace {

using namespace net_peer;
using namespace lwm2m_test;
using lwm2m_test_server::NodeServer;
namespace client = lwm2m_client_pending_test;

int g_user = 1;

// The engine on the simulated link, its datagrams carried to the server.
class Harness {
public:
    // body() on the link with a fresh context; false when the server did
    // not start.
    template <typename F>
    bool run(F body) {
        if (!node_.start(LWM2M_SERVER_JS)) return false;
        port_ = node_.wait_event("listening", 20000).value("port", 0);
        relay_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (port_ == 0 || relay_ < 0) return false;
        fcntl(relay_, F_SETFL, O_NONBLOCK);
        client::reset();
        m2m_core_pending_test::reset_engine();
        ipstack_test::run([&] {
            configure_link_address();
            ipstack_test::Link link("rmnet_data0");
            link_ = &link;
            coap_test::start_task();
            client::record().connect = [](lwm2m_server_t *s, lwm2m_context_t *c) -> void * {
                s->sessionH = open_session(c);
                return s->sessionH != 0 ? s : nullptr;
            };
            c_ = lwm2m_init(&g_user);
            lwm2m_client_app()->context = c_;
            lwm2m_client_app()->endpoint_names_ready = 1;
            c_->endpoint_name = lwm2m_strdup("dev1");
            for (TestObject *o : {&dev_, &srv_, &sec_})
                c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, &o->object));
            body(*this);
            c_->object_list = nullptr;
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
            coap_test::stop_task(ipstack_test::wait_ms);
        });
        close(relay_);
        return true;
    }

    // Carries the datagrams waiting either way.
    void pump() {
        relay_datagrams(*link_, &taken_, relay_, port_);
        node_.events();
        ipstack_test::settle();
        ipstack_test::wait_ms(1);
    }

    // Steps and pumps until the first server is registered (a generous
    // bound: the server is a real process).
    bool register_once() {
        for (int i = 0; i < 20000; i++) {
            uint32_t t = 300;
            lwm2m_step(c_, &t);
            if (c_->server_list != nullptr && c_->server_list->status == STATE_REGISTERED) return true;
            pump();
        }
        return false;
    }

    lwm2m_context_t *context() const { return c_; }

private:
    NodeServer node_;
    int port_ = 0;
    int relay_ = -1;
    ipstack_test::Link *link_ = nullptr;
    size_t taken_ = 0;
    lwm2m_context_t *c_ = nullptr;
    TestObject sec_{0, {{0, {{0, T("coap://10.1.2.9:5683")}, {1, B(false)}, {10, I(101)}}}}};
    TestObject srv_{1, {{0, {{0, I(101)}, {1, I(86400)}, {7, T("UQ")}}}}};
    TestObject dev_{3, {{0, {}}}};
};

void RegisterToRegistered(benchmark::State &state) {
    Harness h;
    bool registered = false;
    const bool ran = h.run([&](Harness &on) {
        for (auto _ : state) registered = on.register_once();
    });
    if (!ran || !registered) state.SkipWithError("no registration with the test server (node installed?)");
}

std::atomic<int> g_answer{0};

void on_answer(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *result, zvapi_Coap_Packet_t *response) {
    g_answer = response != nullptr ? int(response->code) : -1;
    if (result != nullptr && result->message != nullptr) zvapi_Coap_Free_Message(session, result->message);
    if (response != nullptr) zvapi_Coap_Free_Message(session, response);
}

// POST /rd with the registration's query and payload on the session;
// the answer's code (0x41 for 2.01), or -1.
int bare_post(Harness &on, lwm2m_server_t *s, const std::string &query, const std::vector<char> &payload) {
    zvapi_Coap_Packet_t *m = nullptr;
    if (zvapi_Coap_Init_Message(s->sessionH, &m, COAP_TYPE_CON, 2) != COAP_STATUS_OK || m == nullptr) return -1;
    const uint16_t format = LWM2M_CONTENT_LINK;
    zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_PATH, "rd", 2);
    zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_QUERY, query.c_str(), uint32_t(query.size()));
    zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format);
    zvapi_Coap_Set_Payload(s->sessionH, m, reinterpret_cast<const uint8_t *>(payload.data()), uint32_t(payload.size()));
    g_answer = 0;
    zvapi_Coap_Message_Params_t p{};
    p.callback = on_answer;
    if (zvapi_Coap_Send_Message(s->sessionH, m, &p) != COAP_STATUS_OK) {
        zvapi_Coap_Free_Message(s->sessionH, m);
        return -1;
    }
    for (int i = 0; i < 20000 && g_answer == 0; i++) on.pump();
    return g_answer;
}

void BareConfirmablePost(benchmark::State &state) {
    Harness h;
    int code = -1;
    const bool ran = h.run([&](Harness &on) {
        if (!on.register_once()) return;
        lwm2m_context_t *c = on.context();
        lwm2m_server_t *s = c->server_list;
        // The Register's own query (with its lifetime) and payload.
        char query[256];
        const int n = prv_getRegistrationQuery(c, s, query, sizeof query);
        std::vector<char> payload(1024);
        const int len = object_getRegisterPayload(c, s, payload.data(), payload.size());
        if (n <= 0 || len <= 0) return;
        payload.resize(size_t(len));
        const std::string q = std::string(query + 1) + "&lt=" + std::to_string(s->lifetime);
        for (auto _ : state) code = bare_post(on, s, q, payload);
    });
    if (!ran || code != 0x41) state.SkipWithError("the bare POST got no 2.01 from the test server");
}

}  // namespace

BENCHMARK(RegisterToRegistered)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareConfirmablePost)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
