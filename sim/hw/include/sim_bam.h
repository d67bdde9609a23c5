/*
 * BAM DMA engine model: the register block of one BAM and the engine that
 * runs its pipes, for device models that sit behind a pipe (the NAND
 * controller, UART, USB) and for tests.
 *
 * Registers (byte offsets from the block's base; n = pipe, e = execution
 * environment):
 *   0x0000 control: bit 0 software reset (acts on 1), bit 1 enable
 *   0x0008 descriptor threshold     0x007C configuration
 *   0x0014 / 0x0018 / 0x001C BAM-level interrupt status / clear / enable
 *   0x1000 revision (version in bits 0..7, execution environments 8..11)
 *   0x1008 number of pipes (bits 0..7)
 *   0x1010 / 0x1014 test-bus select / value
 *   0x1024 / 0x1028 / 0x102C error status / address / data of the last
 *          BAM-level error
 *   0x3000 + e * 0x1000 interrupt sources (bit n: pipe n has an enabled
 *          status bit; bit 31: an enabled BAM-level status bit)
 *   0x3004 + e * 0x1000 source mask; 0x300C + e * 0x1000 bit 31: enabled
 *   0x13000 + n * 0x1000 pipe control: bit 1 enable, bit 3 producer,
 *          bit 5 system mode
 *   0x13004 pipe reset (acts on 1)   0x13008 pipe state (bits 2, 3: idle)
 *   0x13010 / 0x13014 / 0x13018 pipe interrupt status / clear / enable
 *   0x1301C / 0x13020 pipe timer value / control (bit 31 resets the value;
 *          the value counts 100 us steps)
 *   0x13800 software offset: the ring offset the engine has processed up to
 *   0x13818 event register: (bytes << 16) | write offset -- the doorbell
 *   0x1381C descriptor FIFO address   0x13820 FIFO sizes (descriptor in
 *          bits 0..15, data in 16..31)   0x13824 data FIFO address
 *   0x13828 event threshold   0x1382C peer destination (the peer pipe's
 *          event register, BAM-to-BAM)
 * Other offsets inside the block are plain storage.
 *
 * Descriptors are 8 bytes in the pipe's descriptor FIFO: the buffer's
 * physical address, then size (bits 0..15) and flags (bit 24 immediate,
 * 27 command, 28 no-wait, 30 end of transfer, 31 interrupt). A doorbell
 * makes the engine walk the descriptors from the software offset to the
 * new write offset. A completed descriptor with end of transfer sets pipe
 * status 0x20, one with the interrupt flag 0x1.
 *
 * System mode: a consumer pipe (control bit 3 clear) moves each
 * descriptor's bytes from memory to the peripheral end; a producer pipe
 * fills the descriptor's buffer from the peripheral end, and completes a
 * descriptor early when the peripheral marks the end of a transfer (the
 * size actually moved and the end-of-transfer flag are written back into
 * the descriptor). A command descriptor's buffer holds 16-byte elements
 * {(type << 24) | 24-bit register address, data, mask, 0}: type 0 writes
 * (data & mask) into the peripheral's register window, type 1 reads the
 * register and stores the value at the physical address in the data word.
 * A no-wait descriptor holds its pipe until the peripheral reports done.
 *
 * BAM-to-BAM: a producer pipe takes bytes from its peripheral into its data
 * FIFO, writes the descriptors itself and rings the peer destination with
 * its software offset; the peer consumer walks them to its own peripheral
 * and rings the producer back with what it has processed.
 *
 * Descriptors, rings and buffers are physical addresses of the chip's
 * memory; one outside mapped memory is a BAM-level error (status 0x4,
 * error address = that address) and stops the pipe until it is reset.
 */
#pragma once

#include "sim_hw_model.h"

#include <stdint.h>

#include <mutex>
#include <vector>

namespace sim_bam {

// Register offsets.
constexpr uint32_t kCtrl = 0x0000, kDescThreshold = 0x0008, kIrqStatus = 0x0014,
                   kIrqClear = 0x0018, kIrqEnable = 0x001C, kConfig = 0x007C,
                   kRevision = 0x1000, kNumPipes = 0x1008, kTestBusSelect = 0x1010,
                   kTestBusValue = 0x1014, kErrStatus = 0x1024, kErrAddress = 0x1028,
                   kErrData = 0x102C;
constexpr uint32_t kEeBase = 0x3000, kEeStride = 0x1000;
constexpr uint32_t kEeSources = 0x0, kEeSourceMask = 0x4, kEeEnable = 0xC;
constexpr uint32_t kPipeBase = 0x13000, kPipeStride = 0x1000;
constexpr uint32_t kPipeCtrl = 0x000, kPipeReset = 0x004, kPipeState = 0x008,
                   kPipeIrqStatus = 0x010, kPipeIrqClear = 0x014, kPipeIrqEnable = 0x018,
                   kPipeTimer = 0x01C, kPipeTimerCtrl = 0x020, kPipeSwOffset = 0x800,
                   kPipeEvent = 0x818, kPipeDescFifo = 0x81C, kPipeFifoSizes = 0x820,
                   kPipeDataFifo = 0x824, kPipeEventThreshold = 0x828, kPipePeer = 0x82C;

// Pipe control bits.
constexpr uint32_t kPipeEnable = 1u << 1, kPipeProducer = 1u << 3, kPipeSystemMode = 1u << 5;

// Descriptor flag bits (in word 1).
constexpr uint32_t kDescImmediate = 1u << 24, kDescCommand = 1u << 27, kDescNoWait = 1u << 28,
                   kDescEot = 1u << 30, kDescInterrupt = 1u << 31;

// Pipe status bits the engine sets.
constexpr uint32_t kStatusInterruptDesc = 0x1, kStatusEot = 0x20;
// BAM-level status bit for an access outside memory.
constexpr uint32_t kBamStatusBusError = 0x4;

constexpr uint32_t kMaxPipes = 31;  // bit 31 of the sources is the block's own

}  // namespace sim_bam

/* The device behind a pipe. A model implements what its pipes use; the
 * defaults take nothing, offer nothing, read 0 and are always done. The
 * engine calls these with its own lock held: an implementation must not
 * call back into the block (kick) while holding a lock these take. */
class SimBamPeripheral {
public:
    virtual ~SimBamPeripheral() = default;
    /* Consumer pipe: bytes of a descriptor for the peripheral; returns how
     * many it took. Fewer stalls the pipe until the peripheral kicks the
     * block. eot: these bytes end a descriptor flagged end of transfer. */
    virtual uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) {
        (void)pipe, (void)data, (void)eot;
        return len;
    }
    /* Producer pipe: up to len bytes into data; returns the count. *end set:
     * these bytes end a transfer. 0 with *end clear stalls the pipe. */
    virtual uint32_t bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) {
        (void)pipe, (void)data, (void)len;
        *end = false;
        return 0;
    }
    /* Command elements: the register window, 24-bit addresses. A write
     * changes only the bits in mask. */
    virtual uint32_t bam_reg_read(uint32_t addr) {
        (void)addr;
        return 0;
    }
    virtual void bam_reg_write(uint32_t addr, uint32_t value, uint32_t mask) {
        (void)addr, (void)value, (void)mask;
    }
    /* False while an operation started through the register window runs. */
    virtual bool bam_done(uint32_t pipe) {
        (void)pipe;
        return true;
    }
    /* The pipe was reset (or the whole block): drop what belonged to it. */
    virtual void bam_pipe_reset(uint32_t pipe) { (void)pipe; }
};

class SimBam : public SimDevice {
public:
    struct Config {
        uint32_t base = 0;
        uint32_t size = 0x15000;
        uint32_t irq = 0;              /* the block's line to this processor; 0 none */
        uint32_t ee = 0;               /* the execution environment whose sources drive it */
        uint32_t version = 0x13;       /* revision bits 0..7 */
        uint32_t ees = 4;              /* execution environments */
        bool enabled_at_reset = false; /* a block another processor brought up */
    };
    /* Pipes: as many as the block's size holds, at most 31. */
    explicit SimBam(const Config &config);
    ~SimBam() override;

    const Config &config() const { return config_; }
    uint32_t pipes() const { return pipes_; }

    /* The block's reset state; peripherals stay attached. */
    void reset();
    /* Puts a peripheral behind a pipe (null: none, and the pipe stalls). */
    void attach(uint32_t pipe, SimBamPeripheral *peripheral);
    /* A peripheral has data, room or completion: the engine runs again.
     * Callable from any thread. */
    void kick();

    /* ---- faults, for tests ---- */
    /* Sets pipe interrupt status bits (0x2, 0x4, 0x8, 0x10, 0x40, 0x80). */
    void raise_pipe_status(uint32_t pipe, uint32_t bits);
    /* A BAM-level error: status bits (0x2, 0x4, 0x8, 0x10), error
     * registers. */
    void raise_bam_error(uint32_t bits, uint32_t address, uint32_t data);

    /* ---- what happened, for tests ---- */
    struct RegWrite {
        uint32_t offset;
        uint32_t value;
    };
    struct Descriptor {
        uint32_t pipe;
        uint32_t address;
        uint32_t size;
        uint32_t flags;    /* bits 24..31 of word 1 */
    };
    /* Register writes and processed descriptors since the last clear (the
     * most recent 65,536 of each). */
    std::vector<RegWrite> register_log();
    std::vector<Descriptor> descriptor_log();
    void clear_logs();
    /* Doorbell writes of a pipe in the register log. */
    uint32_t doorbells(uint32_t pipe);
    /* Reads of a pipe's software offset since the block's reset (software
     * polling for completions reads it); pipe resets keep the count. */
    uint64_t offset_reads(uint32_t pipe);

    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

private:
    struct Pipe;
    void reset_pipe_locked(Pipe &p, uint32_t n);
    void run();
    bool step_pipe(uint32_t n);
    bool step_system(uint32_t n, Pipe &p);
    bool step_b2b_producer(uint32_t n, Pipe &p);
    bool run_commands(Pipe &p, uint32_t n, uint32_t addr, uint32_t size);
    void complete(uint32_t n, Pipe &p, uint32_t address, uint32_t word1);
    void bus_error(uint32_t n, Pipe &p, uint32_t address);
    uint32_t sources_locked() const;
    bool line_locked() const;
    void update_line();
    uint32_t pipe_timer_locked(const Pipe &p) const;
    void log_write(uint32_t offset, uint32_t value);

    Config config_;
    uint32_t pipes_;
    std::recursive_mutex mu_;
    bool running_ = false, again_ = false;
    bool line_ = false;
    uint32_t ctrl_ = 0, irq_status_ = 0, irq_enable_ = 0;
    uint32_t err_status_ = 0, err_address_ = 0, err_data_ = 0;
    uint32_t test_bus_select_ = 0;
    std::vector<uint32_t> ee_mask_;
    std::vector<Pipe> pipe_;
    std::vector<uint32_t> storage_;   /* words not otherwise modelled */
    std::vector<RegWrite> reg_log_;
    std::vector<Descriptor> desc_log_;
    std::vector<std::pair<uint32_t, uint32_t>> peer_writes_;  /* after the lock */
};

/* ---- peripheral ends for tests and benchmarks -------------------------- */

/* Takes every byte into a vector (or only counts them). */
class SimBamByteSink : public SimBamPeripheral {
public:
    explicit SimBamByteSink(bool keep = true) : keep_(keep) {}
    uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) override;
    std::vector<uint8_t> bytes();
    uint64_t count();
    uint32_t transfers();   /* descriptors that ended with end of transfer */
    void clear();

private:
    std::mutex mu_;
    bool keep_;
    std::vector<uint8_t> bytes_;
    uint64_t count_ = 0;
    uint32_t transfers_ = 0;
};

/* Copies every byte into a memory of fixed size, from its start again
 * when full (benchmarks: the cost of moving the bytes, nothing kept). */
class SimBamMemorySink : public SimBamPeripheral {
public:
    explicit SimBamMemorySink(uint32_t size) : mem_(size) {}
    uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) override;
    uint64_t count() const { return count_; }

private:
    std::vector<uint8_t> mem_;
    uint32_t at_ = 0;
    uint64_t count_ = 0;
};

/* Offers queued bytes; each queued block ends with the end of a transfer. */
class SimBamByteSource : public SimBamPeripheral {
public:
    void push(const std::vector<uint8_t> &bytes);
    uint32_t bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) override;
    size_t pending();

private:
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> blocks_;
    size_t at_ = 0;
};

/* A register window of plain words: writes merge under their mask; an
 * operation can be held busy (no-wait descriptors wait for it). */
class SimBamRegisterWindow : public SimBamPeripheral {
public:
    uint32_t bam_reg_read(uint32_t addr) override;
    void bam_reg_write(uint32_t addr, uint32_t value, uint32_t mask) override;
    bool bam_done(uint32_t pipe) override;
    void set(uint32_t addr, uint32_t value);
    uint32_t get(uint32_t addr);
    /* Writes to the window, in order. */
    std::vector<std::pair<uint32_t, uint32_t>> writes();
    void set_busy(bool busy);

private:
    std::mutex mu_;
    std::vector<std::pair<uint32_t, uint32_t>> regs_, writes_;
    bool busy_ = false;
};

/* The chip's block at base (SIM_BAM_*_BASE in sim_chip.h); null for
 * another address. Rebuilding the chip resets it and detaches its
 * peripherals. */
SimBam *sim_chip_bam(uint32_t base);
