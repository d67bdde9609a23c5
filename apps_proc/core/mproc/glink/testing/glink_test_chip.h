// Test support for G-Link and the components on it: a fresh chip with
// G-Link up over one of its transports, the processor at the far end (the
// real far side) in this process, and the transport started. The transport
// is the fixture's parameter:
//
//   SharedMemory    shared memory to the modem (glink_test::run); the modem
//                   raises the image's interrupt 60;
//   PowerProcessor  the power processor's message RAM (rpm_test::run); the
//                   power processor raises the image's interrupt 200.
//
// The far side takes the image's rings the instant they are raised (it runs
// on its own core): the IPC register calls it on the writing thread, so
// nothing the image sent is still in flight when a test looks, and virtual
// time never jumps past a far side that has work to do.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glink.h"
#include "glink_far.h"
#include "hw_io.h"
#include "powerproc_far.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "ulog_testing.h"
#include "xport_rpm.h"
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

// Waits (virtual time, a tick at a time) until pred holds, at most bound_ms.
inline bool wait_for(const std::function<bool()> &pred, uint32_t bound_ms = 100) {
    for (uint32_t waited = 0; waited < bound_ms && !pred(); waited += kTickMs) sleep_ms(kTickMs);
    return pred();
}

// True once the link over transport to remote is up on this side.
inline bool image_link_up(const char *transport = "SMEM", const char *remote = "mpss") {
    bool up = false;
    glink_link_id id = {GLINK_LINK_ID_VERSION, transport, remote,
                        [](const glink_link_info *info, void *priv) {
                            if (info->link_state == GLINK_LINK_UP) *static_cast<bool *>(priv) = true;
                        },
                        nullptr};
    if (glink_register_link_state_cb(&id, &up) != GLINK_OK) return false;
    glink_deregister_link_state_cb(id.handle);
    return up;
}

using NoModem = smem_test::NoModem;
using EagerModem = smem_test::EagerModem<modem_glink::GlinkFar>;

// Lines the image signals go to the power processor at once.
class EagerPowerProc : public SimDevice {
public:
    explicit EagerPowerProc(powerproc_far::PowerProc *pp) : pp_(pp) {
        sim_hw_unmap_at(SIM_IPC_OUT_ADDR);
        EXPECT_EQ(sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, this), 0);
    }
    ~EagerPowerProc() override {
        static NoModem none;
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

inline uint8_t *power_proc_msgram() {
    return static_cast<uint8_t *>(sim_phys_to_virt(powerproc_far::kMsgRamBase));
}

// The transport over shared memory to the modem.
struct SharedMemory {
    static constexpr const char *kTransport = "SMEM";
    static constexpr const char *kRemote = "mpss";
    using Far = modem_glink::GlinkFar;
    using Lines = EagerModem;

    struct Options {
        modem_glink::Options far;
        bool wait_for_link = true;   // the body starts with the link up on both sides
    };
    struct Env {
        smem_test::Chip &chip;
        Far &far;
        const EagerModem *lines = nullptr;   // the interrupts to the modem
    };

    static void before_glink() { smem_init(); }
    static Far make_far(smem_test::Chip &chip, const Options &opts) {
        return Far(*chip.modem, smem_test::raise_to_image, nullptr, opts.far);
    }
    static void prepare(Far &, const Options &) {}
    static Lines make_lines(smem_test::Chip &chip, Far &far) { return Lines(chip.modem, &far); }
    static bool starts(const Options &) { return true; }
    static int32_t start() {
        xport_smem_init();
        return 0;
    }
    static Env env(smem_test::Chip &chip, Far &far, const Lines &lines) { return Env{chip, far, &lines}; }
};

// The transport over the message RAM to the power processor.
struct PowerProcessor {
    static constexpr const char *kTransport = "RPM";
    static constexpr const char *kRemote = "rpm";
    using Far = powerproc_far::PowerProc;
    using Lines = EagerPowerProc;

    struct Options {
        bool lay_out = true;          // the power processor writes its table first
        // Runs before the transport starts (a test's own table).
        std::function<void(uint8_t *msgram)> before_start;
        bool start = true;            // xport_rpm_init (expecting 0)
        bool wait_for_link = true;    // the body starts with the link up on both sides
    };
    struct Env {
        smem_test::Chip &chip;
        Far &far;
    };

    static void before_glink() {}
    static Far make_far(smem_test::Chip &, const Options &) {
        return Far(power_proc_msgram(), smem_test::raise_to_image, nullptr);
    }
    static void prepare(Far &far, const Options &opts) {
        if (opts.lay_out) far.lay_out();
        if (opts.before_start) opts.before_start(power_proc_msgram());
    }
    static Lines make_lines(smem_test::Chip &, Far &far) { return Lines(&far); }
    static bool starts(const Options &opts) { return opts.start; }
    static int32_t start() { return xport_rpm_init(); }
    static Env env(smem_test::Chip &chip, Far &far, const Lines &) { return Env{chip, far}; }
};

// A fresh chip with G-Link over transport T and T's far side, then body.
template <class T>
inline void run_over(const typename T::Options &opts, const std::function<void(typename T::Env &)> &body) {
    smem_test::Options so;
    so.teardown = glink_testing_reset;
    smem_test::run(so, [&](smem_test::Chip &chip) {
        T::before_glink();
        ulog_testing_forget_all();
        glink_init();
        typename T::Far far = T::make_far(chip, opts);
        T::prepare(far, opts);
        typename T::Lines lines = T::make_lines(chip, far);
        if (T::starts(opts)) {
            ASSERT_EQ(T::start(), 0);
            if (opts.wait_for_link) {
                ASSERT_TRUE(wait_for([&] { return far.link_up() && image_link_up(T::kTransport, T::kRemote); }));
            }
        }
        typename T::Env env = T::env(chip, far, lines);
        body(env);
    });
}

// Over shared memory to the modem.
using Options = SharedMemory::Options;
using Env = SharedMemory::Env;
inline void run(const Options &opts, const std::function<void(Env &)> &body) { run_over<SharedMemory>(opts, body); }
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
        c.transport = SharedMemory::kTransport;
        c.remote_ss = SharedMemory::kRemote;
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

}  // namespace glink_test

// Over the message RAM to the power processor.
namespace rpm_test {

using glink_test::EagerPowerProc;
using glink_test::sleep_ms;
using glink_test::wait_for;
using Options = glink_test::PowerProcessor::Options;
using Env = glink_test::PowerProcessor::Env;

inline uint8_t *msgram() { return glink_test::power_proc_msgram(); }

// True once the link to the power processor is up on this side.
inline bool image_link_up() {
    return glink_test::image_link_up(glink_test::PowerProcessor::kTransport, glink_test::PowerProcessor::kRemote);
}

inline void run(const Options &opts, const std::function<void(Env &)> &body) {
    glink_test::run_over<glink_test::PowerProcessor>(opts, body);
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
        c.transport = glink_test::PowerProcessor::kTransport;
        c.remote_ss = glink_test::PowerProcessor::kRemote;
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
