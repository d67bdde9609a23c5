// The multiplexer's commands on the modem's control socket.
#include <stdio.h>
#include <string.h>

#include "dmux_far.h"
#include "sim_control.h"

namespace modem_dmux {

// Turns the text after "dmux" into calls on the DmuxFar, which is kept by reference and must live
// as long as the command can run. Without arguments it prints the power bits, the channels and the
// error counts; otherwise one chain of tests picks the call, and ok stays false for whatever
// matches nothing, which ends in the usage line.
void add_commands(SimControlSocket &ctl, DmuxFar &far) {
    ctl.add("dmux",
            "dmux: the power bits and each channel's state on both sides; dmux open|close N; dmux ack "
            "hold|release|delay MS; dmux power on|off; dmux opencmd 1|4; dmux opensize on|off",
            [&far](const std::string &args, std::string &out) {
                char word[16] = {}, arg[16] = {};
                char extra = 0;
                // The %c catches the start of a third word. So n is 2 for exactly two words, and 3
                // when more follows.
                const int n = sscanf(args.c_str(), "%15s %15s %c", word, arg, &extra);
                // An empty line gives EOF, which is negative, not 0.
                if (n <= 0) {
                    out += far.describe_power();
                    out += far.describe_channels();
                    out += "frames bad " + std::to_string(far.bad_frames()) + " dropped " +
                           std::to_string(far.dropped()) + "\n";
                    return true;
                }
                unsigned v = 0;
                const bool number = n >= 2 && sscanf(arg, "%u", &v) == 1;
                bool ok = false;
                if (n == 2 && !strcmp(word, "open") && number && v < kChannels) {
                    ok = far.open_channel(uint8_t(v));
                } else if (n == 2 && !strcmp(word, "close") && number && v < kChannels) {
                    ok = far.close_channel(uint8_t(v));
                    // Correct syntax but no open channel, so it gets its own message instead of
                    // the usage line.
                    if (!ok) {
                        out += "channel " + std::to_string(v) + " is not open on the modem's side\n";
                        return false;
                    }
                } else if (n == 2 && !strcmp(word, "ack") && !strcmp(arg, "hold")) {
                    far.hold_ack(true);
                    ok = true;
                } else if (n == 2 && !strcmp(word, "ack") && !strcmp(arg, "release")) {
                    far.release_ack();
                    ok = true;
                } else if (n == 3 && !strcmp(word, "ack") && !strcmp(arg, "delay")) {
                    unsigned ms = 0;
                    char more = 0;
                    // Reads the line again, as extra holds just one character of the number. A
                    // result of 1 means that nothing follows it: "ack delay 50" passes, "ack delay
                    // 50 x" gives 2 and is refused. The limit is one minute.
                    if (sscanf(args.c_str(), "%*s %*s %u %c", &ms, &more) == 1 && ms <= 60000) {
                        far.set_ack_delay_ms(ms);
                        ok = true;
                    }
                } else if (n == 2 && !strcmp(word, "power") && (!strcmp(arg, "on") || !strcmp(arg, "off"))) {
                    far.set_power(!strcmp(arg, "on"));
                    ok = true;
                } else if (n == 2 && !strcmp(word, "opencmd") && number && (v == 1 || v == 4)) {
                    far.set_open_cmd(uint8_t(v));
                    ok = true;
                } else if (n == 2 && !strcmp(word, "opensize") && (!strcmp(arg, "on") || !strcmp(arg, "off"))) {
                    far.set_open_size(!strcmp(arg, "on"));
                    ok = true;
                }
                if (!ok) {
                    out += "usage: dmux [open|close N | ack hold|release|delay MS | power on|off | opencmd 1|4 | "
                           "opensize on|off]\n";
                    return false;
                }
                return true;
            });
}

}  // namespace modem_dmux
