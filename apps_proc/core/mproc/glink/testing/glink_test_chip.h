// Test support for G-Link and the components on it: a fresh chip with
// shared memory, G-Link and the shared-memory transport up, and the modem's
// G-Link side (the real far side) in this process.
//
// The modem takes the image's rings the instant they are raised (it runs on
// its own core): the IPC register calls the far sides on the writing
// thread, so nothing the image sent is still in flight when a test looks,
// and virtual time never jumps past a modem that has work to do. The modem
// raises the image's interrupt 60 on the interrupt controller.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glink.h"
#include "glink_far.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "ulog_testing.h"
#include "xport_smem.h"
#include "zvrt.h"

extern "C" {
// Forgets G-Link's state and devices (the next test starts a fresh chip).
void glink_testing_reset(void);
}

namespace glink_test {

constexpr uint64_t kCountsPerMs = 19200;
constexpr uint32_t kTickMs = 10;

// Sleeps whole kernel ticks (10 ms), at least one.
inline void sleep_ms(uint32_t ms) {
    const uint32_t ticks = ms < kTickMs ? 1 : (ms + kTickMs - 1) / kTickMs;
    zvrt_sleep(uint64_t(ticks) * kTickMs * kCountsPerMs);
}

using NoModem = smem_test::NoModem;
using EagerModem = smem_test::EagerModem<modem_glink::GlinkFar>;

struct Options {
    modem_glink::Options far;
    bool wait_for_link = true;   // the body starts with the link up on both sides
};

struct Env {
    smem_test::Chip &chip;
    modem_glink::GlinkFar &far;
    const EagerModem *lines = nullptr;   // the interrupts to the modem
};

// True once the link to the modem is up on this side.
inline bool image_link_up() {
    bool up = false;
    glink_link_id id = {GLINK_LINK_ID_VERSION, "SMEM", "mpss",
                        [](const glink_link_info *info, void *priv) {
                            if (info->link_state == GLINK_LINK_UP) *static_cast<bool *>(priv) = true;
                        },
                        nullptr};
    if (glink_register_link_state_cb(&id, &up) != GLINK_OK) return false;
    glink_deregister_link_state_cb(id.handle);
    return up;
}

inline void run(const Options &opts, const std::function<void(Env &)> &body) {
    smem_test::Options so;
    so.teardown = glink_testing_reset;
    smem_test::run(so, [&](smem_test::Chip &chip) {
        smem_init();
        ulog_testing_forget_all();
        glink_init();
        modem_glink::GlinkFar far(*chip.modem, smem_test::raise_to_image, nullptr, opts.far);
        EagerModem lines(chip.modem, &far);
        xport_smem_init();
        if (opts.wait_for_link) {
            for (int i = 0; i < 10 && !(far.link_up() && image_link_up()); ++i) sleep_ms(kTickMs);
            ASSERT_TRUE(far.link_up());
            ASSERT_TRUE(image_link_up());
        }
        Env env{chip, far, &lines};
        body(env);
    });
}

inline void run(const std::function<void(Env &)> &body) { run(Options(), body); }

// A client channel that records what G-Link tells it.
struct Client {
    std::vector<uint32_t> states;
    std::vector<std::string> received;         // packets as they arrived
    std::vector<const void *> received_ptrs;
    std::vector<const void *> tx_done;         // pkt_priv of packets the modem consumed
    std::vector<const void *> tx_aborted;
    std::vector<const void *> rx_aborted;
    std::vector<std::pair<uint32_t, uint32_t>> sigs;
    std::vector<size_t> intent_requests;
    bool grant = false;                        // answer to intent requests
    size_t queue_on_grant = 0;                 // queue an intent of this size when granting
    glink_handle handle = nullptr;

    glink_open_config config(const char *name) {
        glink_open_config c = {};
        c.transport = "SMEM";
        c.remote_ss = "mpss";
        c.name = name;
        c.priv = this;
        c.notify_rx = [](glink_handle, const void *priv, const void *, const void *data, size_t size, size_t) {
            auto *self = static_cast<Client *>(const_cast<void *>(priv));
            self->received.emplace_back(static_cast<const char *>(data), size);
            self->received_ptrs.push_back(data);
        };
        c.notify_tx_done = [](glink_handle, const void *priv, const void *pkt_priv, const void *, size_t) {
            static_cast<Client *>(const_cast<void *>(priv))->tx_done.push_back(pkt_priv);
        };
        c.notify_state = [](glink_handle, const void *priv, uint32_t event) {
            static_cast<Client *>(const_cast<void *>(priv))->states.push_back(event);
        };
        c.notify_rx_intent_req = [](glink_handle h, const void *priv, size_t size) -> int {
            auto *self = static_cast<Client *>(const_cast<void *>(priv));
            self->intent_requests.push_back(size);
            if (self->grant && self->queue_on_grant != 0) {
                EXPECT_EQ(glink_queue_rx_intent(h, nullptr, self->queue_on_grant), GLINK_OK);
            }
            return self->grant ? 1 : 0;
        };
        c.notify_rx_sigs = [](glink_handle, const void *priv, uint32_t old_sigs, uint32_t new_sigs) {
            static_cast<Client *>(const_cast<void *>(priv))->sigs.emplace_back(old_sigs, new_sigs);
        };
        c.notify_rx_abort = [](glink_handle, const void *priv, const void *pkt_priv) {
            static_cast<Client *>(const_cast<void *>(priv))->rx_aborted.push_back(pkt_priv);
        };
        c.notify_tx_abort = [](glink_handle, const void *priv, const void *pkt_priv) {
            static_cast<Client *>(const_cast<void *>(priv))->tx_aborted.push_back(pkt_priv);
        };
        return c;
    }

    glink_err open(const char *name, uint32_t timeout_ms = 0) {
        glink_open_config c = config(name);
        c.rx_intent_req_timeout_ms = timeout_ms;
        return glink_open(&c, &handle);
    }

    bool connected() const {
        return !states.empty() && states.back() == GLINK_CH_CONNECTED;
    }
};

// Waits (virtual time, a tick at a time) until pred holds, at most bound_ms.
inline bool wait_for(const std::function<bool()> &pred, uint32_t bound_ms = 100) {
    for (uint32_t waited = 0; waited < bound_ms && !pred(); waited += kTickMs) sleep_ms(kTickMs);
    return pred();
}

}  // namespace glink_test
