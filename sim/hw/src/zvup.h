// Serial-engine model: the register block, FIFOs in FIFO and block modes,
// and the two mini-cores (I2C master over its tag stream, SPI master over
// words of N bits) with the slaves on their buses.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <mutex>

#include "accel.h"
#include "board_mcu.h"
#include "sim_bam.h"
#include "sim_hw_model.h"

class ZvupSlaves;

class SerialEngine : public SimDevice {
public:
    SerialEngine(uint32_t index, ZvupSlaves *slaves) : index_(index), slaves_(slaves) {}
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint64_t accesses();

    // BAM mode: the serial BAM's pipes carry the engine's output and input
    // bytes in place of the FIFOs (a unit of the word size at a time). The
    // output ends with the descriptor that ends a transfer; the input ends at
    // the input count, or with the output when that count is 0. Outside BAM
    // mode or RUN the pipes stall (take and offer nothing).
    void set_bam(SimBam *bam);
    uint32_t bam_take(const uint8_t *data, uint32_t len, bool eot);
    uint32_t bam_offer(uint8_t *data, uint32_t len, bool *end);
    bool bam_output_done();
    bool bam_mode(bool output);
    void bam_pipe_reset(bool output);

    // The engine's geometry: blocks of 4 words, 8 blocks per FIFO.
    static constexpr uint32_t kBlockWords = 4;
    static constexpr uint32_t kFifoWords = 32;

private:
    enum class Tag { Idle, Address, WriteCount, WriteData, ReadCount };

    void soft_reset_locked();
    void set_state_locked(uint32_t value);
    void pump_locked();
    bool i2c_byte_locked(uint8_t b);
    bool spi_unit_locked(uint32_t unit);
    void push_input_locked(uint32_t unit);
    void flush_input_locked();
    void raise_out_done_locked();
    void end_i2c_locked(bool stop);
    bool irq_wanted_locked() const;
    uint32_t unit_bytes() const;
    uint32_t mode_out() const { return (io_modes_ >> 10) & 3u; }
    uint32_t mode_in() const { return (io_modes_ >> 12) & 3u; }
    uint32_t out_limit() const;
    uint32_t in_limit() const;
    uint32_t i2c_status_locked() const;

    const uint32_t index_;
    ZvupSlaves *const slaves_;
    std::mutex mu_;
    uint64_t accesses_ = 0;
    uint32_t config_ = 0, state_ = 0, io_modes_ = 0, op_ = 0, err_ = 0, err_en_ = 0, op_mask_ = 0;
    uint32_t out_count_ = 0, out_counter_ = 0, write_count_ = 0, write_counter_ = 0;
    uint32_t in_count_ = 0, in_counter_ = 0, read_count_ = 0, read_counter_ = 0;
    uint32_t spi_cfg_ = 0, spi_io_ = 0, spi_deassert_ = 0;
    uint32_t i2c_clk_ = 0, i2c_status_ = 0, i2c_master_cfg_ = 0;
    std::deque<uint32_t> out_units_;     // written, not yet on the bus
    std::deque<uint32_t> in_words_;
    uint32_t in_partial_ = 0, in_partial_units_ = 0;
    uint32_t out_blocks_pending_ = 0, in_blocks_pending_ = 0, in_units_since_block_ = 0;
    uint32_t out_asked_ = 0;   // output words asked for by block requests, not yet written
    bool out_done_ = false, in_done_ = false;
    bool irq_high_ = false;
    // BAM mode.
    SimBam *bam_ = nullptr;
    std::deque<uint8_t> bam_in_;
    bool bam_out_end_ = false;
    // I2C mini-core.
    Tag tag_ = Tag::Idle;
    uint8_t last_tag_ = 0;
    uint32_t chunk_left_ = 0;
    bool bus_active_ = false, reading_ = false, nacked_ = false, stalled_ = false, addressed_ = false;
    uint8_t address_ = 0;
    // SPI mini-core.
    bool spi_selected_ = false;
    uint32_t spi_read_left_ = 0;
};

// The serial BAM's pipe pair of the engines: data go to the engine in BAM
// mode; command elements to the engine whose block holds the register.
class SerialEngineBamPort : public SimBamPeripheral {
public:
    SerialEngineBamPort(SerialEngine *engines, uint32_t count, uint32_t tx_pipe)
        : engines_(engines), count_(count), tx_pipe_(tx_pipe) {}
    uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) override;
    uint32_t bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) override;
    uint32_t bam_reg_read(uint32_t addr) override;
    void bam_reg_write(uint32_t addr, uint32_t value, uint32_t mask) override;
    bool bam_done(uint32_t pipe) override;
    void bam_pipe_reset(uint32_t pipe) override;

private:
    SerialEngine *engine(bool output);
    SerialEngine *engine_at(uint32_t addr, uint32_t *offset);
    SerialEngine *const engines_;
    const uint32_t count_, tx_pipe_;
};

// The slaves of every engine's buses; one lock of their own.
class ZvupSlaves {
public:
    void reset();
    // I2C: true when a slave answers the address on engine n.
    bool i2c_start(uint32_t n, uint8_t addr7, bool read);
    void i2c_write(uint32_t n, uint8_t addr7, uint8_t b);
    // False while the slave stretches the clock.
    bool i2c_read(uint32_t n, uint8_t addr7, uint8_t *b);
    void i2c_bus_clear();
    // SPI: one byte exchanged with the slave on chip select cs.
    void spi_select(uint32_t n, uint32_t cs, bool on);
    uint8_t spi_exchange(uint32_t n, uint32_t cs, uint8_t out);

    void eeprom_read(uint32_t offset, uint8_t *out, uint32_t length);
    void eeprom_write(uint32_t offset, const uint8_t *data, uint32_t length);
    void flash_read(uint32_t offset, uint8_t *out, uint32_t length);
    void set_stall(bool on);
    // The charger chip on engine 1 (sim_zvup.h).
    void charger_vbus(bool present);
    uint8_t charger_read(uint8_t reg);
    void charger_write(uint8_t reg, uint8_t value);
    void charger_present(bool present);
    // The board controller on engine 1 (sim_board_mcu.h).
    BoardMcu &board_mcu() { return mcu_; }
    // The accelerometer on engine 1 (sim_accel.h).
    Accel &accel() { return accel_; }

private:
    std::mutex mu_;
    std::array<uint8_t, 256> eeprom_{};
    uint8_t pointer_ = 0;
    bool pointer_next_ = false;
    bool stall_ = false, stalling_ = false;
    std::array<uint8_t, 4096> flash_{};
    uint32_t flash_pos_ = 0;
    uint8_t flash_cmd_ = 0;
    uint32_t flash_addr_ = 0;
    bool flash_we_ = false;
    std::array<uint8_t, 256> charger_{};
    uint8_t charger_pointer_ = 0;
    bool charger_pointer_next_ = false;
    bool charger_vbus_ = false;
    bool charger_absent_ = false;
    BoardMcu mcu_;   // its own lock
    Accel accel_;    // its own lock
};
