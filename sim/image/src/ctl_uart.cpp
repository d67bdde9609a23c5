// apps.ctl "uart": each line's rate, character format, ready line and
// break, the bytes the line dropped (overruns, a full FIFO), and what the host puts on a line (a break, its ready line, which is
// the controller's CTS).
#include "ctl_uart.h"

#include "sim_uart.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char *stop_bits(uint32_t sixteenths) {
    switch (sixteenths) {
    case 9: return "0.5";
    case 16: return "1";
    case 25: return "1.5";
    default: return "2";
    }
}

std::string line_text(uint32_t n) {
    const sim_uart_line_info *info = sim_uart_line(n);
    sim_uart_line_state s{};
    sim_uart_get_state(n, &s);
    char rate[48];
    if (s.rate != 0)
        snprintf(rate, sizeof rate, "%u bit/s", s.rate);
    else
        snprintf(rate, sizeof rate, "not clocked");
    char line[256];
    snprintf(line, sizeof line,
             "%s: %s, %u%c%s, ready line %s%s, cts %s%s, break %s%s, dropped %llu\n", info->name, rate,
             s.data_bits, s.parity, stop_bits(s.stop_16ths), s.ready ? "up" : "down",
             s.ready_auto ? " (automatic)" : "", s.cts ? "up" : "down",
             s.cts_honoured ? " (honoured)" : "", s.break_in ? "held by the host" : "off",
             s.break_out ? ", sending a break" : "", (unsigned long long)s.dropped);
    return line;
}

// "N" of a line uartN; -1 for none.
int line_of(const std::string &word) {
    return word.empty() ? -1 : sim_uart_find_line(("uart" + word).c_str());
}

// "uart": every line; "uart N break on|off"; "uart N cts 0|1".
bool uart(const std::string &args, std::string &out) {
    if (args.empty()) {
        // In the order of their names: uart1, uart2 ...
        std::vector<uint32_t> lines;
        for (uint32_t n = 0; sim_uart_line(n) != nullptr; ++n) lines.push_back(n);
        std::sort(lines.begin(), lines.end(), [](uint32_t a, uint32_t b) {
            return std::string(sim_uart_line(a)->name) < sim_uart_line(b)->name;
        });
        for (uint32_t n : lines) out += line_text(n);
        return true;
    }
    char word[16] = {}, what[16] = {}, value[16] = {}, extra[2] = {};
    const int got = sscanf(args.c_str(), "%15s %15s %15s %1s", word, what, value, extra);
    const int n = line_of(word);
    if (n < 0) {
        out += "no line uart" + std::string(word) + "\n";
        return false;
    }
    const std::string w = what, v = value;
    if (got == 3 && w == "break" && (v == "on" || v == "off")) {
        sim_uart_host_break(uint32_t(n), v == "on");
    } else if (got == 3 && w == "cts" && (v == "0" || v == "1")) {
        sim_uart_host_cts(uint32_t(n), v == "1");
    } else if (got != 1) {
        out += "usage: uart [N [break on|off | cts 0|1]]\n";
        return false;
    }
    out += line_text(uint32_t(n));
    return true;
}

}  // namespace

void add_uart_commands(SimControlSocket &ctl) {
    ctl.add("uart", "[N [break on|off | cts 0|1]]: each UART line's rate, format, ready line and "
                    "break; the host holds a break or sets its ready line (CTS) on line N",
            uart);
}
