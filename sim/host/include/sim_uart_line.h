/*
 * A UART controller's line joined to a pty: what the controller sends goes to
 * the pty as the far side reads it, and what the far side writes is taken
 * only as the line lets it (its ready line, the room the controller has).
 * A far side that stops reading holds the transmitter; one that writes while
 * the line does not take holds its bytes in the pty, where its writes stall
 * as on a line with flow control. The pty's speed setting plays no part.
 *
 * A host thread serves the line; the pty stays the caller's.
 */
#pragma once

#include <stdint.h>

#include <atomic>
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

    /* sim_uart::Host, with the controller's lock held. */
    size_t take(const uint8_t *data, size_t length) override;
    void changed() override;

private:
    void serve();
    void kick();

    uint32_t controller_ = 0;
    int fd_ = -1;
    int kick_fd_ = -1;
    int stop_fd_ = -1;
    std::atomic<bool> want_out_{false};
    std::thread thread_;
};
