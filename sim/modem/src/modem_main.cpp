// modem_sim: the chip's other processors. For now it maps the shared
// regions, listens on the interrupt lines from the image and waits.
#include "sim_irq_bus.h"
#include "sim_shm.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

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

void on_line(void *, uint32_t line) { printf("modem_sim: interrupt line %u from the image\n", line); }

}  // namespace

int main(int argc, char **argv) {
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
    SimSharedRegion smem, msgram;
    if (smem.open_file(shm.c_str(), SIM_SHM_FILE_SMEM_OFFSET, SIM_SMEM_SIZE, SIM_SHM_FILE_SIZE) != 0 ||
        msgram.open_file(shm.c_str(), SIM_SHM_FILE_MSGRAM_OFFSET, SIM_MSGRAM_SIZE,
                         SIM_SHM_FILE_SIZE) != 0)
        return 1;
    SimIrqBus bus;
    if (irq_fd >= 0 && bus.attach(irq_fd, on_line, nullptr) != 0) {
        fprintf(stderr, "modem_sim: cannot use interrupt socket %d\n", irq_fd);
        return 1;
    }
    printf("modem_sim: up (shared memory %s: SMEM 0x%08x+0x%x, message RAM 0x%08x+0x%x)\n",
           shm.c_str(), SIM_SMEM_BASE, SIM_SMEM_SIZE, SIM_MSGRAM_BASE, SIM_MSGRAM_SIZE);
    if (ready_fd >= 0) {
        if (write(ready_fd, "ready\n", 6) != 6) perror("modem_sim: ready");
        close(ready_fd);
    }

    int sig = 0;
    sigwait(&stop, &sig);
    bus.close();
    printf("modem_sim: stopped (%s)\n", strsignal(sig));
    return 0;
}
