// The multiplexer's test chip: shared memory laid out by the modem's side
// in this process, SMSM, the timer services, the BAM driver and the link
// model of the data path's pipes up, the modem's side of the multiplexer
// (sim_modem_dmux_far) at the rings' other end, and the multiplexer started
// from its start-up init. Virtual time: the far side holds the clock while
// it works.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "bam.h"
#include "bam_dmux.h"
#include "dmux_far.h"
#include "rcinit_testing.h"
#include "sim_dmux_link.h"
#include "sim_kernel.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "smsm.h"
#include "smsm_testing.h"
#include "timer.h"
#include "timer_test_util.h"
#include "ulog_text.h"

namespace bam_dmux_test {

// Forgets the multiplexer's state (after a test's body).
void reset();

// The core's power view, for tests.
struct Power {
    uint32_t local, remote;   // local 0 unvoted .. 3 voted; remote 0 off, 1 on
    bool bam_enabled;
    uint32_t tx_free, rx_submitted;
    bool pc_allowed;
};
Power power();

using smem_test::wait_ms;
using smem_test::wait_until;

struct Options {
    // Runs before the far side starts and the multiplexer initialises.
    std::function<void(modem_dmux::DmuxFar &)> before;
    bool start_mux = true;
};

inline void run(const Options &o, const std::function<void(modem_dmux::DmuxFar &, smem_test::Chip &)> &body) {
    smem_test::Options opts;
    opts.teardown = smsm_test::reset;
    smem_test::run(opts, [&](smem_test::Chip &chip) {
        uint32_t old = 0;
        tx_thread_priority_change(tx_thread_identify(), 200, &old);
        ulog_text::forget_all();
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        rcinit_test::start_in_kernel(table);
        smsm_test::reset();
        smem_init();
        smsm_init();
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        SimDmuxLink *link = sim_chip_dmux_link();
        ASSERT_NE(link, nullptr);
        modem_dmux::DmuxFar::Hooks hooks;
        hooks.ring_image = [link] { link->on_line(); };
        hooks.hold = [] { sim_clock_hold(); };
        hooks.release = [] { sim_clock_release(); };
        {
            modem_dmux::DmuxFar far(*chip.modem, link->window(), hooks);
            // The image's lines reach the modem at once, so that virtual
            // time cannot pass the modem's answer.
            smem_test::EagerModem<modem_dmux::DmuxFar> eager(chip.modem, &far);
            link->set_notify(
                [](void *ctx) {
                    sim_clock_hold();
                    static_cast<modem_dmux::DmuxFar *>(ctx)->wake(true);
                },
                &far);
            chip.modem->set_watchers(
                [](void *ctx, uint32_t o, uint32_t n) { static_cast<modem_dmux::DmuxFar *>(ctx)->on_apps_smsm(o, n); },
                nullptr, &far);
            if (o.before) o.before(far);
            far.start();
            if (o.start_mux) bam_dmux();
            body(far, chip);
            link->set_notify(nullptr, nullptr);
            chip.modem->set_watchers(nullptr, nullptr, nullptr);
            far.stop();
        }
        reset();
        bam_drv_deinit();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        tx_thread_priority_change(tx_thread_identify(), old, &old);
    });
}

inline void run(const std::function<void(modem_dmux::DmuxFar &, smem_test::Chip &)> &body) { run(Options(), body); }

}  // namespace bam_dmux_test
