// A client context on a fresh chip with the timer services (virtual time),
// the engine's and the client's stand-ins and the modem's helper clients
// back at their start and an empty file store; the context is the client record's while the body runs.
#pragma once

#include <gtest/gtest.h>

#include "efs_pending_testing.h"
#include "iotapp_testing.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "m2m_core_pending_testing.h"
#include "timer_test_util.h"
#include "ulog_testing.h"

namespace lwm2m_test {

// A zero-filled server record added to an id-sorted server list.
inline lwm2m_server_t *add_server_to(lwm2m_server_t **list, uint16_t id, uint8_t status = STATE_DEREGISTERED) {
    auto *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
    s->shortID = id;
    s->status = status;
    *list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(*list, s));
    return s;
}

class EngineInVirtualTime : public ::testing::Test {
protected:
    template <typename F>
    void run(F body) {
        timer_test::with_timers([&] {
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            efs_pending_reset();
            // The modem's helper clients and their log belong to the chip
            // they were opened on.
            ulog_testing_forget_all();
            iotapp_testing_reset();
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            lwm2m_client_app()->context = c_;
            body();
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
        });
    }

    int user_ = 1;
    lwm2m_context_t *c_ = nullptr;
};

}  // namespace lwm2m_test
