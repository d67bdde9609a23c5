// apps_image: the application processor's image. Builds the chip around the
// firmware, opens the host endpoints and boots the kernel in real time.
#include "ctl_dump_tables.h"
#include "ctl_fota.h"
#include "ctl_uart_xfer.h"
#include "ctl_nand.h"
#include "ctl_pins.h"
#include "ctl_kernel.h"
#include "ctl_modules.h"
#include "ctl_call.h"
#include "ctl_coap.h"
#include "ctl_http.h"
#include "ctl_net.h"
#include "ctl_npa.h"
#include "ctl_pools.h"
#include "ctl_cm.h"
#include "ctl_lwm2m.h"
#include "ctl_gnss.h"
#include "ctl_loc.h"
#include "nmea_out.h"
#include "ctl_clock.h"
#include "ctl_env.h"
#include "ctl_sleep.h"
#include "ctl_rdm.h"
#include "ctl_buses.h"
#include "ctl_cmux.h"
#include "ctl_mcu.h"
#include "ctl_pmic.h"
#include "ctl_accel.h"
#include "ctl_temp.h"
#include "ctl_thermal.h"
#include "ctl_rtc.h"
#include "ctl_secure.h"
#include "ctl_tls.h"
#include "ctl_uart.h"
#include "ctl_usb.h"
#include "ctl_shell.h"
#include "ctl_zvcli.h"
#include "scm.h"
#include "diag_drain.h"
#include "f3_trace_dump.h"
#include "trace_dump.h"
#include "hsu_al_ser.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "kernel_root.h"
#include "msg.h"
#include "my_module_program.h"
#include "rdm.h"
#include "rcinit.h"
#include "rcinit_system_table.h"
#include "sim_chip.h"
#include "sim_control.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "sim_serial_endpoint.h"
#include "sim_tlmm.h"
#include "sim_uart.h"
#include "sim_uart_line.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// F3 levels the text output shows: all but the low-level chatter.
constexpr uint32_t kDiagTextLevels = MSG_LVL_MED | MSG_LVL_HIGH | MSG_LVL_ERROR | MSG_LVL_FATAL;

// The tracer's configuration word: its place in the shared IMEM block, the
// marker both sides agree on, the bit that asks for the default events.
constexpr uint32_t kTracerConfigOffset = 0x728;
constexpr uint32_t kTracerConfigMarker = 0x7ACE;
constexpr uint32_t kTracerDefaultEvents = 0x2;

std::string g_run_dir;
int g_ready_fd = -1;
SimControlSocket *g_control;

// Called first by the firmware's application-define step: the kernel is up,
// so tell the launcher the image is.
void image_pre_define(uint32_t, uint32_t) {
    printf("apps_image: booted\n");
    ctl_kernel_start();
    if (g_ready_fd >= 0) {
        if (write(g_ready_fd, "ready\n", 6) != 6) perror("apps_image: ready");
        close(g_ready_fd);
        g_ready_fd = -1;
    }
}

// Start-up's progress, from the start-up framework's log lines: when each
// group began and when start-up ended, in the chip's time (virtual or real)
// and in the host's since the process started.
struct BootMark {
    bool seen = false;
    uint64_t counts = 0;
    double wall_ms = 0;
};
std::mutex g_boot_mu;
BootMark g_boot[RCINIT_GROUP_MAX + 1];   // the groups, then the end
// The time service's start-up in group 2 (its init function's entry and
// exit): it waits for the real-time clock's next second before it takes
// the time of day, a wait whose length follows the clock's phase.
BootMark g_time_of_day[2];
const auto g_process_start = std::chrono::steady_clock::now();

// One line a group: its start, and how long it took up to the next mark.
std::string boot_report() {
    std::lock_guard<std::mutex> lk(g_boot_mu);
    std::string out;
    char line[160];
    for (uint32_t g = 0; g < RCINIT_GROUP_MAX; ++g) {
        if (!g_boot[g].seen) continue;
        const BootMark *next = nullptr;
        for (uint32_t n = g + 1; n <= RCINIT_GROUP_MAX && next == nullptr; ++n)
            if (g_boot[n].seen) next = &g_boot[n];
        const double chip_ms = double(g_boot[g].counts) / (SIM_COUNTS_PER_SECOND / 1000);
        if (next != nullptr)
            snprintf(line, sizeof line, "start-up group %u: at %.1f ms chip, %.1f ms host; took %.1f ms chip, %.1f ms host\n",
                     g, chip_ms, g_boot[g].wall_ms,
                     double(next->counts - g_boot[g].counts) / (SIM_COUNTS_PER_SECOND / 1000),
                     next->wall_ms - g_boot[g].wall_ms);
        else
            snprintf(line, sizeof line, "start-up group %u: at %.1f ms chip, %.1f ms host; running\n", g, chip_ms,
                     g_boot[g].wall_ms);
        out += line;
    }
    if (g_time_of_day[0].seen && g_time_of_day[1].seen) {
        snprintf(line, sizeof line, "start-up time of day: took %.1f ms chip, %.1f ms host\n",
                 double(g_time_of_day[1].counts - g_time_of_day[0].counts) / (SIM_COUNTS_PER_SECOND / 1000),
                 g_time_of_day[1].wall_ms - g_time_of_day[0].wall_ms);
        out += line;
    }
    const BootMark &end = g_boot[RCINIT_GROUP_MAX];
    if (end.seen) {
        snprintf(line, sizeof line, "start-up ended: at %.1f ms chip, %.1f ms host\n",
                 double(end.counts) / (SIM_COUNTS_PER_SECOND / 1000), end.wall_ms);
        out += line;
    }
    return out;
}

BootMark boot_mark_now() {
    return {true, sim_clock_now(),
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_process_start).count()};
}

// "function enter group 2 func_hash bee046 func_name time_init_conf": 0 for
// the entry, 1 for the exit, -1 for another line.
int time_of_day_mark(const char *text) {
    const char *name = strstr(text, " func_name ");
    if (name == nullptr || strcmp(name + 11, "time_init_conf") != 0) return -1;
    if (strncmp(text, "function enter ", 15) == 0) return 0;
    if (strncmp(text, "function exit ", 14) == 0) return 1;
    return -1;
}

void on_rcinit_line(const char *text) {
    if (const int mark = time_of_day_mark(text); mark >= 0) {
        std::lock_guard<std::mutex> lk(g_boot_mu);
        g_time_of_day[mark] = boot_mark_now();
        return;
    }
    unsigned group = 0;
    uint32_t slot = RCINIT_GROUP_MAX + 1;
    if (sscanf(text, "initialization begins group %x", &group) == 1 && group < RCINIT_GROUP_MAX) slot = group;
    else if (strncmp(text, "initialization ends", 19) == 0) slot = RCINIT_GROUP_MAX;
    if (slot > RCINIT_GROUP_MAX) return;
    {
        std::lock_guard<std::mutex> lk(g_boot_mu);
        g_boot[slot] = boot_mark_now();
    }
    if (slot != RCINIT_GROUP_MAX) return;
    const std::string report = boot_report();
    for (size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1)
        printf("apps_image: %s\n", report.substr(at, nl - at).c_str());
}

void on_reset() {
    diag_host_stop(true);
    f3_trace_dump_write(g_run_dir);
    trace_dump_write(g_run_dir);
}

void add_commands(SimControlSocket &ctl) {
    ctl.add("status", "show the image's state", [](std::string &out) {
        char line[128];
        snprintf(line, sizeof line, "uptime %llu ms\n",
                 (unsigned long long)(sim_clock_now() / (SIM_COUNTS_PER_SECOND / 1000)));
        out += line;
        out += "run directory " + g_run_dir + "\n";
        out += boot_report();
        return true;
    });
    ctl.add("pshold", "drop PS_HOLD: the chip resets (no reply)",
            [](std::string &) {
                sim_bus_write32(SIM_PSHOLD_ADDR, 0);
                return true;
            });
}

// Stops on SIGTERM/SIGINT/SIGHUP: closes the endpoints and ends at once; the
// kernel threads hold nothing that outlives the process.
void stop_on_signal(sigset_t set) {
    int sig = 0;
    sigwait(&set, &sig);
    if (g_control) g_control->close();
    diag_host_stop(false);
    printf("apps_image: stopped (%s)\n", strsignal(sig));
    fflush(stdout);
    _exit(0);
}

// The board's wires that a run may ask for: pin 8 to pin 9, and the
// application UART's (tty/uart4, the device application's UART 2) transmit
// line to its receive line. False for another name.
bool board_wire(const std::string &name) {
    if (name == "gpio8-gpio9") return sim_tlmm_wire(8, 9) == 0;
    if (name == "uart2-loop") {
        const int line = sim_uart_find_line("uart4");
        return line >= 0 && sim_uart_wire_loop(uint32_t(line), 1) == 0;
    }
    return false;
}

void usage() {
    fprintf(stderr,
            "usage: apps_image [--run-dir DIR] [--irq-fd N] [--ready-fd N] [--diag-text PATH [--diag-quiet]]\n"
            "                  [--uart-fd LINE=N ...] [--serial-fd NAME=N ...] [--nmea-fd N] [--trace-events]\n"
            "  --diag-text PATH  the firmware's F3 messages as text lines (\"-\": stderr), read\n"
            "                    from the host port the device mapper gives the diagnostic service\n"
            "  --diag-quiet      with --diag-text: the host asks for no message levels until\n"
            "                    \"messages on\" on the control socket\n"
            "  --uart-fd LINE=N  the UART line LINE (uart1 ...) on the pty whose master is fd N\n"
            "  --serial-fd NAME=N  the USB serial function's host end NAME (usb-diag, usb-modem ...)\n"
            "                    on the pty whose master is fd N\n"
            "  --nmea-fd N       the NMEA output (tty/nmea) on the pty whose master is fd N\n"
            "  --trace-events    the boot leaves the tracer's configuration word asking for its\n"
            "                    default software events\n"
            "  --wire NAME       a wire on the board: gpio8-gpio9 (pin 8 drives pin 9) or\n"
            "                    uart2-loop (the application UART's transmit line to its receive line)\n");
}

// The diagnostic service's host port is wherever the device mapper puts it
// (the USB diagnostic function by default, a UART line once assigned). The
// text output reads that port's traffic as a host tool would, and once the
// service is on a port the host asks there for the text's message levels.
std::atomic<rdm_device_id> g_diag_device{-1};
SimUartLine g_lines[SIM_UART_CONTROLLERS];

const char *diag_port_name(rdm_device_id device) {
    switch (device) {
    case RDM_UART1_DEV: return "uart1";
    case RDM_UART2_DEV: return "uart2";
    case RDM_USB_SER1_DEV: return "usb-diag";
    default: return nullptr;
    }
}

void tap_line(rdm_device_id device, const uint8_t *data, size_t length) {
    if (g_diag_device.load() == device) diag_host_tap(data, length);
}

// The message view: whether the text output's host asks for its message
// levels. A host with masks set holds the CPU awake, so a run asks for
// them only when the person at the keyboard wants the messages.
std::atomic<bool> g_messages{false};

void follow_diag_port(bool text) {
    uint32_t asked = 0;   // the levels last asked for on the port
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The job owns what it writes: one that did not run in time may
        // still run later.
        struct Look {
            bool idle = false;
            rdm_device_id device = RDM_NULL_DEV;
        };
        auto look = std::make_shared<Look>();
        // The port cannot move while the processor sleeps: the look waits
        // for its next wake-up rather than waking it five times a second.
        if (!ctl_run_in_kernel_at_wakeup(
                [look] {
                    look->idle = rdm_is_busy() == 0;
                    look->device = rdm_get_device(RDM_DIAG_SRVC);
                },
                5000))
            continue;
        const uint32_t want = text && g_messages.load() ? kDiagTextLevels : 0;
        const bool moved = look->device != g_diag_device.load();
        if (!look->idle || (!moved && want == asked)) continue;
        g_diag_device.store(look->device);
        if (moved) usb_host_diag_tap_on(text && look->device == RDM_USB_SER1_DEV);
        const char *name = diag_port_name(look->device);
        if (name == nullptr) continue;
        // Levels asked for once are asked off again (0) when the view ends.
        const std::vector<uint8_t> req =
            want != 0 || asked != 0 ? diag_host_mask_request(want) : std::vector<uint8_t>{};
        asked = want;
        // On USB the port is there once the host has the function (and,
        // with a request, once the firmware took it).
        if (look->device == RDM_USB_SER1_DEV) {
            usb_host_send_diag(req, [moved] {
                if (moved) printf("apps_image: diagnostic port on tty/usb-diag\n");
            });
            continue;
        }
        if (moved) printf("apps_image: diagnostic port on tty/%s\n", name);
        g_lines[sim_uart_find_line(name)].inject(req.data(), req.size());
    }
}

// "messages [on|off]": the message view of the text output.
void add_message_commands(SimControlSocket &ctl, bool text) {
    ctl.add("messages",
            "the F3 message view on the launcher's output: \"messages\" (on or off), \"messages on\" (the host "
            "asks for the message levels; its masks hold the CPU awake), \"messages off\"",
            [text](const std::string &args, std::string &out) {
                if (!text) {
                    out += "no message view: the image runs without --diag-text\n";
                    return false;
                }
                if (args == "on" || args == "off") {
                    g_messages.store(args == "on");
                } else if (!args.empty()) {
                    out += "usage: messages [on|off]\n";
                    return false;
                }
                out += g_messages.load() ? "on\n" : "off\n";
                return true;
            });
}

// "uart1=7": the line's controller and the fd.
bool parse_uart_fd(const char *s, std::pair<int, int> *out) {
    const char *eq = strchr(s, '=');
    if (eq == nullptr) return false;
    const int line = sim_uart_find_line(std::string(s, eq).c_str());
    char *end = nullptr;
    const long fd = strtol(eq + 1, &end, 10);
    if (line < 0 || end == eq + 1 || *end != '\0' || fd < 0 || fd > 65535) return false;
    *out = {line, int(fd)};
    return true;
}

bool parse_fd(const char *s, int *out) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < 0 || v > 65535) return false;
    *out = int(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int irq_fd = -1;
    const char *diag_text = nullptr;
    bool quiet = false;
    std::vector<std::pair<int, int>> uart_fds;
    std::vector<std::pair<std::string, int>> serial_fds;
    bool trace_events = false;
    int nmea_fd = -1;
    std::vector<std::string> wires;
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--run-dir") && has_value) {
            g_run_dir = argv[++i];
        } else if (!strcmp(argv[i], "--diag-text") && has_value) {
            diag_text = argv[++i];
            g_messages.store(true);
        } else if (!strcmp(argv[i], "--diag-quiet")) {
            quiet = true;
        } else if (!strcmp(argv[i], "--trace-events")) {
            trace_events = true;
        } else if (!strcmp(argv[i], "--irq-fd") && has_value && parse_fd(argv[i + 1], &irq_fd)) {
            ++i;
        } else if (!strcmp(argv[i], "--wire") && has_value) {
            wires.emplace_back(argv[++i]);
        } else if (!strcmp(argv[i], "--nmea-fd") && has_value && parse_fd(argv[i + 1], &nmea_fd)) {
            ++i;
        } else if (!strcmp(argv[i], "--ready-fd") && has_value && parse_fd(argv[i + 1], &g_ready_fd)) {
            ++i;
        } else if (!strcmp(argv[i], "--serial-fd") && has_value) {
            const char *arg = argv[++i];
            const char *eq = strchr(arg, '=');
            int fd = -1;
            if (eq == nullptr || eq == arg || !parse_fd(eq + 1, &fd)) {
                usage();
                return 2;
            }
            serial_fds.emplace_back(std::string(arg, eq), fd);
        } else if (!strcmp(argv[i], "--uart-fd") && has_value) {
            std::pair<int, int> u;
            if (!parse_uart_fd(argv[++i], &u)) {
                usage();
                return 2;
            }
            uart_fds.push_back(u);
        } else {
            usage();
            return 2;
        }
    }

    if (quiet) g_messages.store(false);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    // Blocked before any thread exists; the thread that takes them starts
    // once the endpoints it closes are set up (a stop asked for meanwhile
    // waits pending until then).
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::string shm = g_run_dir.empty() ? "" : g_run_dir + "/smem.bin";
    std::string flash = g_run_dir.empty() ? "" : g_run_dir + "/flash.bin";
    sim_chip_config cfg = {g_run_dir.empty() ? nullptr : g_run_dir.c_str(),
                           shm.empty() ? nullptr : shm.c_str(), irq_fd};
    cfg.flash_path = flash.empty() ? nullptr : flash.c_str();
    if (sim_chip_init(&cfg) != 0) return 1;
    for (const std::string &w : wires) {
        if (board_wire(w)) continue;
        fprintf(stderr, "apps_image: unknown wire %s\n", w.c_str());
        usage();
        return 2;
    }
    // As the boot software leaves it: the tracer's word in the shared IMEM
    // block, our marker with the default events asked for.
    if (trace_events) {
        const uint32_t word = kTracerConfigMarker << 16 | kTracerDefaultEvents;
        memcpy(sim_phys_to_virt(SIM_SHARED_IMEM_BASE + kTracerConfigOffset), &word, sizeof word);
    }

    // The UART lines on the ptys the launcher holds: they outlive this boot.
    // The device mapper's UART1 and UART2 are the lines of those names; the
    // text shows what the one with the diagnostic service sends.
    if (diag_text) {
        for (rdm_device_id device : {RDM_UART1_DEV, RDM_UART2_DEV}) {
            const int line = sim_uart_find_line(diag_port_name(device));
            if (line >= 0)
                g_lines[line].set_tap([device](const uint8_t *d, size_t n) { tap_line(device, d, n); });
        }
        usb_host_set_diag_tap([](const uint8_t *d, size_t n) { diag_host_tap(d, n); });
    }
    for (auto [line, fd] : uart_fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (g_lines[line].join(uint32_t(line), fd) != 0) {
            fprintf(stderr, "apps_image: cannot join line %s to fd %d\n", sim_uart_line(line)->name, fd);
            return 1;
        }
    }

    // The USB serial functions' host ends on the ptys the launcher holds.
    static std::vector<std::unique_ptr<SimSerialEndpoint>> endpoints;
    std::vector<SimSerialEndpoint::Join> joins;
    for (const auto &[name, fd] : serial_fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        endpoints.push_back(std::make_unique<SimSerialEndpoint>());
        joins.push_back({endpoints.back().get(), name.c_str(), fd});
    }
    if (SimSerialEndpoint::join_all(joins.data(), joins.size()) != 0) return 1;

    // The NMEA output's pty, which the launcher holds as it does the lines'.
    if (nmea_fd >= 0) nmea_out_start(nmea_fd);

    rcinit_log_hook_set(on_rcinit_line);
    static SimControlSocket control;
    add_commands(control);
    add_message_commands(control, diag_text != nullptr);
    add_dump_table_commands(control);
    add_pin_commands(control);
    add_rtc_commands(control);
    add_pmic_commands(control);
    add_mcu_commands(control);
    add_temp_commands(control);
    add_accel_commands(control);
    add_thermal_commands(control);
    add_fota_commands(control);
    add_uart_xfer_commands(control);
    add_module_commands(control);
    add_pool_commands(control);
    add_cm_commands(control);
    add_lwm2m_commands(control);
    add_loc_commands(control);
    add_gnss_commands(control);
    add_net_commands(control);
    add_http_commands(control);
    add_coap_commands(control);
    add_call_commands(control);
    add_npa_commands(control);
    add_clock_commands(control);
    add_sleep_commands(control);
    add_env_commands(control);
    add_bus_commands(control);
    add_rdm_commands(control);
    add_nand_commands(control);
    add_uart_commands(control);
    add_cmux_commands(control);
    add_zvcli_commands(control);
    add_shell_commands(control);
    add_usb_commands(control);
    add_secure_commands(control);
    add_tls_commands(control);
    add_trace_commands(control, &g_run_dir);
    if (!g_run_dir.empty()) {
        if (control.open(g_run_dir + "/apps.ctl") != 0) return 1;
        g_control = &control;
    }

    // Before the kernel's threads exist: the text output, which brings the
    // message service up for the start-up messages. The host's traffic is
    // the firmware's own transport's.
    DiagHostConfig host;
    host.run_dir = g_run_dir.empty() ? nullptr : g_run_dir.c_str();
    host.text_path = diag_text;
    host.text_levels = g_messages.load() ? kDiagTextLevels : 0;
    host.register_port = false;
    if (diag_host_start(host) != 0) {
        fprintf(stderr, "apps_image: cannot open the diagnostic port%s%s\n",
                diag_text ? " or write F3 text to " : "", diag_text ? diag_text : "");
        return 1;
    }
    // At a reset: the messages that led to it, and the RAM trace as the
    // memory holds it.
    sim_chip_set_reset_hook(on_reset);

    // The PC on the USB cable (only in a run: it keeps its files there).
    if (!g_run_dir.empty()) usb_host_start(g_run_dir);

    if (!g_run_dir.empty()) std::thread(follow_diag_port, diag_text != nullptr).detach();

    std::thread(stop_on_signal, stop).detach();

    printf("apps_image: starting%s%s\n", g_run_dir.empty() ? "" : " in ", g_run_dir.c_str());
    // The built-in test module's code, for when the module manager loads it.
    my_module_program_register();
    // The USB serial ports (major 2) and the network ports (major 3).
    sio_driver_entry_set(SIO_DRIVER_ENTRY_USB, sio_usb_register_ports);
    zvrt_pre_define_hook_register(image_pre_define);
    scm_startup_calls_give();
    kernel_root_install(&rcinit_system_table);
    sim_kernel_clock_mode_set(SIM_CLOCK_REAL);
    kernel_reset();
    if (g_control) g_control->close();
    diag_host_stop(true);
    _exit(0);
}
