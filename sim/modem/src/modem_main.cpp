// modem_sim: the chip's other processors. The modem lays out shared memory
// as the boot loader leaves it, boots (its SMSM entry and SMP2P table), and
// answers the image's state bits over the interrupt lines.
//
// When the modem stops, however it ends (a stop request, a crash, a kill),
// its state bits go down: a small watcher process forked at start sees the
// modem gone, clears the modem's SMSM entry and SMP2P values, releases any
// hardware mutex the modem held and rings the image, as the modem's reset
// leaves the shared state on the chip. The image sees that change.
//
// The image's serial channels ("DS", "DATA1" ... "DATA40" and the rest)
// are answered by the modem's AT command processors.
//
// The power processor lives here too: before the image boots it lays out
// its message RAM (the table of the FIFOs of its G-Link transport) and then
// answers the requests on "rpm_requests".
//
// Its SMD side raises the loopback request (SMSM bit 0x800000) at boot and
// checks the echoes of the image's loopback server on "LOOPBACK".
//
// Its diagnostic service (sim/modem/diag_far) greets the image's
// diagnostic transports on the router and sends its messages, logs and
// events while the host enables them.
//
// Its end of "DATA40_CNTL" (sim/modem/zvmux_far) serves a USB host's own
// clients of the data services once the port mapper binds it.
//
// Its side of the BAM multiplexer (sim/modem/dmux_far) keeps the data-path
// block powered, answers the image's power vote and offers channels 0 and 8.
//
// The IP packets it carries reach a packet network (sim/modem/packet_net): a
// fenced user-mode stack per packet-data context, made with "pdn up".
//
// Its location service (sim/modem/loc_service) plays a GPX track loaded
// with "loc track" to the image's location sessions.
//
// Its control socket modem.ctl in the run directory shows and drives the
// modem's protocols and the power processor; each far side adds its own
// commands.
#include "diag_far.h"
#include "dmux_far.h"
#include "glink_far.h"
#include "modem_at.h"
#include "modem_atfwd.h"
#include "modem_data.h"
#include "modem_loc.h"
#include "modem_efs.h"
#include "modem_services.h"
#include "modem_smem.h"
#include "packet_net.h"
#include "powerproc_far.h"
#include "router_far.h"
#include "sim_control.h"
#include "sim_irq_bus.h"
#include "sim_nand.h"
#include "sim_shm.h"
#include "smd_far.h"
#include "ssctl_far.h"
#include "trace_ctl.h"
#include "zvmux_far.h"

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
#include <vector>

namespace {

SimIrqBus *g_bus;  // the bus the modem rings the image on (per process)

void usage() {
    fprintf(stderr, "usage: modem_sim --run-dir DIR [--irq-fd N] [--ready-fd N]\n");
}

bool parse_fd(const char *s, int *out) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < 0 || v > 65535) return false;
    *out = int(v);
    return true;
}

// The boot loader's last step before the processors run: the flash
// partition table from block 0 of the NAND into shared-memory item 9.
void load_partition_table(modem_mproc::ModemMproc &modem, const std::string &flash) {
    std::string error;
    std::unique_ptr<sim_nand::Array> a = sim_nand::Array::open_file(flash, sim_nand::Geometry(), &error);
    std::vector<uint8_t> table;
    if (!a) {
        printf("modem_sim: boot loader: no NAND (%s): no partition table\n", error.c_str());
    } else if (!sim_nand::read_table(*a, &table)) {
        printf("modem_sim: boot loader: no partition table in block 0 of the NAND\n");
    } else if (!modem.load_partition_table(table)) {
        printf("modem_sim: boot loader: no room for the partition table\n");
    } else {
        const uint32_t entries = table[12] | table[13] << 8 | table[14] << 16 | uint32_t(table[15]) << 24;
        printf("modem_sim: boot loader: partition table of %u entries in item 9\n", entries);
    }
}

void raise_to_image(void *, uint32_t line) {
    if (g_bus != nullptr) g_bus->signal(line);
}

// The modem's protocols, each told of every line the image signals.
struct Modem {
    modem_mproc::ModemMproc *mproc;
    modem_glink::GlinkFar *glink;
    powerproc_far::PowerProc *powerproc;
    modem_smd::SmdFar *smd;
    modem_dmux::DmuxFar *dmux;
};

void on_line(void *ctx, uint32_t line) {
    auto *m = static_cast<Modem *>(ctx);
    m->mproc->on_line(line);
    m->glink->on_line(line);
    m->powerproc->on_line(line);
    m->smd->on_line(line);
    if (line == sim_dmux::kLineToModem) m->dmux->wake();
}

// The multiplexer's side, once it exists: it answers the power vote.
std::atomic<modem_dmux::DmuxFar *> g_dmux{nullptr};

void apps_smsm_changed(void *, uint32_t old_state, uint32_t new_state) {
    // The multiplexer's power votes toggle often: not printed.
    if ((old_state ^ new_state) & ~(modem_dmux::kPowerControl | modem_dmux::kPowerAck))
        printf("modem_sim: apps SMSM state 0x%08x -> 0x%08x\n", old_state, new_state);
    if (modem_dmux::DmuxFar *d = g_dmux.load()) d->on_apps_smsm(old_state, new_state);
}

// Subsystem control, once it exists: it acknowledges the image's fatal error.
std::atomic<modem_ssctl::Ssctl *> g_ssctl{nullptr};

void apps_smp2p_changed(void *, const char *name, uint32_t old_value, uint32_t new_value) {
    printf("modem_sim: apps SMP2P entry \"%s\" 0x%x -> 0x%x\n", name, old_value, new_value);
    if (modem_ssctl::Ssctl *s = g_ssctl.load()) s->on_apps_smp2p(name, old_value, new_value);
}

// What the modem writes into the watcher's pipe when it stops in order.
constexpr char kOrderlyStop = 'q';

// The watcher: waits (holding the read end of a pipe whose write end only
// the modem holds) until the modem process is gone, then takes the modem's
// state down. A modem that died without stopping in order (it wrote
// nothing into the pipe) bites its watchdog as it goes. Stop signals stay
// blocked: it ends on its own right after.
[[noreturn]] void watch_modem(int gone_fd, int irq_fd, modem_mproc::ModemMproc &modem) {
    char c;
    bool orderly = false;
    while (read(gone_fd, &c, 1) > 0) orderly = orderly || c == kOrderlyStop;
    SimIrqBus bus;
    if (irq_fd >= 0 && bus.attach(dup(irq_fd), nullptr, nullptr) == 0) g_bus = &bus;
    modem.go_down();
    printf("modem_sim: modem down: its state bits are cleared\n");
    if (!orderly) {
        printf("modem_sim: modem died: its watchdog bites (line %u)\n", modem_ssctl::kWdogLine);
        raise_to_image(nullptr, modem_ssctl::kWdogLine);
    }
    fflush(stdout);
    bus.close();
    _exit(0);
}

// "modem restart [ms]": the modem goes down as a restart takes it (its
// G-Link side and its state bits), stays down ms (default 1000), then boots
// again on the shared memory it left and offers G-Link anew. One at a time,
// on a thread of its own so that the control socket answers meanwhile.
class Restarts {
public:
    Restarts(modem_mproc::ModemMproc &modem, modem_glink::GlinkFar &glink, modem_dmux::DmuxFar &dmux)
        : modem_(modem), glink_(glink), dmux_(dmux) {}
    ~Restarts() { join(); }
    void add_commands(SimControlSocket &control) {
        control.add("modem", "modem restart [ms]: the modem goes down (state bits cleared, G-Link gone), stays "
                             "down ms (default 1000) and boots again",
                    [this](const std::string &args, std::string &out) { return command(args, out); });
    }
    void join() {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(mu_);
            t = std::move(thread_);
        }
        if (t.joinable()) t.join();
    }

private:
    bool command(const std::string &args, std::string &out) {
        char word[16] = {};
        unsigned ms = 1000;
        char extra = 0;
        const int n = sscanf(args.c_str(), "%15s %u %c", word, &ms, &extra);
        if (n < 1 || n > 2 || strcmp(word, "restart") != 0 || ms > 600000) {
            out += "usage: modem restart [ms (at most 600000)]\n";
            return false;
        }
        std::lock_guard<std::mutex> g(mu_);
        if (busy_) {
            out += "the modem is restarting already\n";
            return false;
        }
        if (thread_.joinable()) thread_.join();
        busy_ = true;
        thread_ = std::thread([this, ms] { restart(ms); });
        out += "modem restarting\n";
        return true;
    }
    void restart(unsigned ms) {
        glink_.go_down();
        modem_.go_down();
        printf("modem_sim: modem restarting: its state bits are cleared\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        modem_.boot();
        // Its data-path block is powered again.
        dmux_.start();
        glink_.start();
        printf("modem_sim: modem booted again: SMSM state 0x%08x\n", modem_.smsm_entry(1));
        std::lock_guard<std::mutex> g(mu_);
        busy_ = false;
    }

    modem_mproc::ModemMproc &modem_;
    modem_glink::GlinkFar &glink_;
    modem_dmux::DmuxFar &dmux_;
    std::mutex mu_;
    std::thread thread_;
    bool busy_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *run_dir = nullptr;
    int irq_fd = -1, ready_fd = -1;
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--run-dir") && has_value) {
            run_dir = argv[++i];
        } else if (!strcmp(argv[i], "--irq-fd") && has_value && parse_fd(argv[i + 1], &irq_fd)) {
            ++i;
        } else if (!strcmp(argv[i], "--ready-fd") && has_value && parse_fd(argv[i + 1], &ready_fd)) {
            ++i;
        } else {
            usage();
            return 2;
        }
    }
    if (run_dir == nullptr) {
        usage();
        return 2;
    }

    // Stop requests are taken by sigwait below; every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::string shm = std::string(run_dir) + "/smem.bin";
    SimSharedRegion smem, msgram, mutexes, dmux_window, counter_page;
    if (smem.open_file(shm.c_str(), SIM_SHM_FILE_SMEM_OFFSET, SIM_SMEM_SIZE, SIM_SHM_FILE_SIZE) != 0 ||
        msgram.open_file(shm.c_str(), SIM_SHM_FILE_MSGRAM_OFFSET, SIM_MSGRAM_SIZE,
                         SIM_SHM_FILE_SIZE) != 0 ||
        mutexes.open_file(shm.c_str(), SIM_SHM_FILE_MUTEX_OFFSET, SIM_SHM_FILE_MUTEX_SIZE,
                          SIM_SHM_FILE_SIZE) != 0 ||
        dmux_window.open_file(shm.c_str(), SIM_SHM_FILE_DMUX_OFFSET, SIM_SHM_FILE_DMUX_SIZE,
                              SIM_SHM_FILE_SIZE) != 0 ||
        counter_page.open_file(shm.c_str(), SIM_SHM_FILE_COUNTER_OFFSET, SIM_SHM_FILE_COUNTER_SIZE,
                               SIM_SHM_FILE_SIZE) != 0)
        return 1;

    modem_mproc::Shared shared;
    shared.smem = smem.data();
    shared.size = SIM_SMEM_SIZE;
    shared.mutex = reinterpret_cast<volatile uint32_t *>(mutexes.data());
    modem_mproc::ModemMproc modem(shared, raise_to_image, nullptr);
    modem.set_watchers(apps_smsm_changed, apps_smp2p_changed, nullptr);
    modem.lay_out();
    load_partition_table(modem, std::string(run_dir) + "/flash.bin");
    modem.boot();

    // The watcher, forked while this process has one thread: before the
    // far sides below, some of which start threads of their own (a thread
    // the child makes would wait forever on a lock another thread held at
    // the fork).
    int gone[2];
    if (pipe(gone) != 0) {
        perror("modem_sim: pipe");
        return 1;
    }
    pid_t watcher = fork();
    if (watcher < 0) {
        perror("modem_sim: fork");
        return 1;
    }
    if (watcher == 0) {
        close(gone[1]);
        if (ready_fd >= 0) close(ready_fd);
        watch_modem(gone[0], irq_fd, modem);
    }
    close(gone[0]);

    modem_glink::GlinkFar glink(modem, raise_to_image, nullptr);
    modem_at::AtModem at(glink);
    modem_router::RouterFar router(glink);
    modem_svc::ModemServices services(router);
    services.atfwd().attach(at);
    // The modem's own files outlive its restarts, as its flash does.
    services.efs().set_store_dir(std::string(run_dir) + "/modem_efs");
    // A USB host's own clients of the data services, on "DATA40_CNTL".
    modem_zvmux::ZvmuxFar zvmux(glink, services);
    modem_ssctl::Ssctl ssctl(router, modem, raise_to_image, nullptr);
    modem_diag::DiagFar diag(router);
    // Its diagnostics carry the image's time of day, as the image tells it.
    diag.set_time_of_day([&services] { return services.time().time_of_day_offset(); });
    modem_trace::TraceCtlService trace_ctl(router);
    modem_loc::LocService loc(router);
    g_ssctl = &ssctl;
    modem_smd::SmdFar smd(modem, raise_to_image, nullptr);
    smd.boot();
    // The loopback run: the modem's side of "LOOPBACK" opens now, the image's
    // server once it sees the request.
    modem_smd::LoopbackCheck loopback(smd, modem_smd::LoopbackCheck::Options(),
                                      [](const std::string &line) { printf("modem_sim: %s\n", line.c_str()); });
    if (!loopback.start()) printf("modem_sim: loopback: cannot open \"LOOPBACK\"\n");
    powerproc_far::PowerProc powerproc(msgram.data(), raise_to_image, nullptr);
    powerproc.lay_out();
    // The chip's power controller tells it of every collapse and wake-up;
    // it wakes a CPU whose sleep it holds at the wake-up block's time, in
    // the image's counter.
    powerproc.set_flush_acks_at_wakeup(true);
    powerproc.set_counter_page(counter_page.data());
    modem_dmux::DmuxFar::Hooks dmux_hooks;
    dmux_hooks.ring_image = [] { raise_to_image(nullptr, sim_dmux::kLineToImage); };
    modem_dmux::DmuxFar dmux(modem, dmux_window.data(), dmux_hooks);
    packet_net::PacketNet net;
    dmux.set_sink([&net](uint32_t context, const uint8_t *p, uint32_t n) { net.input(context, p, n); });
    // A batch of packets towards the image rings its link once.
    net.set_output(
        [&dmux, &net](uint32_t context, const uint8_t *p, uint32_t n) {
            if (!dmux.send_packet(context, p, n, dmux.channel_of(context), false)) net.count_dropped(context);
        },
        [&dmux] { dmux.ring(); });
    // What the image wrote to the data path before it asked for something,
    // out to the host: the multiplexer's uplink ring, then the frames
    // waiting for the packet network's thread.
    auto let_uplink_out = [&dmux, &net] {
        dmux.drain();
        net.flush();
    };
    // The modem shuts down after those packets have left (an answer written
    // just before a restart reaches its server).
    ssctl.set_before_shutdown(let_uplink_out);
    // The cell's calls make and remove the packet network's contexts.
    modem_svc::DataServices::Hooks cell;
    cell.up = [&net](uint32_t link, const std::string &apn, uint32_t address4) { return net.up(link, apn, address4); };
    // A call goes down after the packets the image wrote before it asked
    // have left (a client that answers its server and then stops its call
    // must not lose the answer).
    cell.down = [&net, let_uplink_out](uint32_t link) {
        let_uplink_out();
        net.down(link);
    };
    cell.counters = [&net](uint32_t link) {
        const packet_net::PacketNet::Stats s = net.stats(link);
        modem_svc::DataServices::Counters c;
        c.tx_pkts = s.tx;
        c.rx_pkts = s.rx;
        c.tx_bytes = s.tx_bytes;
        c.rx_bytes = s.rx_bytes;
        c.tx_dropped = s.fenced;
        return c;
    };
    services.data().set_hooks(cell);
    g_dmux = &dmux;
    Modem protocols = {&modem, &glink, &powerproc, &smd, &dmux};


    SimIrqBus bus;
    if (irq_fd >= 0 && bus.attach(irq_fd, on_line, &protocols) != 0) {
        fprintf(stderr, "modem_sim: cannot use interrupt socket %d\n", irq_fd);
        return 1;
    }
    g_bus = &bus;
    SimControlSocket control;
    Restarts restarts(modem, glink, dmux);
    restarts.add_commands(control);
    modem_glink::add_commands(control, glink);
    modem_smd::add_commands(control, smd);
    modem_at::add_commands(control, at);
    modem_router::add_commands(control, router);
    modem_svc::add_commands(control, services);
    modem_ssctl::add_commands(control, ssctl);
    modem_diag::add_commands(control, diag);
    modem_trace::add_commands(control, trace_ctl);
    modem_loc::add_commands(control, loc);
    powerproc_far::add_commands(control, powerproc);
    modem_dmux::add_commands(control, dmux);
    modem_zvmux::add_commands(control, zvmux);
    packet_net::add_commands(control, net, [&services](const std::string &args, std::string &out) {
        return modem_svc::data_pdn_command(services.data(), args, out);
    });
    if (control.open(std::string(run_dir) + "/modem.ctl") != 0) return 1;
    printf("modem_sim: up (shared memory %s: SMEM 0x%08x+0x%x, message RAM 0x%08x+0x%x)\n",
           shm.c_str(), SIM_SMEM_BASE, SIM_SMEM_SIZE, SIM_MSGRAM_BASE, SIM_MSGRAM_SIZE);
    printf("modem_sim: modem booted: SMSM state 0x%08x, SMP2P table published\n",
           modem.smsm_entry(1));
    // The loopback request, raised before the image starts.
    modem.smsm_modify(0, 0x00800000u);
    // The data-path block powered, before the image starts.
    dmux.start();
    if (ready_fd >= 0) {
        if (write(ready_fd, "ready\n", 6) != 6) perror("modem_sim: ready");
        close(ready_fd);
    }

    int sig = 0;
    sigwait(&stop, &sig);
    control.close();
    restarts.join();
    if (write(gone[1], &kOrderlyStop, 1) != 1) perror("modem_sim: watcher");
    g_ssctl = nullptr;
    // The threads that ring the image through g_bus end first: the
    // diagnostic side's periodic traffic, then the bus's reader.
    diag.stop();
    g_dmux = nullptr;
    ssctl.set_before_shutdown(nullptr);
    net.set_output(nullptr);
    dmux.stop();
    bus.close();
    g_bus = nullptr;
    printf("modem_sim: stopped (%s)\n", strsignal(sig));
    return 0;
}
