// zv_launch: prepares a run directory, starts modem_sim and apps_image,
// restarts both when the chip resets, stops both when it powers off or on
// Ctrl-C.
#include "hw_io.h"
#include "launch_seed.h"
#include "sim_hw_model.h"
#include "sim_nand.h"
#include "sim_pty.h"
#include "sim_shm.h"
#include "sim_uart.h"

#include <dirent.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The flash image holds the NAND array (sim_nand.h): 512 blocks of 64 pages
// of 2048 bytes plus 64 spare bytes.
constexpr uint64_t kFlashBytes = sim_nand::kImageBytes;
constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 5000;
// A modem that crashed bites its watchdog, and the image resets the chip;
// an image that has not done so by then is reset by the launcher.
constexpr int kModemCrashResetMs = 10000;

struct Child {
    const char *name;
    std::string path;
    bool diag_text = false;   // the image's F3 messages as text on stderr
    bool uart_lines = false;  // the UART lines' ptys
    pid_t pid = -1;
    int status = 0;
};

int g_sigfd = -1;
std::string g_dir;
// The boot asks the tracer for its default software events.
bool g_trace_events = false;
// --messages: the host of the image's text output asks for the message
// levels from the first boot (else only on "messages on").
bool g_messages = false;
// The board's wires asked for with --wire, passed to the image at every boot.
std::vector<std::string> g_wires;
// The UART lines' ptys: held for the life of the run, so that a terminal
// left open on one stays connected while the chip restarts.
SimPtyEnds g_uart_ptys[SIM_UART_CONTROLLERS];
// The USB serial functions' host ends: held for the life of the run as well,
// so that a program left on one is there again after an unplug or a chip
// restart. The image links tty/<name> when the function first appears (a
// composition without it has no link).
constexpr const char *kSerialFunctions[] = {"usb-diag", "usb-nmea", "usb-ser3", "usb-ser4",  "usb-ser5",
                                            "usb-ser6", "usb-dci",  "usb-trace", "usb-modem", "usb-modem2"};
SimPtyEnds g_serial_ptys[std::size(kSerialFunctions)];
// The module's NMEA output (tty/nmea), held for the life of the run too.
SimPtyEnds g_nmea_pty;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("zv_launch: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    say("cannot create %s: %s", path.c_str(), strerror(errno));
    return false;
}

// 69206016 as "69,206,016".
std::string with_commas(uint64_t v) {
    // Built front to back: GCC 12 at -O3 takes an insert into the middle of
    // a string for an overlapping copy.
    const std::string digits = std::to_string(v);
    std::string s;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

// Whether the image's block 0 holds the project's partition table.
bool flash_table_current(const std::string &path) {
    std::string error;
    std::unique_ptr<sim_nand::Array> a = sim_nand::Array::open_file(path, sim_nand::Geometry(), &error);
    std::vector<uint8_t> table;
    return a && sim_nand::read_table(*a, &table) && table == sim_nand::table_bytes(sim_nand::project_partitions());
}

// Creates the flash image once, as a new part leaves the factory with the
// boot chain's partition table written (erased, the table in block 0, the
// factory's bad blocks marked) and what the factory seeds into its file
// system; an existing one is the module's storage and is kept as it is. One
// of another size is no image of this NAND: refused and left alone. Made and
// seeded aside and renamed, so a failed or interrupted creation never leaves
// half an image behind: the next start makes and seeds it anew. An image
// whose partition table is not the project's (made before the layout
// changed) would put the partitions where the firmware no longer looks: it
// is kept aside as "<path>.old" and a new one made.
bool prepare_flash(const std::string &path, const launch::FlashSeed &seed) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (uint64_t(st.st_size) != kFlashBytes) {
            say("%s is %s bytes, not the %s of the NAND array: refused, left as it is", path.c_str(),
                with_commas(uint64_t(st.st_size)).c_str(), with_commas(kFlashBytes).c_str());
            return false;
        }
        if (flash_table_current(path)) return true;
        const std::string old = path + ".old";
        if (rename(path.c_str(), old.c_str()) != 0) {
            say("cannot set aside %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        say("%s holds an older partition table: kept as %s, a new image is made", path.c_str(), old.c_str());
    }
    std::string tmp = path + ".new";
    std::string error;
    if (!sim_nand::make_fresh_file(tmp, sim_nand::Geometry(), &error)) {
        say("%s", error.c_str());
        unlink(tmp.c_str());
        return false;
    }
    if (!launch::seed_flash(g_dir, tmp, seed, [](const std::string &n) { say("%s", n.c_str()); }, &error)) {
        say("could not seed the new flash image: %s; it is not kept", error.c_str());
        unlink(tmp.c_str());
        return false;
    }
    int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        say("cannot finish %s: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    say("new flash image %s: partition table in block 0, factory bad blocks marked%s", path.c_str(),
        seed.secure_apps || seed.test_module ? ", file system seeded" : "");
    return true;
}

// Shared memory does not survive a chip reset: each boot starts from zeros,
// in a new file renamed into place. The last boot's modem watcher may still
// be taking the old modem's state bits down in its mapping; truncating that
// file under it would fault it, and it would write into the new boot's
// memory (and free the new modem's hardware mutexes).
bool prepare_shared_memory(const std::string &path) {
    const std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, SIM_SHM_FILE_SIZE) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        say("cannot prepare %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return false;
    }
    close(fd);
    return true;
}

bool spawn(Child &c, int irq_fd, int ready_fd) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        say("cannot start %s: %s", c.name, strerror(errno));
        return false;
    }
    if (pid == 0) {
        // Own process group: a terminal's Ctrl-C reaches only the launcher,
        // which stops the children in order. Dies with the launcher.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        fcntl(irq_fd, F_SETFD, 0);
        fcntl(ready_fd, F_SETFD, 0);
        std::string irq = std::to_string(irq_fd), ready = std::to_string(ready_fd);
        std::vector<const char *> args = {c.name, "--run-dir", g_dir.c_str(), "--irq-fd", irq.c_str(),
                                          "--ready-fd", ready.c_str()};
        // The person at the keyboard reads the firmware's F3 messages here,
        // once asked for: a host that sets message masks holds the CPU awake.
        if (c.diag_text) args.insert(args.end(), {"--diag-text", "-"});
        if (c.diag_text && !g_messages) args.push_back("--diag-quiet");
        if (c.uart_lines && g_trace_events) args.push_back("--trace-events");
        // The board's wires are the pin block's and the UARTs', in the image.
        if (c.uart_lines)
            for (const std::string &w : g_wires) args.insert(args.end(), {"--wire", w.c_str()});
        // Every argument text is made before any pointer into one is taken:
        // a vector that grows moves its strings.
        std::vector<std::string> uart_args, serial_args;
        std::string nmea_arg;
        if (c.uart_lines) {
            for (uint32_t n = 0; n < SIM_UART_CONTROLLERS; ++n) {
                if (g_uart_ptys[n].master < 0) continue;
                fcntl(g_uart_ptys[n].master, F_SETFD, 0);
                uart_args.push_back(std::string(sim_uart_line(n)->name) + "=" +
                                    std::to_string(g_uart_ptys[n].master));
            }
            for (size_t n = 0; n < std::size(kSerialFunctions); ++n) {
                if (g_serial_ptys[n].master < 0) continue;
                fcntl(g_serial_ptys[n].master, F_SETFD, 0);
                serial_args.push_back(std::string(kSerialFunctions[n]) + "=" +
                                      std::to_string(g_serial_ptys[n].master));
            }
            if (g_nmea_pty.master >= 0) {
                fcntl(g_nmea_pty.master, F_SETFD, 0);
                nmea_arg = std::to_string(g_nmea_pty.master);
            }
            for (const std::string &a : uart_args) args.insert(args.end(), {"--uart-fd", a.c_str()});
            for (const std::string &a : serial_args) args.insert(args.end(), {"--serial-fd", a.c_str()});
            if (!nmea_arg.empty()) args.insert(args.end(), {"--nmea-fd", nmea_arg.c_str()});
        }
        args.push_back(nullptr);
        execv(c.path.c_str(), const_cast<char *const *>(args.data()));
        fprintf(stderr, "zv_launch: cannot run %s: %s\n", c.path.c_str(), strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    c.pid = pid;
    say("%s started, pid %d", c.name, pid);
    return true;
}

enum class Event { None, Signal, ChildExit, Ready, Timeout };

// Reaps exited children; returns true when one of ours ended.
bool reap(std::initializer_list<Child *> children, Child **ended) {
    bool any = false;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        for (Child *c : children) {
            if (c->pid != pid) continue;
            c->pid = -1;
            c->status = status;
            if (!any) *ended = c;
            any = true;
        }
    }
    return any;
}

// Waits for a signal to the launcher, the end of a child, or (ready_fd >= 0)
// its readiness line.
Event wait_event(int ready_fd, int timeout_ms, std::initializer_list<Child *> children,
                 Child **ended, int *sig) {
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        if (reap(children, ended)) return Event::ChildExit;
        struct pollfd p[2] = {{g_sigfd, POLLIN, 0}, {ready_fd, POLLIN, 0}};
        int wait = deadline < 0 ? -1 : int(std::max<int64_t>(0, deadline - now_ms()));
        int n = poll(p, ready_fd >= 0 ? 2 : 1, wait);
        if (n < 0 && errno != EINTR) return Event::Timeout;
        if (n == 0) return Event::Timeout;
        if (p[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(g_sigfd, &si, sizeof si) == sizeof si && si.ssi_signo != SIGCHLD) {
                *sig = int(si.ssi_signo);
                return Event::Signal;
            }
        }
        if (ready_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
            char buf[16];
            ssize_t r = read(ready_fd, buf, sizeof buf);
            if (r > 0) return Event::Ready;
            // Closed without a word: the child is ending; its exit follows.
            if (r == 0) ready_fd = -1;
        }
    }
}

// Stops a child and waits for it. A stop signal to the launcher that
// arrives meanwhile is not lost: the first is returned (0 for none).
int stop(Child &c, std::initializer_list<Child *> children) {
    int stop_signal = 0;
    if (c.pid < 0) return stop_signal;
    kill(-c.pid, SIGTERM);
    int64_t deadline = now_ms() + kStopTimeoutMs;
    while (c.pid >= 0 && now_ms() < deadline) {
        Child *ended = nullptr;
        int sig = 0;
        if (wait_event(-1, int(deadline - now_ms()), children, &ended, &sig) == Event::Signal && stop_signal == 0)
            stop_signal = sig;
    }
    if (c.pid >= 0) {
        say("%s does not stop; killing it", c.name);
        kill(-c.pid, SIGKILL);
        int status;
        waitpid(c.pid, &status, 0);
        c.pid = -1;
    }
    return stop_signal;
}

std::string describe(int status) {
    char buf[64];
    if (WIFEXITED(status))
        snprintf(buf, sizeof buf, "exit status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(buf, sizeof buf, "signal %s", strsignal(WTERMSIG(status)));
    else
        snprintf(buf, sizeof buf, "status %#x", status);
    return buf;
}

// Identity of the reset-reason file (0 when absent): the chip replaces the
// file on every reset, so a changed inode means a fresh reason.
ino_t reason_id() {
    struct stat st;
    return stat((g_dir + "/reset_reason").c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string read_reason(ino_t before) {
    std::string reason;
    if (reason_id() == before) return "no reason recorded";
    if (FILE *f = fopen((g_dir + "/reset_reason").c_str(), "r")) {
        char line[256];
        if (fgets(line, sizeof line, f)) reason = line;
        fclose(f);
    }
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return reason.empty() ? "no reason recorded" : reason;
}

// The launcher's own reason, for a reset the chip could not record (its
// image was killed): written as the chip writes one, a new file renamed in.
void write_reason(const std::string &reason) {
    const std::string path = g_dir + "/reset_reason", tmp = path + ".new";
    const std::string text = reason + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        say("cannot write %s: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
}

// A child that ended by a signal crashed: "signal N".
std::string crash_text(const Child &c) {
    return std::string(c.name) + " crashed: signal " + std::to_string(WTERMSIG(c.status));
}

void show_links() {
    std::string tty = g_dir + "/tty";
    std::vector<std::string> lines;
    if (DIR *d = opendir(tty.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string link = tty + "/" + e->d_name;
            char target[PATH_MAX] = {};
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) lines.push_back(link + " -> " + target);
        }
        closedir(d);
    }
    std::sort(lines.begin(), lines.end());
    if (lines.empty()) say("  serial ports: none yet (links appear in %s)", tty.c_str());
    for (size_t i = 0; i < lines.size(); ++i) say("  %-13s %s", i ? "" : "serial ports", lines[i].c_str());
}

std::string sibling(const std::string &self_dir, const char *rel) {
    char buf[PATH_MAX];
    std::string p = self_dir + "/" + rel;
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

void usage() {
    fprintf(stderr,
            "usage: zv_launch [--dir DIR] [--messages] [--usb-unplugged] [--trace-events]\n"
            "                 [--test-module [debug] | --blank-flash] [--factory] [--env NAME=VALUE]...\n"
            "                 [--wire gpio8-gpio9] [--wire uart2-loop]\n"
            "Boots apps_image and modem_sim in the run directory DIR (default ./run);\n"
            "restarts them when the chip resets, stops them when it powers off;\n"
            "Ctrl-C stops both. The simulated USB host is on the cable from the first\n"
            "boot unless --usb-unplugged is given. --trace-events: every boot leaves the\n"
            "tracer's configuration word asking for its default software events.\n"
            "--messages: the firmware's F3 messages on this output from the first boot\n"
            "(\"messages on\" on DIR/apps.ctl asks for them later, \"messages off\" stops\n"
            "them); a host that asks for messages holds the CPU awake, so by default\n"
            "none are asked for and the idle processor sleeps.\n"
            "--test-module: a new run directory's file system gets the built-in test\n"
            "module as /core/file_load, which the module manager starts at boot; with\n"
            "\"debug\" its debug form, stopped at its start for a debugger on tty/usb-ser6,\n"
            "and the USB composition 86 (DIAG, SER3, SER5, SER6, MODEM).\n"
            "A new run directory gets a key pair for secure application images in\n"
            "DIR/secure and the key manager and common library signed with it in\n"
            "/firmware/image; --blank-flash keeps its flash blank instead (its first\n"
            "boot formats the file system; no secure applications).\n"
            "A new run directory boots in user mode (its environment gets factory=0,\n"
            "with --blank-flash too); --factory leaves it to the firmware's default,\n"
            "factory mode.\n"
            "--env NAME=VALUE: the firmware environment's NAME is set in the flash\n"
            "image before the first boot (an empty VALUE deletes it); it stays for\n"
            "later boots, as a variable the image sets itself does.\n"
            "--wire: a wire on the board for the loopback tests, none by default:\n"
            "gpio8-gpio9 (pin 8 drives pin 9), uart2-loop (the application UART's\n"
            "transmit line to its receive line, tty/uart4).\n");
}

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string dir = "run";
    bool usb_plugged = true;
    bool test_module = false, test_module_debug = false, blank_flash = false, factory_boot = false;
    std::vector<std::pair<std::string, std::string>> env;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
            dir = argv[++i];
        } else if (!strcmp(argv[i], "--messages")) {
            g_messages = true;
        } else if (!strcmp(argv[i], "--usb-unplugged")) {
            usb_plugged = false;
        } else if (!strcmp(argv[i], "--trace-events")) {
            g_trace_events = true;
        } else if (!strcmp(argv[i], "--env") && i + 1 < argc && strchr(argv[i + 1], '=') != nullptr) {
            const char *setting = argv[++i];
            const char *eq = strchr(setting, '=');
            env.emplace_back(std::string(setting, size_t(eq - setting)), std::string(eq + 1));
        } else if (!strcmp(argv[i], "--wire") && i + 1 < argc &&
                   (!strcmp(argv[i + 1], "gpio8-gpio9") || !strcmp(argv[i + 1], "uart2-loop"))) {
            g_wires.emplace_back(argv[++i]);
        } else if (!strcmp(argv[i], "--factory")) {
            factory_boot = true;
        } else if (!strcmp(argv[i], "--blank-flash")) {
            blank_flash = true;
        } else if (!strcmp(argv[i], "--test-module")) {
            test_module = true;
            if (i + 1 < argc && !strcmp(argv[i + 1], "debug")) {
                test_module_debug = true;
                ++i;
            }
        } else {
            usage();
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (blank_flash && test_module) {
        say("--blank-flash keeps the flash blank: it cannot seed the test module too");
        usage();
        return 2;
    }
    if (!make_dir(dir)) return 1;
    char abs[PATH_MAX];
    if (!realpath(dir.c_str(), abs)) {
        say("cannot resolve %s: %s", dir.c_str(), strerror(errno));
        return 1;
    }
    g_dir = abs;
    if (g_dir.size() > 90) {
        say("run directory path too long for its control socket: %s", g_dir.c_str());
        return 1;
    }
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    std::string self_dir = self;
    self_dir.erase(self_dir.rfind('/'));
    struct stat flash_st;
    const bool fresh_flash = stat((g_dir + "/flash.bin").c_str(), &flash_st) != 0;
    if (!fresh_flash && test_module)
        say("--test-module seeds only a new run directory: %s/flash.bin is kept as it is", g_dir.c_str());
    if (!fresh_flash && blank_flash)
        say("--blank-flash keeps only a new run directory's flash blank: %s/flash.bin is kept as it is",
            g_dir.c_str());
    launch::FlashSeed seed;
    seed.secure_apps = !blank_flash;
    seed.test_module = test_module;
    seed.test_module_debug = test_module_debug;
    seed.fs_image_tool = sibling(self_dir, "../../bin/fs_image");
    seed.test_module_elf = sibling(self_dir, test_module_debug ? "../module_rt/my_module/my_module_debug.elf"
                                                               : "../module_rt/my_module/my_module.elf");
    if (!make_dir(g_dir + "/tty") || !prepare_flash(g_dir + "/flash.bin", seed)) return 1;
    // A new run directory is a module as it leaves the factory line: its
    // environment says "factory" 0, so it boots in user mode; --factory
    // leaves the firmware's own default (factory mode) to its first boot.
    const bool sets_factory = std::any_of(env.begin(), env.end(), [](const auto &e) { return e.first == "factory"; });
    if (fresh_flash && !factory_boot && !sets_factory) env.insert(env.begin(), {"factory", "0"});
    for (const auto &[name, value] : env) {
        std::string why;
        if (!launch::set_env(sibling(self_dir, "../../bin/fw_env"), g_dir + "/flash.bin", name, value, &why)) {
            say("--env %s=%s: %s", name.c_str(), value.c_str(), why.c_str());
            return 1;
        }
        say("firmware environment: %s=%s", name.c_str(), value.c_str());
    }
    for (uint32_t n = 0; n < SIM_UART_CONTROLLERS; ++n) {
        if (sim_pty_make(g_dir.c_str(), sim_uart_line(n)->name, &g_uart_ptys[n]) != 0) return 1;
    }
    for (size_t n = 0; n < std::size(kSerialFunctions); ++n) {
        // A link of an earlier run points at a pty that is gone.
        const std::string link = g_dir + "/tty/" + kSerialFunctions[n];
        unlink(link.c_str());
        if (sim_pty_make(nullptr, kSerialFunctions[n], &g_serial_ptys[n]) != 0) return 1;
        g_serial_ptys[n].link = link;   // the image's, removed with the pty
    }
    if (sim_pty_make(g_dir.c_str(), "nmea", &g_nmea_pty) != 0) return 1;
    // The USB cable's state at the first boot; the image keeps it across
    // chip restarts ("usb plug", "usb unplug").
    if (FILE *f = fopen((g_dir + "/usb_cable").c_str(), "w")) {
        fputs(usb_plugged ? "1\n" : "0\n", f);
        fclose(f);
    }

    Child modem{"modem_sim", sibling(self_dir, "../modem/modem_sim")};
    Child image{"apps_image", sibling(self_dir, "../image/apps_image"), true, true};
    for (Child *c : {&modem, &image}) {
        if (access(c->path.c_str(), X_OK) != 0) {
            say("cannot find %s at %s (build it first)", c->name, c->path.c_str());
            return 1;
        }
    }

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    g_sigfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (g_sigfd < 0) return 1;

    say("run directory %s", g_dir.c_str());
    say("  flash image   %s/flash.bin", g_dir.c_str());
    say("  shared memory %s/smem.bin", g_dir.c_str());
    say("  control       %s/apps.ctl", g_dir.c_str());
    say("  modem control %s/modem.ctl", g_dir.c_str());
    say("  reset reason  %s/reset_reason", g_dir.c_str());
    say("  USB capture   %s/usb.pcap (cable %s)", g_dir.c_str(), usb_plugged ? "plugged" : "unplugged");

    auto both = {&modem, &image};
    int exit_code = 0;
    for (;;) {
        ino_t last_reason = reason_id();  // kept from the last reset
        if (!prepare_shared_memory(g_dir + "/smem.bin")) return 1;
        int irq[2], modem_ready[2], image_ready[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, irq) != 0 ||
            pipe2(modem_ready, O_CLOEXEC) != 0 || pipe2(image_ready, O_CLOEXEC) != 0) {
            say("cannot create the inter-processor channels: %s", strerror(errno));
            return 1;
        }
        Child *ended = nullptr;
        int sig = 0;
        Event ev = Event::None;
        bool crashed = false;   // a child ended by a signal: the chip restarts
        // The modem lays out shared memory before the image boots.
        if (spawn(modem, irq[1], modem_ready[1])) {
            close(modem_ready[1]);
            ev = wait_event(modem_ready[0], kReadyTimeoutMs, both, &ended, &sig);
            if (ev == Event::Ready && spawn(image, irq[0], image_ready[1])) {
                close(image_ready[1]);
                ev = wait_event(image_ready[0], kReadyTimeoutMs, both, &ended, &sig);
            } else {
                close(image_ready[1]);
            }
        } else {
            close(modem_ready[1]);
            close(image_ready[1]);
        }
        for (int fd : {irq[0], irq[1], modem_ready[0], image_ready[0]}) close(fd);

        if (ev == Event::Ready) {
            show_links();
            say("chip up");
            ev = wait_event(-1, -1, both, &ended, &sig);
            // The modem stopping does not stop this processor: the image sees
            // the modem's state bits go down and carries on (or resets the
            // chip, which restarts both).
            while (ev == Event::ChildExit && ended == &modem && image.pid >= 0) {
                say("modem_sim ended (%s); apps_image runs on", describe(modem.status).c_str());
                if (!WIFSIGNALED(modem.status)) {
                    ev = wait_event(-1, -1, both, &ended, &sig);
                    continue;
                }
                // A crash, as a modem's on a bench: the chip restarts and
                // brings the modem back.
                ev = wait_event(-1, kModemCrashResetMs, both, &ended, &sig);
                if (ev == Event::Timeout) {
                    sig = stop(image, both);
                    if (sig != 0) {
                        ev = Event::Signal;
                    } else {
                        write_reason(crash_text(modem));
                        crashed = true;
                        ev = Event::ChildExit;
                        ended = &image;
                    }
                }
            }
        }
        if (ev == Event::ChildExit && ended == &image && WIFSIGNALED(image.status) && !crashed) {
            write_reason(crash_text(image));
            crashed = true;
        }
        if (crashed) {
            say("chip reset (%s); restarting", read_reason(last_reason).c_str());
            sig = stop(modem, both);
            if (sig == 0) continue;
            ev = Event::Signal;
        }
        if (ev == Event::ChildExit && ended == &image && WIFEXITED(image.status) &&
            WEXITSTATUS(image.status) == SIM_EXIT_RESET) {
            say("chip reset (%s); restarting", read_reason(last_reason).c_str());
            sig = stop(modem, both);
            // Stopped while the modem was being stopped: no new boot.
            if (sig == 0) continue;
            ev = Event::Signal;
        }
        if (ev == Event::ChildExit && ended == &image && WIFEXITED(image.status) &&
            WEXITSTATUS(image.status) == SIM_EXIT_DOWNLOAD) {
            // The boot loader waits in download mode for a host that does not
            // exist here: nothing restarts the chip.
            say("chip reset (download mode); not restarting");
            stop(modem, both);
            say("stopped");
            return 0;
        }
        if (ev == Event::ChildExit && ended == &image && WIFEXITED(image.status) &&
            WEXITSTATUS(image.status) == SIM_EXIT_POWER_OFF) {
            // A powered-off module stays off: nothing restarts it.
            say("chip powered off; stopping");
            stop(modem, both);
            say("stopped");
            return 0;
        }
        if (ev == Event::Signal) {
            say("stopping (%s)", strsignal(sig));
        } else if (ev == Event::ChildExit) {
            say("%s ended (%s); stopping", ended->name, describe(ended->status).c_str());
            exit_code = 1;
        } else {
            say("the chip did not come up in %d s; stopping", kReadyTimeoutMs / 1000);
            exit_code = 1;
        }
        stop(image, both);
        stop(modem, both);
        for (SimPtyEnds &p : g_uart_ptys) sim_pty_unmake(&p);
        for (SimPtyEnds &p : g_serial_ptys) sim_pty_unmake(&p);
        sim_pty_unmake(&g_nmea_pty);
        say("stopped");
        return exit_code;
    }
}
