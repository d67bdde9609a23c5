// apps.ctl "cmux": the multiplexer's state and counters, and "cmux start
// [N1]", which switches bridge 0's host port into 27.010 multiplexing with
// the defaults (N1 as given) as an accepted "AT+CMUX=0" does after its OK.
// Until the AT-forwarding daemon brings "+CMUX" to the bridge, this is the
// way in for tests and for trying a 27.010 host by hand.
#include "ctl_cmux.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ctl_kernel.h"
#include "zvti_bridge.h"

namespace {

constexpr int kKernelBoundMs = 5000;
constexpr int kSwitchBoundMs = 3000;

std::string state_text() {
    zvti_bridge_mux_info i{};
    zvti_bridge_get_mux_info(&i);
    ds_mux_stats s{};
    ds_mux_get_stats(&s);
    char line[320];
    snprintf(line, sizeof line,
             "cmux: %s, state %d, last start %s; frames in %u out %u, malformed %u, dropped %u, not sent %u, "
             "MSC resent %u; from DS while multiplexed %u packets %u bytes\n",
             i.mux_mode ? "on" : "off", int(ds_mux_get_state()),
             i.last_cmux_result == 0 ? "accepted" : i.last_cmux_result < 0 ? "refused" : "none", s.frames_rx,
             s.frames_tx, s.frame_errors, s.frames_dropped, s.tx_failed, s.msc_retransmissions,
             i.ds_dropped_packets, i.ds_dropped_bytes);
    return line;
}

bool mux_on() {
    auto on = std::make_shared<uint8_t>(0);
    ctl_run_in_kernel([on] {
        zvti_bridge_mux_info i{};
        zvti_bridge_get_mux_info(&i);
        *on = i.mux_mode;
    }, kKernelBoundMs);
    return *on != 0;
}

// "cmux" or "cmux start [N1]".
bool cmux(const std::string &args, std::string &out) {
    if (args.empty()) return ctl_report_in_kernel(state_text, kKernelBoundMs, out);
    char word[16] = {}, extra[2] = {};
    unsigned n1 = 0;
    const int got = sscanf(args.c_str(), "%15s %u %1s", word, &n1, extra);
    if (std::string(word) != "start" || got > 2 || (got == 2 && (n1 < 1 || n1 > 32768))) {
        out += "usage: cmux [start [N1]]\n";
        return false;
    }
    zvti_bridge_cmux_params p{};
    if (got == 2) {
        p.mask = DS_MUX_PARAM_N1;
        p.frame_size_N1 = uint16_t(n1);
    }
    if (!ctl_run_in_kernel([p] { zvti_bridge_cmux_start(&p); }, kKernelBoundMs)) {
        out += "the firmware did not answer\n";
        return false;
    }
    for (int waited = 0; waited < kSwitchBoundMs; waited += 20) {
        if (mux_on()) {
            out += "cmux: on\n";
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string state;
    ctl_report_in_kernel(state_text, kKernelBoundMs, state);
    out += "not multiplexed; " + state;
    return false;
}

}  // namespace

void add_cmux_commands(SimControlSocket &ctl) {
    ctl.add("cmux", "[start [N1]]: the 27.010 multiplexer on bridge 0's host port; start switches the port "
                    "into multiplexing as an accepted AT+CMUX=0 does",
            cmux);
}
