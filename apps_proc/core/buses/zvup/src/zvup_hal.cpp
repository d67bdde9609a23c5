// The serial engine's register layer.
#include "zvup_hal.h"

#include <algorithm>
#include <initializer_list>

#include "bam.h"
#include "hw_io.h"
#include "zvrt_guard.h"

namespace {

// Gives a serial engine driver its register accesses, with the engine's block address passed into
// each call. Shared helpers do the repeated work: zvup_field_write replaces one field of a
// register, while set_count and remaining pick the register that fits the transfer mode. The only
// state kept between calls is g_use, which records who holds an engine and who used it last, and
// is read and changed with interrupts locked. The zvup_cmd_ functions at the end write no register
// themselves; they queue masked writes as BAM command elements in the caller's descriptor.
uint32_t rd(uint32_t base, uint32_t reg) { return in_dword(base + reg); }
void wr(uint32_t base, uint32_t reg, uint32_t value) { out_dword(base + reg, value); }

// Block size in words of a geometry field.
uint32_t block_words(uint32_t field) {
    // Only the low two bits select an entry, so callers shift the field down without masking it.
    // Field value 3 gives 0 words, which makes the FIFO size derived from it 0 as well.
    constexpr uint32_t k[4] = {1, 4, 8, 0};
    return k[field & 3u];
}

// Serves both directions. FIFO mode has its own count register and ignores single; the other modes
// share reg and may carry the single flag. A count above the mask is refused with 1 before
// anything is written, rather than being cut short.
uint32_t set_count(uint32_t base, uint32_t fifo_reg, uint32_t reg, uint32_t mode, uint32_t count, int single) {
    if (count > ZVUP_COUNT_MASK) return 1;
    if (mode == ZVUP_MODE_FIFO)
        wr(base, fifo_reg, count);
    else
        wr(base, reg, count | (single ? ZVUP_COUNT_SINGLE : 0u));
    return 0;
}

uint32_t remaining(uint32_t base, uint32_t fifo_count, uint32_t count, uint32_t mode) {
    const uint32_t reg = mode == ZVUP_MODE_FIFO ? fifo_count : count;
    // The running counter is the register right after its count register, hence the 4 byte step.
    const uint32_t counter = rd(base, reg + 4) & ZVUP_COUNT_MASK;
    // In BAM mode the counter itself is the answer. Elsewhere it is subtracted from the programmed
    // count: a count of 16 with the counter at 5 leaves 11.
    if (mode == ZVUP_MODE_BAM) return counter;
    return (rd(base, reg) & ZVUP_COUNT_MASK) - counter;
}

// Who holds each engine and whose transfer it made last, by block address.
struct EngineUse {
    // 0 marks an unused slot, so the zero-initialised table starts out empty.
    uint32_t base;
    uint32_t holder;   // 0: free
    uint32_t last;     // 0: nobody's yet
};
// A slot stays bound to its block address until zvup_engine_forget, so this limits the number of
// different engines tracked, not the number held at one time.
constexpr uint32_t kEngines = 12;
EngineUse g_use[kEngines];

// Searches the whole table for the address before claiming the first unused slot, so an engine
// cannot end up with two. Returns null when the table is full. As it may write the table, it has
// to run under the interrupt lock, which both callers take first.
EngineUse *use_of(uint32_t base) {
    EngineUse *free_slot = nullptr;
    for (EngineUse &u : g_use) {
        if (u.base == base) return &u;
        if (u.base == 0 && free_slot == nullptr) free_slot = &u;
    }
    if (free_slot != nullptr) free_slot->base = base;
    return free_slot;
}

}  // namespace

extern "C" {

// Succeeds when the engine is free or already held by the same core. Takes are not counted, so a
// single give frees it. If core 4 gives the engine back and takes it again, switched is 0; if core
// 6 used it in between, switched is 1 and the engine has to be set up again. On ZVUP_ENGINE_BUSY
// switched is left unwritten.
uint32_t zvup_engine_take(uint32_t base, uint32_t core, int *switched) {
    zvrt::IntLock lock;
    EngineUse *u = use_of(base);
    // More engines than the chip has: nothing to share, always set up.
    if (u == nullptr) {
        if (switched != nullptr) *switched = 1;
        return 0;
    }
    if (u->holder != 0 && u->holder != core) return ZVUP_ENGINE_BUSY;
    // Has to come before last is overwritten below, or the comparison would always find the same
    // core.
    if (switched != nullptr) *switched = u->last != core;
    u->holder = core;
    u->last = core;
    return 0;
}

// Ignored unless the caller is the holder. The last user is left in place, because the next take
// compares against it.
void zvup_engine_give(uint32_t base, uint32_t core) {
    zvrt::IntLock lock;
    EngineUse *u = use_of(base);
    if (u != nullptr && u->holder == core) u->holder = 0;
}

// Drops the last users along with the holders, so the next take by a nonzero core reports switched
// for any engine.
void zvup_engine_forget(void) {
    zvrt::IntLock lock;
    for (EngineUse &u : g_use) u = EngineUse{};
}

// Bits outside keep are written as 0, and value is shifted and then clipped to field. With 0x12 in
// the register, keep 0xFF, field 0xF0, shift 4 and value 3, the result is 0x32. The return value
// is what was written, not a read back. The read and the write are separate accesses with no lock
// around them, so callers must not interleave on one register.
uint32_t zvup_field_write(uint32_t base, uint32_t reg, uint32_t keep, uint32_t field, uint32_t shift,
                          uint32_t value) {
    const uint32_t v = (rd(base, reg) & keep & ~field) | ((value << shift) & field);
    wr(base, reg, v);
    return v;
}

const char *zvup_reset(uint32_t base) {
    wr(base, ZVUP_SW_RESET, 1);
    return ZVUP_HAL_VERSION;
}

uint32_t zvup_get_state(uint32_t base) {
    // The valid bit and the state come from one read, so the state returned is the one that the
    // valid bit vouches for.
    const uint32_t s = rd(base, ZVUP_STATE);
    return (s & ZVUP_STATE_VALID) != 0 ? (s & ZVUP_STATE_MASK) : ZVUP_STATE_INVALID;
}

int zvup_state_valid(uint32_t base) { return (rd(base, ZVUP_STATE) & ZVUP_STATE_VALID) != 0; }

// Accepts run, pause and reset; another state returns 1 with the register untouched. Reset is
// requested with its own value, ZVUP_STATE_RESET_REQUEST, not with the state number. The function
// does not wait for the engine to arrive in the new state.
uint32_t zvup_set_state(uint32_t base, uint32_t state, int twice) {
    uint32_t value;
    switch (state) {
    case ZVUP_STATE_RUN:
    case ZVUP_STATE_PAUSE: value = state; break;
    case ZVUP_STATE_RESET: value = ZVUP_STATE_RESET_REQUEST; break;
    default: return 1;
    }
    zvup_field_write(base, ZVUP_STATE, ZVUP_STATE_KEEP, ZVUP_STATE_MASK, 0, value);
    // The repeat applies to reset requests alone; twice has no effect on run or pause.
    if (twice && state == ZVUP_STATE_RESET) zvup_field_write(base, ZVUP_STATE, ZVUP_STATE_KEEP, ZVUP_STATE_MASK, 0, value);
    return 0;
}

void zvup_set_mini_core(uint32_t base, uint32_t core) {
    zvup_field_write(base, ZVUP_CONFIG, ZVUP_CONFIG_KEEP, ZVUP_CONFIG_MINI_CORE_MASK, ZVUP_CONFIG_MINI_CORE_SHIFT, core);
}

void zvup_set_io_modes(uint32_t base, uint32_t out_mode, uint32_t in_mode, int pack, int unpack, int bit_shift) {
    const uint32_t field = ZVUP_IO_OUTPUT_MODE_MASK | ZVUP_IO_INPUT_MODE_MASK | ZVUP_IO_UNPACK_EN | ZVUP_IO_PACK_EN |
                           ZVUP_IO_OUTPUT_BIT_SHIFT_EN;
    const uint32_t value = (out_mode << ZVUP_IO_OUTPUT_MODE_SHIFT) | (in_mode << ZVUP_IO_INPUT_MODE_SHIFT) |
                           (unpack ? ZVUP_IO_UNPACK_EN : 0u) | (pack ? ZVUP_IO_PACK_EN : 0u) |
                           (bit_shift ? ZVUP_IO_OUTPUT_BIT_SHIFT_EN : 0u);
    // The fields were shifted into place above, so the shift here is 0. One write changes both
    // modes and the three enables together, and enables not asked for are cleared.
    zvup_field_write(base, ZVUP_IO_MODES, ZVUP_IO_KEEP, field, 0, value);
    // The FIFO counts are zeroed for a direction in BAM mode, so that a count from an earlier FIFO
    // transfer does not stay behind.
    if (out_mode == ZVUP_MODE_BAM) wr(base, ZVUP_WRITE_COUNT, 0);
    if (in_mode == ZVUP_MODE_BAM) wr(base, ZVUP_READ_COUNT, 0);
}

uint32_t zvup_set_output_count(uint32_t base, uint32_t mode, uint32_t count, int single) {
    return set_count(base, ZVUP_WRITE_COUNT, ZVUP_OUTPUT_COUNT, mode, count, single);
}
uint32_t zvup_set_input_count(uint32_t base, uint32_t mode, uint32_t count, int single) {
    return set_count(base, ZVUP_READ_COUNT, ZVUP_INPUT_COUNT, mode, count, single);
}
uint32_t zvup_output_remaining(uint32_t base, uint32_t mode) {
    return remaining(base, ZVUP_WRITE_COUNT, ZVUP_OUTPUT_COUNT, mode);
}
uint32_t zvup_input_remaining(uint32_t base, uint32_t mode) {
    return remaining(base, ZVUP_READ_COUNT, ZVUP_INPUT_COUNT, mode);
}
// Gives the raw counter in each mode, where zvup_output_remaining subtracts it from the count
// outside BAM mode.
uint32_t zvup_output_counter(uint32_t base, uint32_t mode) {
    return rd(base, mode == ZVUP_MODE_FIFO ? ZVUP_WRITE_COUNTER : ZVUP_OUTPUT_COUNTER) & ZVUP_COUNT_MASK;
}
uint32_t zvup_input_counter(uint32_t base, uint32_t mode) {
    return rd(base, mode == ZVUP_MODE_FIFO ? ZVUP_READ_COUNTER : ZVUP_INPUT_COUNTER) & ZVUP_COUNT_MASK;
}

void zvup_write_output(uint32_t base, uint32_t word) { wr(base, ZVUP_OUTPUT_FIFO, word); }
uint32_t zvup_read_input(uint32_t base) { return rd(base, ZVUP_INPUT_FIFO); }
uint32_t zvup_input_fifo_words(uint32_t base) { return rd(base, ZVUP_INPUT_FIFO_WORDS) & ZVUP_FIFO_WORDS_MASK; }

uint32_t zvup_op_flags(uint32_t base) { return rd(base, ZVUP_OPERATIONAL) & ZVUP_OP_READ_MASK; }
uint32_t zvup_ack_op_flags(uint32_t base, uint32_t flags) {
    // One flag outside the mask refuses the whole request. The write carries just the caller's
    // flags, since writing back a value read from the register would also include flags the caller
    // has not handled.
    if ((flags & ~ZVUP_OP_ACK_MASK) != 0) return 1;
    wr(base, ZVUP_OPERATIONAL, flags);
    return 0;
}
uint32_t zvup_error_flags(uint32_t base) { return rd(base, ZVUP_ERROR_FLAGS) & ZVUP_ERR_READ_MASK; }
uint32_t zvup_ack_error_flags(uint32_t base, uint32_t flags) {
    if ((flags & ~ZVUP_ERR_ACK_MASK) != 0) return 1;
    wr(base, ZVUP_ERROR_FLAGS, flags);
    return 0;
}
void zvup_set_op_mask(uint32_t base, uint32_t mask) {
    // With the same mask as keep and field, nothing of the old value survives: the bits in the
    // mask come from the argument and the rest are written as 0.
    zvup_field_write(base, ZVUP_OPERATIONAL_MASK, ZVUP_OPERATIONAL_MASK_KEEP, ZVUP_OPERATIONAL_MASK_KEEP, 0, mask);
}

void zvup_read_geometry(uint32_t base, zvup_geometry *g) {
    const uint32_t io = rd(base, ZVUP_IO_MODES);
    g->out_block_words = block_words(io >> ZVUP_IO_OUTPUT_BLOCK_SHIFT);
    // The three-bit field is a power of two that starts at 2: 0 means 2 blocks, 3 means 16 and 7
    // means 256. With 4-word blocks, 16 blocks make a FIFO of 64 words.
    g->out_fifo_blocks = 1u << (((io >> ZVUP_IO_OUTPUT_FIFO_SHIFT) & 7u) + 1);
    g->out_fifo_words = g->out_fifo_blocks * g->out_block_words;
    g->in_block_words = block_words(io >> ZVUP_IO_INPUT_BLOCK_SHIFT);
    g->in_fifo_blocks = 1u << (((io >> ZVUP_IO_INPUT_FIFO_SHIFT) & 7u) + 1);
    g->in_fifo_words = g->in_fifo_blocks * g->in_block_words;
    g->hw_version = rd(base, ZVUP_HW_VERSION);
}

void zvup_i2c_set_master_config(uint32_t base, uint32_t value) {
    zvup_field_write(base, ZVUP_I2C_MASTER_CONFIG, ZVUP_I2C_MASTER_CONFIG_KEEP, ZVUP_I2C_MASTER_CONFIG_KEEP, 0, value);
}

void zvup_i2c_set_clock(uint32_t base, uint32_t base_div, uint32_t hs_div, uint32_t cfg1, uint32_t cfg2) {
    // The whole register is replaced, so all four settings are needed on each call. A value too
    // wide for its field is cut, not refused: a base_div of 0x120 is written as 0x20.
    wr(base, ZVUP_I2C_CLOCK_CTL, (base_div & 0xFFu) | ((hs_div & 7u) << ZVUP_I2C_CLK_HS_SHIFT) |
                                     ((cfg1 & 3u) << ZVUP_I2C_CLK_CFG1_SHIFT) | ((cfg2 & 3u) << ZVUP_I2C_CLK_CFG2_SHIFT));
}

uint32_t zvup_i2c_status(uint32_t base) { return rd(base, ZVUP_I2C_STATUS) & ZVUP_I2C_STATUS_READ_MASK; }
void zvup_i2c_ack_status(uint32_t base, uint32_t bits) { wr(base, ZVUP_I2C_STATUS, bits); }
void zvup_i2c_bus_clear(uint32_t base) { wr(base, ZVUP_I2C_BUS_CLEAR, 1); }

// Works on a status word the caller has already read. An inactive bus answers 1 before the state
// fields are looked at; an active one needs clock state 5 together with data state 1 or 4.
int zvup_i2c_clock_held_low(uint32_t status) {
    if ((status & ZVUP_I2C_ST_BUS_ACTIVE) == 0) return 1;
    const uint32_t clk = (status >> ZVUP_I2C_ST_CLK_STATE_SHIFT) & 7u;
    const uint32_t data = (status >> ZVUP_I2C_ST_DATA_STATE_SHIFT) & 0xFu;
    return clk == 5 && (data == 1 || data == 4);
}

// Both lines high is not enough while the bus is still marked active, so all three bits must agree
// in the same status word.
int zvup_i2c_bus_idle(uint32_t status) {
    return (status & ZVUP_I2C_ST_BUS_ACTIVE) == 0 && (status & ZVUP_I2C_ST_SDA_HIGH) != 0 &&
           (status & ZVUP_I2C_ST_SCL_HIGH) != 0;
}

uint32_t zvup_i2c_bus_state(uint32_t status) { return (status >> ZVUP_I2C_ST_BUS_STATE_SHIFT) & 7u; }

void zvup_spi_set_device_params(uint32_t base, const zvup_spi_device_params *p) {
    // The configuration is built from 0 and replaces the register, while the I/O control below is
    // read and modified. clk_phase and opt_word10 work inverted: their bits are set when the
    // parameter is 0.
    uint32_t cfg = 0;
    if (p->opt_word8 != 0) cfg |= ZVUP_SPI_CFG_OPT10;
    if (p->clk_phase == 0) cfg |= ZVUP_SPI_CFG_PHASE0;
    if (p->loopback != 0) cfg |= ZVUP_SPI_CFG_LOOPBACK;
    if (p->opt_word10 == 0) cfg |= ZVUP_SPI_CFG_OPT5;
    wr(base, ZVUP_SPI_CONFIG, cfg);
    uint32_t io = rd(base, ZVUP_SPI_IO_CONTROL);
    const uint32_t cs = p->cs & 3u;
    const uint32_t pol_bit = 1u << (ZVUP_SPI_IO_CS_POLARITY_SHIFT + cs);
    const bool mode_set = (io & ZVUP_SPI_IO_CS_MODE) != 0;
    // Once ZVUP_SPI_IO_CS_MODE is set in the register, the present polarity of this chip select is
    // kept and the parameter is ignored. It must be picked up here, because the next statement
    // clears that bit in io.
    const uint32_t pol = mode_set ? (io & pol_bit) : (p->cs_polarity != 0 ? pol_bit : 0u);
    io &= ~(ZVUP_SPI_IO_CLK_POLARITY | ZVUP_SPI_IO_CLK_ALWAYS_ON | ZVUP_SPI_IO_CS_KEEP_ASSERTED | pol_bit |
            ZVUP_SPI_IO_CS_MASK);
    if (p->clk_polarity != 0) io |= ZVUP_SPI_IO_CLK_POLARITY;
    if (p->clk_always_on != 0) io |= ZVUP_SPI_IO_CLK_ALWAYS_ON;
    if (p->cs_keep_asserted != 0) io |= ZVUP_SPI_IO_CS_KEEP_ASSERTED;
    io |= pol | (cs << ZVUP_SPI_IO_CS_SHIFT);
    wr(base, ZVUP_SPI_IO_CONTROL, io);
    // The register holds one clock less than requested: 1 is written as 0 and 64 as 63. The test
    // for 0 keeps the subtraction from wrapping.
    wr(base, ZVUP_SPI_DEASSERT_WAIT, p->deassert_clocks == 0 ? 0 : (p->deassert_clocks - 1) & 0x3Fu);
}

void zvup_spi_set_transfer_params(uint32_t base, const zvup_spi_transfer_params *p) {
    // Bits 8 to 17 and bit 5 survive; the word length and direction bits start from 0, so nothing
    // of the previous transfer's setting remains.
    uint32_t cfg = rd(base, ZVUP_CONFIG) & (0x3FF00u | (1u << 5));
    // Stored less one, so 8 is written as 7. n must be at least 1, as 0 would wrap to the largest
    // value of the field.
    cfg |= (p->n - 1) & ZVUP_CONFIG_N_MASK;
    // Direction 1 switches input off and 0 switches output off; other values leave both running.
    if (p->direction == 1) cfg |= ZVUP_CONFIG_NO_INPUT;
    if (p->direction == 0) cfg |= ZVUP_CONFIG_NO_OUTPUT;
    wr(base, ZVUP_CONFIG, cfg);
    uint32_t io = rd(base, ZVUP_IO_MODES) & 0x3FFu;
    io |= (p->mode << ZVUP_IO_OUTPUT_MODE_SHIFT) | (p->mode << ZVUP_IO_INPUT_MODE_SHIFT);
    if (p->pack) io |= ZVUP_IO_PACK_EN | ZVUP_IO_UNPACK_EN;
    if (p->bit_shift) io |= ZVUP_IO_OUTPUT_BIT_SHIFT_EN;
    wr(base, ZVUP_IO_MODES, io);
    wr(base, ZVUP_OPERATIONAL_MASK, p->mode == ZVUP_MODE_BAM ? ZVUP_OPERATIONAL_MASK_KEEP : 0u);
    // The output count is used in block mode only and is cleared for the others.
    wr(base, ZVUP_OUTPUT_COUNT, p->mode == ZVUP_MODE_BLOCK ? p->write_words : 0u);
    // In BAM mode equal lengths need no input count: 64 words each way writes 0, while 16 read and
    // 4 written writes 16. Outside BAM mode read_words is always written.
    wr(base, ZVUP_INPUT_COUNT,
       p->mode == ZVUP_MODE_BAM && p->read_words == p->write_words ? 0u : p->read_words);
}

namespace {

// All or nothing: room for the whole list is checked first, so a refused call returns 1 with index
// and size unchanged. At index 5 of 8, a list of four is refused because 9 exceeds the capacity.
uint32_t append(zvup_cmd_desc *d, uint32_t phys, std::initializer_list<const uint32_t *> elements) {
    if (d == nullptr || d->buf == nullptr || d->index + elements.size() > d->capacity) return 1;
    // Each element: register offset, value, mask.
    for (const uint32_t *e : elements) bam_fill_cmd_element(d->buf, d->index++, phys + e[0], BAM_CE_CMD_WRITE, e[1], 0, e[2]);
    // Covers the buffer from its start, not just this call, so several calls can build one
    // descriptor. Four elements make 64 bytes.
    d->size = 16u * d->index;
    return 0;
}

}  // namespace

uint32_t zvup_cmd_state(zvup_cmd_desc *d, uint32_t phys, uint32_t state) {
    // The mask confines the write to the low two bits. Any state other than run is queued as 0,
    // without the check that zvup_set_state makes.
    const uint32_t e[3] = {ZVUP_STATE, state == ZVUP_STATE_RUN ? 1u : 0u, 0x3u};
    return append(d, phys, {e});
}

uint32_t zvup_cmd_core_mode(zvup_cmd_desc *d, uint32_t phys, uint32_t core) {
    const uint32_t e[3] = {ZVUP_CONFIG, core << 8, 0xF00u};
    return append(d, phys, {e});
}

// A queued write cannot look at the register first, so the masks do the work of read and modify: a
// bit inside the mask that is 0 in the value gets cleared. For the same reason the chip select
// polarity always comes from the parameters here.
uint32_t zvup_cmd_spi_device_params(zvup_cmd_desc *d, uint32_t phys, const zvup_spi_device_params *p) {
    if (p == nullptr) return 1;
    uint32_t cfg = 0;
    if (p->clk_phase == 0) cfg |= ZVUP_SPI_CFG_PHASE0;
    if (p->loopback != 0) cfg |= ZVUP_SPI_CFG_LOOPBACK;
    if (p->opt_word10 == 0) cfg |= ZVUP_SPI_CFG_OPT5;
    const uint32_t cs = p->cs & 3u;
    uint32_t io = cs << ZVUP_SPI_IO_CS_SHIFT;
    if (p->cs_polarity != 0) io |= 1u << (ZVUP_SPI_IO_CS_POLARITY_SHIFT + cs);
    if (p->clk_polarity != 0) io |= ZVUP_SPI_IO_CLK_POLARITY;
    if (p->clk_always_on != 0) io |= ZVUP_SPI_IO_CLK_ALWAYS_ON;
    if (p->cs_keep_asserted != 0) io |= ZVUP_SPI_IO_CS_KEEP_ASSERTED;
    // Also one less than requested, but held at the six-bit maximum: 65 clocks give 63.
    const uint32_t wait = p->deassert_clocks == 0 ? 0 : std::min(p->deassert_clocks - 1, 63u);
    const uint32_t e_cfg[3] = {ZVUP_SPI_CONFIG, cfg, 0x320u};
    const uint32_t e_io[3] = {ZVUP_SPI_IO_CONTROL, io, 0x7FCu};
    const uint32_t e_wait[3] = {ZVUP_SPI_DEASSERT_WAIT, wait, 0x3Fu};
    const uint32_t e_mask[3] = {ZVUP_OPERATIONAL_MASK, ZVUP_OPERATIONAL_MASK_KEEP, ZVUP_OPERATIONAL_MASK_KEEP};
    return append(d, phys, {e_cfg, e_io, e_wait, e_mask});
}

uint32_t zvup_cmd_spi_transfer_params(zvup_cmd_desc *d, uint32_t phys, const zvup_spi_transfer_params *p) {
    if (p == nullptr) return 1;
    uint32_t cfg = (p->n - 1) & ZVUP_CONFIG_N_MASK;
    if (p->direction == 1) cfg |= ZVUP_CONFIG_NO_INPUT;
    if (p->direction == 0) cfg |= ZVUP_CONFIG_NO_OUTPUT;
    // A direction above 2 takes bits 6 and 7 out of the mask, so the register keeps what it has
    // there.
    const uint32_t cfg_mask = p->direction <= 2 ? 0xDFu : 0x1Fu;
    uint32_t io = (p->mode << ZVUP_IO_OUTPUT_MODE_SHIFT) | (p->mode << ZVUP_IO_INPUT_MODE_SHIFT);
    if (p->pack) io |= ZVUP_IO_PACK_EN | ZVUP_IO_UNPACK_EN;
    if (p->bit_shift) io |= ZVUP_IO_OUTPUT_BIT_SHIFT_EN;
    const uint32_t e_cfg[3] = {ZVUP_CONFIG, cfg, cfg_mask};
    const uint32_t e_io[3] = {ZVUP_IO_MODES, io, 0x1FC00u};
    const uint32_t e_out[3] = {ZVUP_OUTPUT_COUNT, 0, 0xFFFFu};
    // Follows the BAM case of zvup_spi_set_transfer_params: equal lengths queue 0.
    const uint32_t e_in[3] = {ZVUP_INPUT_COUNT, p->read_words == p->write_words ? 0u : p->read_words, 0xFFFFu};
    return append(d, phys, {e_cfg, e_io, e_out, e_in});
}

}  // extern "C"
