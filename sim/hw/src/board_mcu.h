// The board controller model (sim_board_mcu.h), one of the serial engines'
// slaves. Its GPIO line is set by the caller after the lock is given back.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "sim_board_mcu.h"

class BoardMcu {
public:
    using Frame = std::array<uint8_t, SIM_BOARD_MCU_FRAME>;

    void reset();
    void start(bool read);
    void write(uint8_t b);
    uint8_t read();

    void volt(uint32_t supply, uint32_t battery);
    bool send(const uint8_t *bytes, size_t length);
    void fault(int f);
    size_t frames(int direction, uint8_t *out, size_t max);
    uint32_t rejected();
    uint32_t received();
    size_t pending();

private:
    void received_locked();
    void queue_locked(uint16_t command, const std::vector<uint8_t> &payload);
    void update_line();

    std::mutex mu_;
    Frame in_{};
    size_t in_at_ = 0;
    size_t out_at_ = 0;
    std::deque<Frame> out_;
    std::deque<Frame> sent_, got_;
    uint32_t supply_ = 12000, battery_ = 3700;
    int fault_ = SIM_BOARD_MCU_FAULT_NONE;
    uint32_t rejected_ = 0;
    uint32_t received_ = 0;
};
