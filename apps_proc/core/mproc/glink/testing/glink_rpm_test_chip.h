// Test support for the transport to the power processor and the components
// on it: a fresh chip with G-Link up, the power processor's side (the real
// far side) in this process over the chip's message RAM, and the transport
// started.
//
// The power processor takes the image's rings the instant they are raised
// (it runs on its own core): the IPC register calls it on the writing
// thread, so nothing the image sent is still in flight when a test looks.
// It raises the image's interrupt 200 on the interrupt controller.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glink.h"
#include "glink_test_chip.h"
#include "hw_io.h"
#include "powerproc_far.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "smem_test_chip.h"
#include "ulog_testing.h"
#include "xport_rpm.h"

namespace rpm_test {

using glink_test::sleep_ms;
using glink_test::wait_for;

inline uint8_t *msgram() { return static_cast<uint8_t *>(sim_phys_to_virt(powerproc_far::kMsgRamBase)); }

// Lines the image signals go to the power processor at once.
class EagerPowerProc : public SimDevice {
public:
    explicit EagerPowerProc(powerproc_far::PowerProc *pp) : pp_(pp) {
        sim_hw_unmap_at(SIM_IPC_OUT_ADDR);
        EXPECT_EQ(sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, this), 0);
    }
    ~EagerPowerProc() override {
        static glink_test::NoModem none;
        sim_hw_unmap_device(this);
        sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, &none);
    }
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t, uint32_t value) override {
        for (uint32_t w = value; w != 0; w &= w - 1) pp_->on_line(uint32_t(__builtin_ctz(w)));
    }

private:
    powerproc_far::PowerProc *pp_;
};

struct Options {
    bool lay_out = true;          // the power processor writes its table first
    // Runs before the transport starts (a test's own table).
    std::function<void(uint8_t *msgram)> before_start;
    bool start = true;            // xport_rpm_init (expecting 0)
    bool wait_for_link = true;    // the body starts with the link up on both sides
};

struct Env {
    smem_test::Chip &chip;
    powerproc_far::PowerProc &far;
};

// True once the link to the power processor is up on this side.
inline bool image_link_up() {
    bool up = false;
    glink_link_id id = {GLINK_LINK_ID_VERSION, "RPM", "rpm",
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
        ulog_testing_forget_all();
        glink_init();
        powerproc_far::PowerProc far(msgram(), smem_test::raise_to_image, nullptr);
        if (opts.lay_out) far.lay_out();
        if (opts.before_start) opts.before_start(msgram());
        EagerPowerProc lines(&far);
        if (opts.start) {
            ASSERT_EQ(xport_rpm_init(), 0);
            if (opts.wait_for_link) {
                ASSERT_TRUE(wait_for([&] { return far.link_up() && image_link_up(); }));
            }
        }
        Env env{chip, far};
        body(env);
    });
}

inline void run(const std::function<void(Env &)> &body) { run(Options(), body); }

// A client of an intentless channel that records what G-Link tells it.
struct Client {
    std::vector<uint32_t> states;
    std::vector<std::string> received;
    uint32_t tx_done = 0;
    glink_handle handle = nullptr;

    glink_err open(const char *name = powerproc_far::kRequestChannel) {
        glink_open_config c = {};
        c.transport = "RPM";
        c.remote_ss = "rpm";
        c.name = name;
        c.priv = this;
        c.notify_rxv = [](glink_handle, const void *priv, const void *, void *iovec, size_t size,
                          glink_buffer_provider_fn vprovider, glink_buffer_provider_fn) {
            auto *self = static_cast<Client *>(const_cast<void *>(priv));
            std::string pkt;
            while (pkt.size() < size) {
                size_t piece = 0;
                const void *p = vprovider(iovec, pkt.size(), &piece);
                if (p == nullptr || piece == 0) break;
                pkt.append(static_cast<const char *>(p), piece);
            }
            self->received.push_back(pkt);
        };
        c.notify_tx_done = [](glink_handle, const void *priv, const void *, const void *, size_t) {
            ++static_cast<Client *>(const_cast<void *>(priv))->tx_done;
        };
        c.notify_state = [](glink_handle, const void *priv, uint32_t event) {
            static_cast<Client *>(const_cast<void *>(priv))->states.push_back(event);
        };
        return glink_open(&c, &handle);
    }

    bool connected() const { return !states.empty() && states.back() == GLINK_CH_CONNECTED; }
};

}  // namespace rpm_test
