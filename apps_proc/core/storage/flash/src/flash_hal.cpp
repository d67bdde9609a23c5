// The NAND controller layer: configuration words, the command-element
// blocks and the descriptor lists of each operation, and the status checks.
#include <string.h>

#include <algorithm>

#include "bam.h"
#include "byteorder.h"
#include "flash_internal.h"
#include "hw_io.h"
#include "zvrt_mem.h"

namespace flash {

// Turns page reads, programs, erases and id fetches into lists of command elements that the
// controller runs through BAM. An operation calls prepare_lists, patches the variable words of the
// shared blocks in the DMA command region, and strings those blocks into a List. run then does the
// cache upkeep around bam_run, and the status words read back into the same region become a kHal
// code. flash_hal_init must come first, because it fills g_hal and opens the pipes. The blocks and
// g_hal are shared and no lock is taken here, so operations must not overlap.
Hal g_hal;

namespace {

// Controller registers as command elements address them.
constexpr uint32_t kRegCmd = 0x30000, kRegAddr0 = 0x30004, kRegAddr1 = 0x30008, kRegExec = 0x30010,
                   kRegStatus = 0x30014, kRegCfg0 = 0x30020, kRegCfg1 = 0x30024, kRegEccCfg = 0x30028,
                   kRegId = 0x30040, kRegNandStatus = 0x30044, kRegErasedCtl = 0x300E8,
                   kRegErasedStatus = 0x300EC, kRegLoc = 0x30F20,
                   kRegLastLoc = 0x30F40;
constexpr uint32_t kVersionRegister = 0x079A4100u;

// Operations.
constexpr uint32_t kOpReset = 0x0D, kOpFetchId = 0x0B, kOpParamPage = 0x35, kOpReadAll = 0x33,
                   kOpRead = 0x32, kOpReadKind2 = 0x34, kOpProgramAll = 0x36, kOpProgram = 0x39,
                   kOpErase = 0x3A;
constexpr uint32_t kMarkKind3 = 0x38000000u, kMarkPage = 0x78000000u;

constexpr uint32_t kMaxCodewords = 8;
// The mask keeps bits 0 to 5, bit 8 and the codeword number in bits 12 to 15. A good codeword i
// reads 0x20 + i * 4096, for example 0x2020 for codeword 2.
constexpr uint32_t kStatusMask = 0xF13F, kStatusGood = 0x20;

// Command-element blocks in the command region, 32-byte aligned.
constexpr uint32_t kCfgBlock = 0;          // 6 elements
constexpr uint32_t kAddrBlock = 96;        // 2
// Eight codewords of two 16-byte elements take 256 bytes, which ends exactly at kReadIdBlock (128
// + 256 = 384). More than kMaxCodewords would run into it.
constexpr uint32_t kStatusBlocks = 128;    // 2 per codeword
constexpr uint32_t kReadIdBlock = 384;     // 1
constexpr uint32_t kCmdBlock = 416;        // 2
constexpr uint32_t kSpareBlock = 448;      // 16
constexpr uint32_t kResultBlock = 704;     // 2
constexpr uint32_t kLocBlockA = 736;       // 2: all codewords (and the last, version 2)
constexpr uint32_t kLocBlockB = 768;       // 1: the last codeword (version 1)
// Where the reads land.
constexpr uint32_t kStatus1 = 800, kStatus2 = 832, kIdResult = 864, kResults = 868;
// The result words end at 868 + 8 = 876, inside the 3072 bytes that run cleans and invalidates.
static_assert(kResults + 8 <= 3072);

bam_cmd_element *ce(uint32_t off) { return reinterpret_cast<bam_cmd_element *>(g_dma.cmd_va + off); }
uint32_t word_at(uint32_t off) {
    uint32_t v;
    memcpy(&v, g_dma.cmd_va + off, 4);
    return v;
}

void write_el(uint32_t block, uint32_t index, uint32_t reg, uint32_t value) {
    bam_fill_cmd_element(ce(block), index, reg, BAM_CE_CMD_WRITE, value, 0, 0xFFFFFFFFu);
}
// For a read element the data word is the physical address where the controller stores the
// register's value.
void read_el(uint32_t block, uint32_t index, uint32_t reg, uint32_t result_off) {
    bam_fill_cmd_element(ce(block), index, reg, BAM_CE_CMD_READ, g_dma.cmd_pa + result_off, 0, 0);
}

// Packs the offset into bits 0 to 9, the count into bits 16 to 25 and the last mark into bit 31.
// For example, 516 bytes from offset 0, marked last, give 0x82040000.
uint32_t location(uint32_t offset, uint32_t count, bool last) {
    return (last ? 0x80000000u : 0u) | ((count & 0x3FFu) << 16) | (offset & 0x3FFu);
}

// The blocks, once after configuration; their variable words are patched
// per operation.
void prepare_lists() {
    // lists_ready lives in g_hal, so flash_hal_init clears it and the blocks are built again on
    // the next operation.
    if (g_hal.lists_ready) return;
    memset(g_dma.cmd_va, 0, kResults + 8);
    write_el(kCfgBlock, 0, kRegCfg0, 0);
    write_el(kCfgBlock, 1, kRegCfg1, 0);
    write_el(kCfgBlock, 2, kRegEccCfg, 0);
    write_el(kCfgBlock, 3, kRegEccCfg, 0);
    write_el(kCfgBlock, 4, kRegErasedCtl, 3);
    write_el(kCfgBlock, 5, kRegErasedCtl, 0);
    write_el(kAddrBlock, 0, kRegAddr0, 0);
    write_el(kAddrBlock, 1, kRegAddr1, 0);
    for (uint32_t i = 0; i < kMaxCodewords; ++i) {
        read_el(kStatusBlocks + 32 * i, 0, kRegStatus, kStatus1 + 4 * i);
        read_el(kStatusBlocks + 32 * i, 1, kRegErasedStatus, kStatus2 + 4 * i);
    }
    read_el(kReadIdBlock, 0, kRegId, kIdResult);
    write_el(kCmdBlock, 0, kRegCmd, 0);
    write_el(kCmdBlock, 1, kRegExec, 1);
    write_el(kSpareBlock, 0, kRegCmd, 0);
    write_el(kSpareBlock, 1, kRegExec, 1);
    read_el(kResultBlock, 0, kRegNandStatus, kResults);
    read_el(kResultBlock, 1, kRegStatus, kResults + 4);
    write_el(kLocBlockA, 0, kRegLoc, 0);
    write_el(kLocBlockA, 1, kRegLastLoc, 0);
    write_el(kLocBlockB, 0, kRegLoc, 0);
    g_hal.lists_ready = true;
}

// The configuration block from the instance's words; cw_count and address
// cycles for a page operation.
void refresh_config(uint32_t codewords) {
    uint32_t cfg0 = g_hal.cur_cfg0;
    // The field holds the count less one: four codewords are written as 3.
    cfg0 = (cfg0 & ~(7u << 6)) | (((codewords - 1) & 7u) << 6);
    cfg0 = (cfg0 & ~(7u << 27)) | (((g_hal.row_cycles + g_hal.col_cycles) & 7u) << 27);
    ce(kCfgBlock)[0].data = cfg0;
    ce(kCfgBlock)[1].data = g_hal.cur_cfg1;
    // Elements 2 and 3 write the same register in turn, first with bit 1 set and then with the
    // plain word, so their order matters.
    ce(kCfgBlock)[2].data = g_hal.cur_ecc_cfg | 2u;
    ce(kCfgBlock)[3].data = g_hal.cur_ecc_cfg;
    // Elements 4 and 5 go to one register as well: 3 first, then this value, which is 2 for the
    // initial ecc_buf_cfg of 3. Programs and erases send only the first four elements and leave
    // that register alone.
    ce(kCfgBlock)[5].data = g_hal.ecc_buf_cfg & ~1u;
}

void set_address(uint32_t page, uint32_t column) {
    const uint32_t shift = 8 * g_hal.col_cycles;
    // The page is widened before the shift, or its upper bits would be lost. With two column
    // cycles, page 0x12345 and column 0 give 0x123450000, so the words are 0x23450000 and 1.
    const uint64_t a = (uint64_t(page) << shift) | column;
    ce(kAddrBlock)[0].data = uint32_t(a);
    ce(kAddrBlock)[1].data = uint32_t(a >> 32);
}

// Kind 3 needs mark bits on top of the operation code, and page operations carry one bit more than
// the others. The remaining kinds take the bare code.
uint32_t command_word(uint32_t op, bool page_op) {
    if (g_hal.kind != 3) return op;
    return op | (page_op ? kMarkPage : kMarkKind3);
}

// A list being built.
struct List {
    // add makes no bounds check. The longest list is a version 1 read of eight codewords: 3
    // leading blocks, 16 for the codewords and one extra location block, 20 in all.
    Desc d[24];
    uint32_t n = 0;
    void add(uint32_t off, uint32_t elements, uint16_t flags) {
        d[n++] = Desc{g_dma.cmd_pa + off, uint16_t(16 * elements), flags};
    }
    void add_data(uint32_t pa, uint32_t size, uint16_t flags) {
        // Empty pieces are dropped, so callers can add what piece returns without testing the
        // count.
        if (size != 0) d[n++] = Desc{pa, uint16_t(size), flags};
    }
    // First and last command descriptors carry their marks.
    void finish() {
        if (n == 0) return;
        d[0].flags = d[0].flags == kDescExec ? kDescExec : kDescFirstCmd;
        // This replaces whatever flag the last entry had, so a list must not end with an exec
        // descriptor. The lists here end with a status, id or result read.
        d[n - 1].flags = kDescLastCmd;
    }
};

void clean(uint32_t pa, uint32_t len, uint32_t op) {
    if (len != 0) zvrt_mem_cache_clean(pa, len, op, ZVRT_CACHE_DATA);
}

// Cleaning first puts the patched elements into memory, where the controller fetches them.
// Invalidating afterwards makes word_at see the results the controller stored instead of stale
// cache lines.
bool run(List &cmds, List *reads, List *writes) {
    cmds.finish();
    clean(g_dma.cmd_pa, 3072, ZVRT_CACHE_OP_CLEAN);
    const bool ok = bam_run(cmds.d, cmds.n, reads ? reads->d : nullptr, reads ? reads->n : 0,
                            writes ? writes->d : nullptr, writes ? writes->n : 0);
    clean(g_dma.cmd_pa, 3072, ZVRT_CACHE_OP_INVALIDATE);
    return ok;
}

// Only a status with codeword number 0 can pass here. Callers that read several codewords strip
// the number first or compare it themselves.
uint32_t simple_status(uint32_t s) {
    if ((s & kStatusMask) == kStatusGood) return kHalDone;
    return (s & 0x100u) ? kHalControllerError : kHalFailed;
}

// The stream of user bytes of a page: main bytes, then spare bytes. Codeword
// i holds [i * ud, (i + 1) * ud) of it. The descriptors of one codeword cover
// what of main [0, main_len) and spare [page, page + spare_len) it holds.
struct Layout {
    uint32_t ud;          // user bytes per codeword
    uint32_t n;           // codewords
};

// With 516 user bytes, the four codewords of a 2048-byte page hold 2064 bytes, which leaves 16 for
// spare data. With 512 there is no room for any, and without ECC 528 * 4 = 2112 covers the page
// and all 64 spare bytes.
Layout layout_now() {
    const uint32_t ud = g_hal.ecc_mode == FLASH_ECC_NONE   ? g_hal.cw_size
                        : g_hal.ecc_mode == FLASH_ECC_MAIN ? 512u
                                                           : 516u;
    return Layout{ud, g_hal.codewords};
}

// Piece of codeword i inside [lo, hi) of the stream, as {offset in the
// codeword, count}.
void piece(const Layout &l, uint32_t i, uint32_t lo, uint32_t hi, uint32_t *off, uint32_t *count) {
    // Intersects the two ranges. With 516 user bytes, codeword 3 spans 1548 to 2064: main up to
    // 2048 gives offset 0 and count 500, and spare from 2048 to 2064 gives offset 500 and count
    // 16.
    const uint32_t a = std::max(lo, i * l.ud), b = std::min(hi, (i + 1) * l.ud);
    *off = a < b ? a - i * l.ud : 0;
    *count = a < b ? b - a : 0;
}

}  // namespace

// Switches ECC off for the lifetime of the object. The words in g_hal change for all operations in
// that time, and the destructor restores the mode it found, so nested objects unwind correctly.
RawMode::RawMode() : saved_(g_hal.ecc_mode) {
    g_hal.ecc_mode = FLASH_ECC_NONE;
    flash_hal_configure(&g_hal);
}

RawMode::~RawMode() {
    g_hal.ecc_mode = saved_;
    flash_hal_configure(&g_hal);
}

void flash_hal_init(uint32_t kind, uint32_t value, uint32_t *status) {
    // Resetting the whole state also clears up and lists_ready, so nothing from an earlier start
    // is carried over.
    g_hal = Hal{};
    g_hal.kind = kind;
    g_hal.value = value;
    if (kind == 2) {
        g_hal.cfg0 = 0x80540000u;
        g_hal.cfg1 = 0x0004001Cu;
        g_hal.ecc_cfg = 0x42000D10u;
        g_hal.addl_cmd = 0xEC00001Du;
    } else {
        g_hal.cfg0 = 0x00540010u;
        g_hal.cfg1 = 0x00280000u;
        g_hal.ecc_cfg = 0x42000700u;
        g_hal.addl_cmd = 0x0000000Du;
    }
    g_hal.ecc_buf_cfg = 3;
    // Starting geometry: 2048-byte pages on an 8-bit bus. Whoever changes these fields has to call
    // flash_hal_configure again, since codewords, cw_size and the cur_ words are derived from
    // them.
    g_hal.page_size = 2048;
    g_hal.spare_size = 64;
    g_hal.bus_width = 8;
    g_hal.ecc_mode = FLASH_ECC_MAIN_SPARE;
    g_hal.ecc_strength = 4;
    g_hal.row_cycles = 2;
    g_hal.col_cycles = 2;
    g_hal.timing = 100;
    // A top digit of 0 or 1 in the version register means version 1 and anything above means 2.
    // This decides how the last codeword's location is programmed.
    g_hal.version = (in_dword(kVersionRegister) & 0xF0000000u) < 0x20000000u ? 1 : 2;
    flash_hal_configure(&g_hal);
    if (!bam_setup(g_dma.fifo_pa, g_dma.fifo_va)) {
        *status = kHalFailed;
        return;
    }
    g_hal.up = true;
    *status = kHalDone;
}

void flash_hal_shutdown() {
    bam_teardown();
    g_hal.up = false;
}

// Computes words in memory and touches no controller register; they reach the hardware when
// refresh_config copies them into an operation's elements.
void flash_hal_configure(Hal *h) {
    const uint32_t n = h->page_size / 512;
    const bool wide = h->bus_width == 16;
    uint32_t c = h->ecc_strength <= 4 ? 528 : h->ecc_strength <= 8 ? 532 : 544;
    h->codewords = n;
    h->cw_size = wide ? c / 2 : c;
    // Starting from the base words each time keeps bits set for one mode from leaking into the
    // next, which RawMode relies on when it switches back and forth.
    uint32_t cfg0 = h->cfg0, cfg1 = h->cfg1, ecc = h->ecc_cfg;
    cfg1 |= 1u << 27;
    if (wide) cfg1 |= 1u << 1;
    // One more than the page size less the codewords before the last. For 2048-byte pages and
    // 528-byte codewords this is 2048 - 1584 + 1 = 465. c is not halved for a wide bus here,
    // unlike cw_size.
    const uint32_t bb = (h->page_size - (n - 1) * c + 1) & 0x3FFu;
    cfg1 = (cfg1 & ~(0x3FFu << 6)) | (bb << 6);
    // Replaces width bits of v from bit lo upwards with x and cuts off what does not fit, so
    // neighbouring fields stay intact.
    auto field = [](uint32_t v, uint32_t lo, uint32_t width, uint32_t x) {
        const uint32_t m = ((1u << width) - 1u) << lo;
        return (v & ~m) | ((x << lo) & m);
    };
    if (h->ecc_strength <= 4) {
        ecc = field(ecc, 4, 2, 0);
        ecc = field(ecc, 8, 5, wide ? 8 : 7);
    } else if (h->ecc_strength <= 8) {
        ecc = field(ecc, 4, 2, 1);
        if (wide) ecc = field(ecc, 8, 5, 14);
    } else {
        ecc = field(ecc, 4, 2, 3);
        ecc = field(ecc, 8, 5, 26);
    }
    // Spare bytes by strength and mode (8-bit / 16-bit bus).
    const uint32_t strength_row = h->ecc_strength <= 4 ? 0 : h->ecc_strength <= 8 ? 1 : 2;
    static constexpr uint32_t k_spare[3][5] = {
        // mode 3, mode 2 (8 / 16), mode 1 (8 / 16)
        {4, 8, 6, 9, 8},
        {2, 6, 4, 7, 6},
        {1, 5, 4, 6, 6},
    };
    // Picks the column for mode and bus width. Strength 8 with main-only ECC on a 16-bit bus is
    // row 1, column 2, which gives 4.
    const uint32_t col = h->ecc_mode == FLASH_ECC_MAIN_SPARE ? 0
                         : h->ecc_mode == FLASH_ECC_MAIN    ? (wide ? 2 : 1)
                                                            : (wide ? 4 : 3);
    cfg0 = field(cfg0, 23, 4, k_spare[strength_row][col]);
    if (h->ecc_mode == FLASH_ECC_MAIN_SPARE) {
        // 0x40800 is 516 << 9, and 0x204 below is the same 516 for the ECC word. Both must agree
        // with the user bytes that layout_now uses for this mode.
        cfg0 = (cfg0 & ~(0x3FFu << 9)) | 0x40800u;
        ecc = field(ecc, 16, 10, 0x204);
        ecc &= ~1u;
    } else if (h->ecc_mode == FLASH_ECC_MAIN) {
        // The user byte count needs no change here: the base words of both kinds already hold 512
        // in these fields.
        ecc &= ~1u;
    } else {
        ecc |= 1u;
        cfg1 |= 1u << 16;
        if (h->kind == 3 && h->ecc_strength <= 4) {
            ecc = field(ecc, 8, 5, 0);
            // Clears bits 9 to 26, including the spare count placed at bit 23 above, and enters
            // 528 (0x42000 is 528 << 9). It therefore has to follow that step.
            cfg0 = (cfg0 & ~(0x3FFFFu << 9)) | 0x42000u;
        }
    }
    cfg0 = field(cfg0, 27, 3, h->row_cycles + h->col_cycles);
    // The wait count from the part's timing at a scale of 100.
    const uint32_t scale = uint32_t(flash_config_get(22));
    // Adding 0.9 before the cut rounds nearly all fractions up. With scale and timing both 100
    // this is 10.9, so w is 10 and the wait count is (10 - 2) / 2 = 4. w must be at least 1, or
    // the unsigned subtraction wraps.
    const uint32_t w = uint32_t(double(scale * h->timing) * 0.001 + 0.9);
    h->wait_count = (((w + 1) & 0xFEu) - 2) / 2;
    cfg1 = field(cfg1, 17, 6, h->wait_count);
    h->cur_cfg0 = cfg0;
    h->cur_cfg1 = cfg1;
    h->cur_ecc_cfg = ecc;
}

// The id at an address: 4 bytes of the read-id result. The id itself
// (address 0) comes after a reset command.
uint32_t fetch_id(uint32_t address, bool reset_first, uint8_t out[4]) {
    prepare_lists();
    refresh_config(1);
    ce(kAddrBlock)[0].data = address;
    ce(kAddrBlock)[1].data = 0;
    List l;
    l.add(kCfgBlock, 6, kDescCmd);
    l.add(kAddrBlock, 2, kDescCmd);
    if (reset_first) {
        ce(kCmdBlock)[0].data = command_word(kOpReset, false);
        l.add(kCmdBlock, 2, kDescExec);
        l.add(kStatusBlocks, 1, kDescCmd);
    }
    // After a reset the fetch needs a block of its own: both commands sit in memory before the
    // list runs, so patching kCmdBlock twice would leave just the second operation in it.
    const uint32_t fetch = reset_first ? kSpareBlock : kCmdBlock;
    const uint32_t status = reset_first ? kStatusBlocks + 32 : kStatusBlocks;
    ce(fetch)[0].data = command_word(kOpFetchId, false);
    l.add(fetch, 2, kDescExec);
    l.add(status, 1, kDescCmd);
    l.add(kReadIdBlock, 1, kDescCmd);
    if (!run(l, nullptr, nullptr)) return kHalFailed;
    const uint32_t v = word_at(kIdResult);
    // The lowest byte of the register comes first in out. It is stored before the status is
    // checked, so out counts only when the result is kHalDone.
    le32_put(out, v);
    // A failed reset is reported ahead of the fetch's own status.
    const uint32_t s = reset_first ? simple_status(word_at(kStatus1)) : kHalDone;
    // Status blocks are 32 bytes apart and their result words 4, hence the division by 8: block
    // offset 32 leads to kStatus1 + 4.
    return s != kHalDone ? s : simple_status(word_at(kStatus1 + (status - kStatusBlocks) / 8));
}

uint32_t hal_read_id(uint8_t id[4]) { return fetch_id(0, true, id); }

uint32_t hal_read_at(uint32_t address, uint8_t out[4]) { return fetch_id(address, false, out); }

uint32_t hal_read_param_page(uint32_t pa, uint32_t len) {
    prepare_lists();
    const uint32_t n = g_hal.codewords, c = g_hal.cw_size;
    refresh_config(n);
    set_address(0, 0);
    ce(kCmdBlock)[0].data = command_word(kOpParamPage, false);
    ce(kLocBlockA)[0].data = location(0, c, true);
    ce(kLocBlockA)[1].data = location(0, c, true);
    List cmds, reads;
    cmds.add(kCfgBlock, 6, kDescCmd);
    cmds.add(kAddrBlock, 2, kDescCmd);
    cmds.add(kLocBlockA, g_hal.version >= 2 ? 2 : 1, kDescCmd);
    for (uint32_t i = 0; i < n; ++i) {
        cmds.add(kCmdBlock, 2, kDescExec);
        cmds.add(kStatusBlocks + 32 * i, 2, kDescCmd);
        // A codeword that would pass the end of the buffer gets no data descriptor. With len 1536
        // and 528-byte codewords, 0 and 1 are stored and 2 would end at 1584.
        if ((i + 1) * c <= len) reads.add_data(pa + i * c, c, kDescRead);
    }
    // Dropping the lines beforehand keeps a later write-back from overwriting what the controller
    // stores; the second pass removes lines loaded in the meantime.
    clean(pa, len, ZVRT_CACHE_OP_INVALIDATE);
    if (!run(cmds, &reads, nullptr)) return kHalFailed;
    clean(pa, len, ZVRT_CACHE_OP_INVALIDATE);
    for (uint32_t i = 0; i < n; ++i) {
        // The codeword number is masked off because simple_status accepts only number 0.
        const uint32_t s = simple_status(word_at(kStatus1 + 4 * i) & ~0xF000u);
        if (s != kHalDone) return s;
    }
    return kHalDone;
}

uint32_t hal_read_page(const HalPage &p) {
    prepare_lists();
    const Layout l = layout_now();
    const uint32_t n = l.n;
    refresh_config(n);
    set_address(p.page, p.column);
    const uint32_t op = g_hal.ecc_mode == FLASH_ECC_MAIN_SPARE ? kOpReadAll : g_hal.kind == 3 ? kOpRead : kOpReadKind2;
    ce(kCmdBlock)[0].data = command_word(op, true);
    const uint32_t spare_lo = g_hal.page_size, spare_hi = g_hal.page_size + p.spare_len;
    // Codewords other than the last hold main bytes only; the last may hold
    // the spare bytes too.
    uint32_t off_a, count_a, off_b, count_b;
    // Codeword 0 stands for all but the last, so main_len has to be zero or cover those codewords
    // completely.
    piece(l, 0, 0, p.main_len, &off_a, &count_a);
    uint32_t m_off, m_count, s_off, s_count;
    piece(l, n - 1, 0, p.main_len, &m_off, &m_count);
    piece(l, n - 1, spare_lo, spare_hi, &s_off, &s_count);
    // A whole 2048-byte page with 16 spare bytes gives offset 0 and count 500 + 16 = 516 for the
    // last codeword. With spare bytes alone it is offset 500 and count 16.
    off_b = m_count ? m_off : s_off;
    count_b = m_count + s_count;
    ce(kLocBlockA)[0].data = location(off_a, count_a, true);
    ce(kLocBlockA)[1].data = location(off_b, count_b, true);
    ce(kLocBlockB)[0].data = location(off_b, count_b, true);
    List cmds, reads;
    cmds.add(kCfgBlock, 6, kDescCmd);
    cmds.add(kAddrBlock, 2, kDescCmd);
    cmds.add(kLocBlockA, g_hal.version >= 2 ? 2 : 1, kDescCmd);
    uint32_t main_at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Version 1 has no separate register for the last codeword here, so the location is
        // rewritten just before that codeword is executed.
        if (i + 1 == n && g_hal.version < 2) cmds.add(kLocBlockB, 1, kDescCmd);
        cmds.add(kCmdBlock, 2, kDescExec);
        cmds.add(kStatusBlocks + 32 * i, 2, kDescCmd);
        uint32_t mo, mc, so, sc;
        piece(l, i, 0, p.main_len, &mo, &mc);
        piece(l, i, spare_lo, spare_hi, &so, &sc);
        reads.add_data(p.main_pa + main_at, mc, kDescRead);
        main_at += mc;
        // Turns the stream position back into a spare offset: for codeword 3 with 516 user bytes,
        // 1548 + 500 - 2048 = 0.
        if (sc) reads.add_data(p.spare_pa + (i * l.ud + so - spare_lo), sc, kDescRead);
    }
    clean(p.main_pa, p.main_len, ZVRT_CACHE_OP_INVALIDATE);
    clean(p.spare_pa, p.spare_len, ZVRT_CACHE_OP_INVALIDATE);
    if (!run(cmds, &reads, nullptr)) return kHalFailed;
    clean(p.main_pa, p.main_len, ZVRT_CACHE_OP_INVALIDATE);
    clean(p.spare_pa, p.spare_len, ZVRT_CACHE_OP_INVALIDATE);
    uint32_t erased = 0;
    bool uncorrectable = false;
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t s = word_at(kStatus1 + 4 * i);
        if ((s & kStatusMask) == kStatusGood + i * 4096) continue;
        if (s & 0x100u) return kHalControllerError;
        if (((s >> 12) & 0xFu) != i) return kHalWrongCodeword;
        // Reached when the number matches but the status is not good. Bit 6 of the second status
        // word tells an erased codeword from a damaged one.
        if (word_at(kStatus2 + 4 * i) & 0x40u) ++erased;
        else uncorrectable = true;
    }
    if (erased == n) return kHalAllErased;
    // Some codewords erased and others not is no page this driver wrote:
    // the parity check tells a disturbed erased page from a damaged one.
    return uncorrectable || erased != 0 ? kHalUncorrectable : kHalDone;
}

uint32_t hal_write_page(const HalPage &p) {
    prepare_lists();
    const Layout l = layout_now();
    const uint32_t n = l.n;
    refresh_config(n);
    set_address(p.page, p.column);
    const uint32_t op = g_hal.kind == 3 || g_hal.ecc_mode == FLASH_ECC_MAIN_SPARE ? kOpProgramAll : kOpProgram;
    ce(kCmdBlock)[0].data = command_word(op, true);
    const uint32_t spare_lo = g_hal.page_size;
    // The test keeps the unsigned subtraction from wrapping and gives zero when the codewords hold
    // no spare bytes, as in main-only mode.
    const uint32_t spare_user = n * l.ud > g_hal.page_size ? n * l.ud - g_hal.page_size : 0;
    List cmds, writes;
    cmds.add(kCfgBlock, 4, kDescCmd);
    cmds.add(kAddrBlock, 2, kDescCmd);
    // The controller takes whole codewords: bytes the caller does not write
    // are ones, which a program leaves as they are.
    const uint32_t filler = g_dma.page_pa + 2112;
    for (uint32_t i = 0; i < n; ++i) {
        cmds.add(kCmdBlock, 2, kDescExec);
        cmds.add(kStatusBlocks + 32 * i, 2, kDescCmd);
        uint32_t mo, mc, so, sc;
        // Covers the full page size and not main_len, because data must be supplied for all
        // codewords even when the caller writes the spare bytes alone.
        piece(l, i, 0, g_hal.page_size, &mo, &mc);
        piece(l, i, spare_lo, spare_lo + spare_user, &so, &sc);
        const uint32_t main_at = i * l.ud + mo;
        // A piece is taken from the caller whole or replaced whole. With main_len 1000 and 516
        // user bytes, codeword 1 ends at 1032 and becomes filler entirely, so main_len should end
        // on a piece boundary.
        if (mc) writes.add_data(main_at + mc <= p.main_len ? p.main_pa + main_at : filler, mc, kDescWrite);
        const uint32_t spare_at = i * l.ud + so - spare_lo;
        if (sc) writes.add_data(spare_at + sc <= p.spare_len ? p.spare_pa + spare_at : filler, sc, kDescWrite);
    }
    cmds.add(kResultBlock, 2, kDescCmd);
    clean(p.main_pa, p.main_len, ZVRT_CACHE_OP_CLEAN);
    clean(p.spare_pa, p.spare_len, ZVRT_CACHE_OP_CLEAN);
    if (!run(cmds, nullptr, &writes)) return kHalFailed;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t s = word_at(kStatus1 + 4 * i);
        // These bits lie outside kStatusMask, so the comparison below would miss them; they are
        // tested in the first codeword's status. For kind 3 a set bit is a failure or protection,
        // while for the others bit 23 has to be set.
        if (i == 0 && g_hal.kind == 3) {
            if (s & 0x80000u) return kHalFailed;
            if (s & 0x20000u) return kHalProtected;
        } else if (i == 0 && (s & 0x800000u) == 0) {
            return kHalNoWriteStatus;
        }
        if ((s & kStatusMask) == kStatusGood + i * 4096) continue;
        if (s & 0x100u) return kHalControllerError;
        if (((s >> 12) & 0xFu) != i) return kHalWrongCodeword;
        return kHalFailed;
    }
    return kHalDone;
}

// Takes a page number, not a block number: set_address shifts it past the column cycles as it does
// for reads.
uint32_t hal_erase(uint32_t page) {
    prepare_lists();
    refresh_config(1);
    set_address(page, 0);
    ce(kCmdBlock)[0].data = command_word(kOpErase, false);
    List cmds;
    cmds.add(kCfgBlock, 4, kDescCmd);
    cmds.add(kAddrBlock, 2, kDescCmd);
    cmds.add(kCmdBlock, 2, kDescExec);
    cmds.add(kStatusBlocks, 2, kDescCmd);
    cmds.add(kResultBlock, 2, kDescCmd);
    if (!run(cmds, nullptr, nullptr)) return kHalFailed;
    const uint32_t s = word_at(kStatus1);
    if (g_hal.kind == 3) {
        // Erase failure is bit 18 for kind 3, whereas a program reports bit 19; bit 17 means
        // protected in both.
        if (s & 0x40000u) return kHalFailed;
        if (s & 0x20000u) return kHalProtected;
    }
    return simple_status(s);
}

uint32_t hal_read_marker(uint32_t page, uint32_t column, uint32_t length, uint32_t pa) {
    prepare_lists();
    refresh_config(1);
    set_address(page, column);
    ce(kCmdBlock)[0].data = command_word(kOpRead, true);
    // The column is already part of the address, so the location starts at 0. The count field has
    // ten bits, which limits length to 1023.
    ce(kLocBlockA)[0].data = location(0, length, true);
    ce(kLocBlockA)[1].data = location(0, length, true);
    List cmds, reads;
    cmds.add(kCfgBlock, 6, kDescCmd);
    cmds.add(kAddrBlock, 2, kDescCmd);
    cmds.add(kLocBlockA, g_hal.version >= 2 ? 2 : 1, kDescCmd);
    cmds.add(kCmdBlock, 2, kDescExec);
    cmds.add(kStatusBlocks, 2, kDescCmd);
    reads.add_data(pa, length, kDescRead);
    clean(pa, length, ZVRT_CACHE_OP_INVALIDATE);
    if (!run(cmds, &reads, nullptr)) return kHalFailed;
    clean(pa, length, ZVRT_CACHE_OP_INVALIDATE);
    return simple_status(word_at(kStatus1));
}

}  // namespace flash
