/*
 * Interrupt lines between two processors of the chip.
 *
 * Each end of a bus signals numbered lines to the other end; a line number
 * means what the receiving end makes of it (the image turns a received
 * number into an edge on that interrupt-controller line; modem_sim reads
 * it as a bit of the image's outgoing IPC register). The two ends are the
 * two sockets of a SOCK_SEQPACKET pair, in one process (unit tests) or in
 * two (the launcher hands one socket to each child).
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>

class SimIrqBus {
public:
    /* Called on the bus's reader thread (a host thread outside the kernel)
     * for every line the other end signals. */
    using Handler = void (*)(void *ctx, uint32_t line);

    SimIrqBus() = default;
    ~SimIrqBus() { close(); }
    SimIrqBus(const SimIrqBus &) = delete;
    SimIrqBus &operator=(const SimIrqBus &) = delete;

    /* A connected pair of sockets for two ends. 0 or -errno. */
    static int make_pair(int fds[2]);

    /* Takes ownership of fd (one socket of a pair) and starts delivering
     * received lines to handler (may be null: received lines are dropped).
     * 0, or -errno. */
    int attach(int fd, Handler handler, void *ctx);
    /* Signals a line at the other end. 0, or -errno (no peer, peer gone). */
    int signal(uint32_t line);
    /* Stops the reader and closes the socket; pending lines are dropped. */
    void close();
    bool attached() const { return fd_.load() >= 0; }

private:
    void reader();

    // Held by signal() and while close() lets the socket go: another
    // thread may still signal while its owner closes the bus.
    std::mutex send_mu_;
    std::atomic<int> fd_{-1};
    int stop_fd_ = -1;  /* eventfd that wakes the reader to stop */
    Handler handler_ = nullptr;
    void *ctx_ = nullptr;
    std::thread thread_;
};
