// apps.ctl "cmux": the multiplexer's state and counters. A host switches
// the port into multiplexing with "AT+CMUX=0".
#include "ctl_cmux.h"

#include <stdio.h>

#include <string>

#include "ctl_kernel.h"
#include "zvti_bridge.h"

namespace {

// Answers "cmux" with one line made from two snapshots, the bridge's view of the host port and the
// multiplexer's own counters. Both are read in one job on the kernel worker, with a bounded wait,
// and the command changes nothing.
constexpr int kKernelBoundMs = 5000;

std::string state_text() {
    zvti_bridge_mux_info i{};
    zvti_bridge_get_mux_info(&i);
    ds_mux_stats s{};
    ds_mux_get_stats(&s);
    char line[320];
    // The last start is told by sign: 0 prints "accepted", a negative result such as -1 "refused",
    // and a positive value "none".
    snprintf(line, sizeof line,
             "cmux: %s, state %d, last start %s; frames in %u out %u, malformed %u, dropped %u, not sent %u, "
             "MSC resent %u; from DS while multiplexed %u packets %u bytes; over N1 %u\n",
             i.mux_mode ? "on" : "off", int(ds_mux_get_state()),
             i.last_cmux_result == 0 ? "accepted" : i.last_cmux_result < 0 ? "refused" : "none", s.frames_rx,
             s.frames_tx, s.frame_errors, s.frames_dropped, s.tx_failed, s.msc_retransmissions,
             i.ds_dropped_packets, i.ds_dropped_bytes, s.frames_oversize);
    return line;
}

// "cmux": a report, no arguments.
bool cmux(const std::string &args, std::string &out) {
    // Arguments are refused before any job is queued.
    if (!args.empty()) {
        out += "usage: cmux\n";
        return false;
    }
    return ctl_report_in_kernel(state_text, kKernelBoundMs, out);
}

}  // namespace

void add_cmux_commands(SimControlSocket &ctl) {
    ctl.add("cmux", ": the 27.010 multiplexer on bridge 0's host port, its state and counters", cmux);
}
