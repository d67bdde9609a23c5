/*
 * NAND controller model: the controller of the module's NAND behind the
 * BAM at SIM_BAM_NAND_BASE, over the array of sim_nand.h.
 *
 * Software drives it through BAM pipes: command elements on pipe 2 write
 * and read its registers, write data arrives on pipe 0 (a consumer pipe)
 * and read data leaves on pipe 1 (a producer pipe). Its register window
 * (the addresses command elements carry) is also mapped at
 * SIM_NAND_CTRL_BASE, and its version register at SIM_NAND_VERSION_ADDR.
 *
 * Registers (window offsets):
 *   0x30000 command word: bits 0..7 the operation
 *           0x0D reset, 0x0B read id (address byte 0x00: the id, 0x20: the
 *           ONFI signature), 0x35 parameter page, 0x32/0x33/0x34 page read,
 *           0x36/0x39 page program, 0x3A block erase
 *   0x30004 / 0x30008 address: column in bits 0..15, page from bit 16 on
 *           (writing 0x30004 starts a new page: codeword 0)
 *   0x30010 execute (1): one codeword of a page operation, or the whole
 *           of another operation
 *   0x30014 operation status: 0x20 done, codeword in bits 12..15, 0x10
 *           uncorrectable (or erased), 0x100 controller error, 0x80000
 *           program failed, 0x40000 erase failed
 *   0x30020 / 0x30024 / 0x30028 configuration words 0 and 1, ECC
 *           configuration, decoded as the controller does:
 *           word 0 bits 6..8 codewords per page - 1, bits 9..18 user bytes
 *           per codeword; ECC configuration bit 0 ECC off
 *   0x30040 id (maker in bits 0..7), 0x30044 NAND status
 *   0x300EC erased-codeword status (bit 6: the last codeword read was
 *           erased, all ones)
 *   0x30F20.. / 0x30F40.. read locations (up to four each; the second set
 *           for a page's last codeword): offset bits 0..9, count bits
 *           16..25, bit 31 the last location
 * A read codeword is offered on pipe 1 through the read locations; the
 * operation is done when they are drained. A program codeword is done when
 * its user bytes have arrived on pipe 0; the page is programmed after its
 * last codeword. With ECC on, codewords hold 516 user bytes and the
 * parity of sim_nand.h; erased codewords (all ones) read as erased.
 */
#pragma once

#include "sim_bam.h"
#include "sim_hw_model.h"
#include "sim_nand.h"

#include <stdint.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#define SIM_NAND_CTRL_BASE 0x079B0000u
#define SIM_NAND_VERSION_ADDR 0x079A4100u

/* The fitted part and controller. */
struct SimNandConfig {
    uint8_t id[4] = {0xEF, 0xBA, 0x90, 0x55};
    /* Answers the ONFI signature and reads this parameter page (raw bytes,
     * codeword after codeword) when not empty. */
    std::vector<uint8_t> parameter_page;
    uint32_t version = 0x20000000u;   /* version register: 2 */
};

class SimNandController : public SimBamPeripheral {
public:
    using Config = SimNandConfig;
    static constexpr uint32_t kPipeWrite = 0, kPipeRead = 1, kPipeCommand = 2;

    SimNandController();
    /* A new array (not owned) and part; faults and counts cleared. */
    void reset(sim_nand::Array *array, const Config &config = Config());
    sim_nand::Array *array() { return array_; }

    /* ---- faults ---- */
    /* Programs or erases of a block fail (until cleared). */
    void fail_program(uint32_t block, bool fail);
    void fail_erase(uint32_t block, bool fail);
    /* Only the next page program of the block fails, as a worn page does
     * while the block still takes its bad-block marker. */
    void fail_next_program(uint32_t block);
    /* Seeded wear: each block lasts endurance/2 .. endurance*3/2 erases
     * (from the seed); after that its programs and erases fail. 0: off. */
    void set_wear(uint32_t seed, uint32_t endurance);
    /* Toggles one bit of the stored page (raw column). */
    void flip(uint32_t page, uint32_t column, uint32_t bit);
    /* The next operation never completes: its no-wait descriptor holds the
     * command pipe until the pipe is reset. */
    void lose_completion();
    /* The chip loses power at the n-th (1-based, counted from now) program
     * or erase: a seeded part of that page is programmed or of that block
     * erased, then the chip resets with the reason "power cut". */
    enum class Cut { None, Program, Erase };
    void set_power_cut(Cut kind, uint32_t n, uint32_t seed);

    /* ---- what happened ---- */
    uint32_t erase_count(uint32_t block);
    uint32_t programs();
    uint32_t erases();
    /* Page programs that found the page not erased: a page must be erased
     * between two programs (a second program only clears more bits and
     * leaves the code words garbled). Each is counted and its page kept. */
    uint32_t reprograms();
    std::vector<uint32_t> reprogrammed_pages();   /* the most recent 64 */
    std::vector<uint32_t> bad_blocks();    /* blocks whose marker says bad */
    /* Operations executed since the reset: the command word's operation
     * and address word 0 at the execute (the most recent 4,096). */
    struct Operation {
        uint32_t op;
        uint32_t address;
    };
    std::vector<Operation> operations();
    /* Last values of the configuration words (0x30020.., 0x30028). */
    uint32_t config_word(uint32_t n);
    /* Lines of the control socket's "nand" command. */
    std::string describe();
    /* Handles "nand ..." arguments; false with the reason in out. */
    bool control(const std::string &args, std::string &out);

    /* ---- the page itself, as the controller programs and reads it, for
     * benchmarks: one page through the code without the BAM ---- */
    void program_page_direct(uint32_t page, const uint8_t *main, const uint8_t *spare16);
    int read_page_direct(uint32_t page, uint8_t *main, uint8_t *spare16);

    /* ---- SimBamPeripheral ---- */
    uint32_t bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) override;
    uint32_t bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) override;
    uint32_t bam_reg_read(uint32_t addr) override;
    void bam_reg_write(uint32_t addr, uint32_t value, uint32_t mask) override;
    bool bam_done(uint32_t pipe) override;
    void bam_pipe_reset(uint32_t pipe) override;

    /* The bus views of the register window and the version register. */
    SimDevice &window() { return window_; }
    SimDevice &version_register() { return version_; }

private:
    struct Window : SimDevice {
        SimNandController *c;
        uint32_t read32(uint32_t offset) override { return c->bam_reg_read(0x30000 + offset); }
        void write32(uint32_t offset, uint32_t value) override {
            c->bam_reg_write(0x30000 + offset, value, 0xFFFFFFFFu);
        }
    };
    struct Version : SimDevice {
        SimNandController *c;
        uint32_t read32(uint32_t) override;
        void write32(uint32_t, uint32_t) override {}
    };

    uint32_t &reg(uint32_t addr);
    void execute_locked();
    void read_codeword_locked(bool parameter_page);
    void program_codeword_locked();
    void check_erased_locked(uint32_t page);
    void erase_locked();
    bool block_fails_locked(uint32_t block, bool erase) const;
    [[noreturn]] void cut_locked(uint32_t page_or_block);
    uint32_t page_locked() const;
    uint32_t codewords_locked() const;
    bool ecc_on_locked() const;
    uint32_t user_bytes_locked() const;

    std::mutex mu_;
    Window window_;
    Version version_;
    sim_nand::Array *array_ = nullptr;
    Config config_;
    std::vector<uint32_t> regs_;         // 0x30000..0x30FFF
    uint32_t nowhere_ = 0;               // any other address
    uint32_t cw_ = 0;                    // next codeword of the page operation
    bool busy_ = false;                  // a codeword waits for data or its reader
    bool lost_ = false, lose_next_ = false;
    bool program_waiting_ = false;
    bool program_fails_ = false;
    std::vector<uint8_t> out_, in_, page_raw_, read_raw_;
    size_t out_at_ = 0;
    std::set<uint32_t> fail_program_, fail_erase_, fail_next_program_;
    uint32_t wear_seed_ = 0, endurance_ = 0;
    std::vector<uint32_t> erase_counts_;
    uint32_t programs_ = 0, erases_ = 0, reprograms_ = 0;
    std::vector<uint32_t> reprogrammed_;
    std::vector<Operation> ops_;
    Cut cut_ = Cut::None;
    uint32_t cut_at_ = 0, cut_seed_ = 0, cut_count_ = 0;
};

/* The chip's controller (null before sim_chip_init). */
SimNandController *sim_chip_nand(void);
