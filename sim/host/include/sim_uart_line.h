/*
 * A UART controller's line joined to a pty: what the controller sends goes to
 * the pty as the far side reads it, and what the far side writes is taken
 * only as the line lets it (its ready line, the room the controller has).
 * On a line with flow control a far side that stops reading holds the
 * transmitter; on one without, what the pty cannot take is lost, as bits
 * sent to nobody are. One that writes while the line does not take holds
 * its bytes in the pty, where its writes stall as on a line with flow
 * control. The pty's speed setting plays no part.
 *
 * What the far side wrote reaches the line without a pause of its own: while
 * the pty or this side still holds bytes for the controller, the line does
 * not count as idle, however late the host thread serving it runs.
 *
 * A tap sees every byte the controller sends, whether the far side reads
 * or not; bytes can be put on the receive line ahead of the pty's.
 *
 * A host thread serves the line; the pty stays the caller's.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sim_uart.h"

class SimUartLine : public sim_uart::Host {
public:
    SimUartLine() = default;
    ~SimUartLine() override { leave(); }
    SimUartLine(const SimUartLine &) = delete;
    SimUartLine &operator=(const SimUartLine &) = delete;

    /* Joins controller n's line to the pty master fd (non-blocking). 0, or
     * -errno. */
    int join(uint32_t controller, int master_fd);
    /* Parts from the line (the pty stays open). */
    void leave();
    /* Before join: fn sees what the controller sends. */
    void set_tap(std::function<void(const uint8_t *, size_t)> fn) { tap_ = std::move(fn); }
    /* Bytes the controller receives before anything the far side writes. */
    void inject(const uint8_t *data, size_t length);

    /* sim_uart::Host, with the controller's lock held. */
    size_t take(const uint8_t *data, size_t length) override;
    void changed() override;
    bool holds() override;

private:
    void serve();
    void kick();

    uint32_t controller_ = 0;
    int fd_ = -1;
    int kick_fd_ = -1;
    int stop_fd_ = -1;
    std::atomic<bool> want_out_{false};
    std::atomic<size_t> held_{0};   // read from the pty, not yet taken by the line
    bool lossy_ = false;   // no flow control: the far side cannot hold the line
    std::function<void(const uint8_t *, size_t)> tap_;
    std::mutex inject_mu_;
    std::deque<uint8_t> injected_;
    std::thread thread_;
};
