// The NAND part: identification (known parts, maker-0x98 ids, the ONFI
// parameter page), configuration, the partition table, bad-block markers,
// read results and the unique id.
#include <string.h>

#include "byteorder.h"
#include "crc_run.h"
#include "err.h"
#include "flash_internal.h"
#include "msg.h"

namespace flash {

namespace {

// Both markers sit at the first column past the main bytes, on the block's first two pages. The
// length of 4 is what gets read; the check itself looks at the first byte, or the first two on a
// 16-bit bus.
const MarkerTable k_markers_2048 = {{0, 1}, {2048, 2048}, {4, 4}, 16};
const MarkerTable k_markers_4096 = {{0, 1}, {4096, 4096}, {4, 4}, 32};

// Initialisers follow the member order of DeviceRecord, so a member added in the middle shifts the
// values after it. The trailing 2 is match_count: only 0x98 and 0xAC are compared.
const DeviceRecord k_nand4g_a = {8, 0, 1, &k_markers_4096, "NAND4G-A", {0x98, 0xAC}, 2048, 64, 4096, 256,
                                 100, 255, 1, 8, 0, 0, 0, 2};
const DeviceRecord k_nand512_b = {8, 2, 1, &k_markers_2048, "NAND512-B", {0xEF, 0xBA}, 512, 64, 2048, 64,
                                  416, 255, 1, 4, 0, 0, 0, 2};

// One controller kind with its known parts. A kind of 0 ends the list, so the closing entry must
// stay last.
struct ConfigEntry {
    uint32_t kind;
    uint32_t value;
    uint32_t count;
    const DeviceRecord *parts;
    uint32_t reserved;
};
const ConfigEntry k_config_list[] = {
    {2, 0, 1, &k_nand4g_a, 0},
    {3, 0, 1, &k_nand512_b, 0},
    {0, 0, 0, nullptr, 0},
};

// Picks the entry of k_config_list whose parts are compared by id; parts listed under another kind
// are not looked at.
constexpr uint32_t kControllerKind = 3;
constexpr uint32_t kOnfiAttempts = 9;
constexpr uint32_t kOnfiCopy = 256, kOnfiCopies = 8;

// A record with fewer than two id bytes to compare matches nothing; otherwise a count of 0 would
// match whatever part answers. The cap of 8 keeps memcmp inside the id array.
bool id_matches(const DeviceRecord &r, const uint8_t *id) {
    if (r.match_count < 2) return false;
    const uint32_t n = r.match_count > 8 ? 8 : r.match_count;
    return memcmp(r.id, id, n) == 0;
}

// Maker-0x98 ids: geometry from the device code and the fourth byte.
bool decode_maker98(const uint8_t *id, DeviceRecord *rec, MarkerTable *markers) {
    // Capacity in megabits, chosen by the device code. A code outside the list returns false, and
    // flash_nand_identify then goes on to the parameter page.
    uint32_t mbit = 0;
    bool small = false;
    switch (id[1]) {
    case 0xA0: case 0xB0: case 0xC0: case 0xD0: mbit = 512; break;
    case 0xA1: case 0xB1: case 0xC1: case 0xD1: mbit = 1024; break;
    case 0xAA: case 0xBA: case 0xCA: case 0xDA: mbit = 2048; break;
    case 0xAC: case 0xBC: case 0xCC: case 0xDC: mbit = 4096; break;
    case 0xA3: case 0xB3: case 0xC3: case 0xD3: mbit = 8192; break;
    case 0xA5: case 0xB5: case 0xC5: case 0xD5: mbit = 16384; break;
    case 0x79: mbit = 1024; small = true; break;
    case 0x36: case 0x46: mbit = 512; small = true; break;
    default: return false;
    }
    DeviceRecord r{};
    uint32_t block_kb;
    uint32_t ecc_bits = 1;
    if (small) {
        r.page_size = 512;
        r.pages_per_block = 32;
        r.spare_size = 16;
        block_kb = 16;
        r.width = id[1] == 0x46 ? 16 : 8;
    } else {
        // Worked example with 0x15: width 8, page 1024 << 1 = 2048, block 64 << 1 = 128 KiB, so
        // 128 / 2 = 64 pages per block, and spare (4 << 1) << 3 = 64 bytes.
        const uint8_t b3 = id[3];
        r.width = (b3 & 0x40) ? 16 : 8;
        r.page_size = 1024u << (b3 & 3u);
        block_kb = 64u << ((b3 >> 4) & 3u);
        r.pages_per_block = block_kb / (r.page_size / 1024);
        r.spare_size = ((r.page_size / 512) << ((b3 >> 2) & 3u)) << 3;
        const uint32_t sel = (b3 >> 2) & 3u;
        ecc_bits = sel == 2 ? 8 : sel == 3 ? 0 : 1;
    }
    // One megabit is 128 KiB. A 2048 Mbit part with 128 KiB blocks gives 2048 * 128 / 128 = 2048
    // blocks.
    r.block_count = mbit * 128 / block_kb;
    // Sequence 6 means no unique id, which flash_unique_id_read refuses.
    r.uid_sequence = (r.page_size == 2048 || r.page_size == 4096) ? 1 : 6;
    strncpy(r.name, "MAKER98", sizeof r.name - 1);
    memcpy(r.id, id, 4);
    r.match_count = 2;
    r.timing = 200;
    r.value255 = 255;
    r.value1 = 1;
    r.ecc_attr = uint8_t(ecc_bits & 0x1F);
    // Only 2048 and 4096 byte pages with a known ECC need go on, so the small-page codes end here
    // too. Neither output has been written yet, which leaves both untouched for the next way of
    // identifying the part.
    if ((r.page_size != 2048 && r.page_size != 4096) || ecc_bits == 0) return false;
    const uint32_t len = r.width == 16 ? 2 : 1;
    *markers = MarkerTable{{0, 1}, {r.page_size, r.page_size}, {len, len}, r.page_size == 2048 ? 16u : 32u};
    // The record points at the caller's marker table instead of holding a copy, so the two must
    // live equally long. flash_nand_identify passes two members of the same DeviceCtx.
    r.markers = markers;
    *rec = r;
    return true;
}

// CRC-16 of an ONFI copy: polynomial 0x8005, register from 0x4F4E, most
// significant bit first, no inversion.
uint16_t onfi_crc(const uint8_t *p, uint32_t n) { return crc16_8005_run(0x4F4E, p, n); }

// A status-2 answer is retried, the wait doubling from 4096 each time.
template <typename Op>
uint32_t with_retries(Op op) {
    uint32_t status = kHalFailed;
    // Up to nine calls are made. Any status other than kHalControllerError, a failure included,
    // ends the loop at once, and nine such answers in a row hand that status to the caller.
    for (uint32_t attempt = 0; attempt < kOnfiAttempts; ++attempt) {
        status = op();
        if (status != kHalControllerError) break;
    }
    return status;
}

// Builds a record from the part's own description: check the signature, read the parameter page
// into the DMA page buffer, take the first copy with a good CRC, then translate its fields. Both
// outputs are written only after a copy has passed.
bool onfi_probe(DeviceRecord *rec, MarkerTable *markers) {
    uint8_t sig[4];
    if (with_retries([&] { return hal_read_at(0x20, sig); }) != kHalDone) return false;
    if (memcmp(sig, "ONFI", 4) != 0) return false;
    // 2,048 bytes of it, as whole codewords.
    const uint32_t bytes = g_hal.codewords * g_hal.cw_size;
    // The controller writes through the physical address and the code below reads the same bytes
    // through page_va.
    if (with_retries([&] { return hal_read_param_page(g_dma.page_pa, bytes); }) != kHalDone) return false;
    const uint8_t *pp = g_dma.page_va;
    const uint8_t *copy = nullptr;
    // Eight copies of 256 bytes fill the 2,048 bytes read. Each holds its CRC, low byte first, in
    // bytes 254 and 255, computed over the 254 bytes before it; a damaged copy is passed over for
    // the next one.
    for (uint32_t k = 0; k < kOnfiCopies && copy == nullptr; ++k) {
        const uint8_t *c = pp + k * kOnfiCopy;
        if (onfi_crc(c, 254) == le16_get(c + 254)) copy = c;
    }
    if (copy == nullptr) return false;
    DeviceRecord r{};
    memcpy(r.name, copy + 44, 20);
    // The 20-byte field need not end in a null, so its last character gives way to one.
    r.name[19] = '\0';
    r.id[0] = copy[64];
    r.id[1] = 0;
    // Blocks per logical unit times the number of units, so the count covers the whole part.
    r.block_count = le32_get(copy + 96) * copy[100];
    const uint32_t features = le16_get(copy + 6), optional = le16_get(copy + 8);
    r.width = (features & 1u) ? 16 : 8;
    r.page_size = le32_get(copy + 80);
    r.spare_size = le16_get(copy + 84);
    r.pages_per_block = le32_get(copy + 92);
    // The low five bits carry the correctable bits and bit 5 a flag of its own: 8 bits with the
    // optional bit set gives 0x28. flash_nand_configure masks the flag off again before choosing a
    // strength.
    r.ecc_attr = uint8_t((copy[112] & 0x1Fu) | ((optional & 2u) ? 0x20u : 0u));
    // Level 2 needs both the optional and the feature bit, and 512-byte pages get 0. It is stored
    // from bit 4 up: level 2 with optional bit 0 set makes flags1 0x21.
    const uint32_t cache = r.page_size == 512 ? 0u : ((optional & 0x10u) && (features & 0x10u)) ? 2u : 1u;
    r.flags1 = uint8_t((optional & 1u) | (cache << 4));
    // The optional bit decides first, the maker byte only without it; 6 stands for no unique id.
    r.uid_sequence = (optional & 0x20u) ? 4 : r.id[0] == 0x2C ? 2 : 6;
    r.timing = 100;
    r.value255 = 255;
    r.value1 = 1;
    r.match_count = 2;
    const uint32_t len = r.width == 16 ? 2 : 1;
    *markers = r.page_size == 4096 ? k_markers_4096 : k_markers_2048;
    // The shared tables say 4 bytes; this copy is narrowed to one bus unit, and the constants stay
    // as they are.
    markers->length[0] = markers->length[1] = len;
    r.markers = markers;
    *rec = r;
    return true;
}

bool g_onfi_detected = false;   // the last probe identified the part from its parameter page

}  // namespace

// Tries the known parts first, then the maker-0x98 decoding, then the parameter page, and leaves
// the result in dev->record. It needs the DMA regions in place, because the last way reads into
// them. Once the controller has started, each failure shuts it down again.
int32_t flash_nand_identify(DeviceCtx *dev) {
    const ConfigEntry *entry = nullptr;
    for (const ConfigEntry *e = k_config_list; e->kind != 0; ++e) {
        if (e->kind == kControllerKind) entry = e;
    }
    if (entry == nullptr) return FLASH_PROBE_FAIL;
    uint32_t status = kHalFailed;
    // The status starts as failed, so an init that leaves it unset counts as a failure.
    flash_hal_init(entry->kind, entry->value, &status);
    if (status != kHalDone) return FLASH_PROBE_FAIL;
    // hal_read_id is declared for four bytes; the other four stay zero, which matters to a record
    // that asks for more than four to match.
    uint8_t id[8] = {};
    if (hal_read_id(id) != kHalDone) {
        flash_hal_shutdown();
        return FLASH_PROBE_FAIL;
    }
    dev->by_onfi = false;
    g_onfi_detected = false;
    bool found = false;
    // The first match wins and is copied, so later changes to dev->record do not reach the
    // constant table.
    for (uint32_t i = 0; i < entry->count && !found; ++i) {
        if (id_matches(entry->parts[i], id)) {
            dev->record = entry->parts[i];
            found = true;
        }
    }
    // A known part takes precedence over decoding by rule, and an id that cannot be decoded still
    // gets its chance at the parameter page.
    if (!found && id[0] == 0x98) found = decode_maker98(id, &dev->record, &dev->probed_markers);
    if (!found && onfi_probe(&dev->record, &dev->probed_markers)) {
        found = true;
        dev->by_onfi = true;
        g_onfi_detected = true;
    }
    if (!found) {
        MSG_LOG(MSG_LVL_ERROR, "flash_nand_core: no known part, id %x %x", id[0], id[1]);
        flash_hal_shutdown();
        return FLASH_PROBE_FAIL;
    }
    g_hal.value = entry->value;
    return FLASH_OK;
}

// Spreads the record over the device context and the controller state, then has the controller
// words computed. When it returns a failure the device fields are already filled in, so the return
// value must decide whether they are used.
int32_t flash_nand_configure(DeviceCtx *dev, const DeviceRecord *rec) {
    // The name is kept as a pointer into the record. flash_nand_probe passes dev->record, which
    // lives as long as the device.
    dev->name = rec->name;
    dev->type = FLASH_TYPE_NAND;
    dev->tech = (rec->flags2 & 0x0Cu) != 0;
    dev->width = rec->width;
    dev->one = 1;
    dev->maker_id = rec->id[0];
    dev->device_id = rec->id[1];
    dev->version_id = rec->id[2];
    dev->block_count = rec->block_count;
    dev->pages_per_block = rec->pages_per_block;
    dev->page_size = rec->page_size;
    dev->total_page_size = rec->page_size + rec->spare_size;
    dev->ecc_attr = rec->ecc_attr;
    dev->attr2 = rec->attr2;
    // No block known yet; op_get_info reports these as 0xFFFFFFFF.
    dev->mibib[0] = dev->mibib[1] = -1;
    dev->mibib_age = 0;
    if (rec->page_size != 2048 && rec->page_size != 4096 && rec->page_size != 8192) return FLASH_FAIL;
    // Capacity in KiB, in 64 bits so that large parts do not wrap. For NAND512-B, 64 * 2048 / 1024
    // * 512 = 65536, below 0x40000 (256 MiB), so two row cycles; NAND4G-A comes to 524288 and
    // three.
    const uint64_t kb = uint64_t(rec->pages_per_block) * rec->page_size / 1024 * rec->block_count;
    g_hal.row_cycles = kb < 0x40000 ? 2 : 3;
    g_hal.col_cycles = 2;
    g_hal.page_size = rec->page_size;
    g_hal.spare_size = rec->spare_size;
    g_hal.bus_width = rec->width;
    g_hal.ecc_mode = FLASH_ECC_MAIN_SPARE;
    const uint32_t bits = rec->ecc_attr & 0x1Fu;
    if (bits > 16) return FLASH_PROBE_FAIL;
    // Rounds up to a strength the controller offers: 1 or 4 gives 4, 5 gives 8, 9 gives 16. More
    // than 16 has been refused above.
    g_hal.ecc_strength = bits <= 4 ? 4 : bits <= 8 ? 8 : 16;
    g_hal.timing = rec->timing;
    g_hal.lists_ready = false;
    // Must come last, since the current configuration words are derived from the fields set above.
    flash_hal_configure(&g_hal);
    return FLASH_OK;
}

// Gives the client the device's geometry and puts the controller in the client's mode. g_hal is
// shared by all clients, so this runs under the device lock, and c->ecc_mode must be set
// beforehand.
void flash_client_setup(ClientCtx *c) {
    const DeviceCtx *d = c->dev;
    c->pages_per_block = d->pages_per_block;
    c->page_size = d->page_size;
    c->total_page_size = d->total_page_size;
    // Finds the shift that replaces a multiplication by pages per block: 64 pages give 6. The
    // shift is exact only for a power of two, and block-to-page conversions rely on it.
    c->log2_ppb = 0;
    while ((1u << c->log2_ppb) < c->pages_per_block) ++c->log2_ppb;
    // Only raw clients run the controller without ECC; every other mode is
    // ECC over main and spare.
    g_hal.ecc_mode = c->ecc_mode == FLASH_ECC_NONE ? FLASH_ECC_NONE : FLASH_ECC_MAIN_SPARE;
    g_hal.page_size = d->page_size;
    g_hal.timing = d->record.timing;
    flash_hal_configure(&g_hal);
}

// Names compare without case and without a leading "0:", over 16 characters.
const uint8_t *flash_partition_find(const uint8_t *table, const char *name) {
    if (table == nullptr || name == nullptr) return nullptr;
    auto strip = [](const char *s) { return (s[0] == '0' && s[1] == ':') ? s + 2 : s; };
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
    const char *want = strip(name);
    const uint32_t count = le32_get(table + 12);
    // Entries of 28 bytes follow a 16-byte header. The second condition stops after 72 entries,
    // the last that fit in 2048 bytes, whatever count the table claims.
    for (uint32_t i = 0; i < count && 16 + 28 * (i + 1) <= kTablePage; ++i) {
        const uint8_t *e = table + 16 + 28 * i;
        char entry[17];
        // A name may fill all 16 bytes, so it is copied out and given a terminator before being
        // compared.
        memcpy(entry, e, 16);
        entry[16] = '\0';
        const char *have = strip(entry);
        bool same = true;
        // The loop leaves at the first difference or at a shared end, so neither string is read
        // beyond its null. "0:EFS2" matches "efs2", while "efs" fails at its fourth character.
        for (size_t k = 0; k < 16; ++k) {
            if (lower(have[k]) != lower(want[k])) {
                same = false;
                break;
            }
            if (have[k] == '\0') break;
        }
        // The result points into the caller's table, which lets op_open_partition update the entry
        // in place.
        if (same) return e;
    }
    return nullptr;
}

uint32_t flash_block_marker_get(ClientCtx *c, uint32_t block) {
    const MarkerTable *m = c->dev->record.markers;
    RawMode raw;
    uint32_t state = FLASH_BLOCK_GOOD;
    // The first bad marker settles the block; a length of 0 means there is no further marker.
    for (uint32_t i = 0; i < 2 && m->length[i] != 0 && state == FLASH_BLOCK_GOOD; ++i) {
        // Block numbers are relative to the partition. With first_block 10, block 3 and 64 pages
        // per block, the second marker is on page (13 << 6) + 1 = 833.
        const uint32_t page = ((c->first_block + block) << c->log2_ppb) + m->page[i];
        // A 16-bit part counts columns in words, so byte 2048 becomes column 1024.
        const uint32_t column = c->dev->width == 16 ? m->column[i] / 2 : m->column[i];
        // Clears what an earlier transfer left, so that old ones cannot pass for a good marker.
        memset(g_dma.page_va, 0, 4);
        // A marker that cannot be read counts as bad. One that can is good only when its first bus
        // unit is all ones.
        if (hal_read_marker(page, column, m->length[i], g_dma.page_pa) != kHalDone) {
            state = FLASH_BLOCK_BAD;
        } else if (c->dev->width == 16 ? le16_get(g_dma.page_va) != 0xFFFFu : g_dma.page_va[0] != 0xFFu) {
            state = FLASH_BLOCK_BAD;
        }
    }
    return state;
}

// Writes zeros over the whole of each marker page, main and spare, without ECC. The main data of
// those pages is lost.
int32_t flash_block_marker_set(ClientCtx *c, uint32_t block) {
    const MarkerTable *m = c->dev->record.markers;
    RawMode raw;
    memset(g_dma.page_va, 0, c->total_page_size);
    int32_t rc = FLASH_OK;
    for (uint32_t i = 0; i < 2 && m->length[i] != 0; ++i) {
        HalPage p{((c->first_block + block) << c->log2_ppb) + m->page[i], 0, g_dma.page_pa, c->page_size,
                  g_dma.page_pa + c->page_size, c->total_page_size - c->page_size};
        // A failed write does not stop the loop: the second marker is still tried, and marker_get
        // needs only one of them to call the block bad.
        if (hal_write_page(p) != kHalDone) rc = FLASH_FAIL;
    }
    return rc;
}

// Only an uncorrectable status needs a second look; the others translate directly. That look reads
// the page again into the DMA page buffer, so a caller must have taken its data out before.
int32_t flash_read_result(ClientCtx *c, uint32_t status, uint32_t page) {
    if (status == kHalUncorrectable) {
        // A page of ones with a few disturbed cells is still an erased page:
        // count the zero bits in each codeword's parity, read raw.
        uint32_t raw;
        {
            RawMode off;
            HalPage p{page, 0, g_dma.page_pa, c->page_size, g_dma.page_pa + c->page_size,
                      c->total_page_size - c->page_size};
            raw = hal_read_page(p);
        }
        if (raw == kHalControllerError || raw == kHalWrongCodeword) ERR_FATAL_IN("flash_nand_core", raw, page, 0);
        // Parity bytes per codeword: 7 at strength 4, 13 above it.
        const uint32_t parity = g_hal.ecc_strength <= 4 ? 7 : 13;
        status = kHalAllErased;
        for (uint32_t cw = 0; cw < g_hal.codewords; ++cw) {
            uint32_t zeros = 0;
            // In each codeword of the raw page the parity starts after 516 bytes.
            const uint8_t *p8 = g_dma.page_va + cw * g_hal.cw_size + 516;
            for (uint32_t k = 0; k < parity; ++k) zeros += 8 - __builtin_popcount(p8[k]);
            // Five or more zero bits in one codeword's parity mean real data that could not be
            // corrected. Bytes 0xFE and 0xFC among ones count 1 + 2 = 3 and still pass as erased.
            if (zeros >= 5) return FLASH_FAIL;
            if (cw + 1 == g_hal.codewords && zeros != 0) status = kHalErasedFlips;
        }
    }
    switch (status) {
    case kHalDone: return FLASH_OK;
    case kHalErasedFlips:
    case kHalAllErased: return FLASH_PAGE_ERASED;  // the caller's main bytes become ones
    case kHalControllerError:
    case kHalWrongCodeword: ERR_FATAL_IN("flash_nand_core", status, page, 0);
    default: return FLASH_FAIL;
    }
}

int32_t flash_unique_id_read(ClientCtx *c, void *buffer, uint32_t length, uint32_t *out_length) {
    if (out_length) *out_length = 0;
    if (buffer == nullptr || c->dev->record.uid_sequence > 5) return FLASH_FAIL;
    // The part's command sequence would run through the controller's
    // command-list path, which reaches no register on this controller: the
    // buffer stays as filled, and all ones is no id.
    uint8_t *b = g_dma.page_va;
    memset(b, 0xFF, c->page_size);
    // Looks for a value followed by its complement, longest first, stepping by whole pairs: for n
    // = 16, bytes 0 to 15 against 16 to 31, then 32 to 47 against 48 to 63. A page of plain ones
    // holds no such pair, so the search ends in FLASH_FAIL.
    for (uint32_t n = 16; n >= 1; --n) {
        for (uint32_t at = 0; at + 2 * n <= c->page_size; at += 2 * n) {
            bool pair = true;
            for (uint32_t k = 0; k < n && pair; ++k) pair = uint8_t(b[at + k] ^ b[at + n + k]) == 0xFF;
            if (!pair) continue;
            bool ones = true;
            for (uint32_t k = 0; k < n; ++k) ones &= b[at + k] == 0xFF;
            // Ones followed by zeros also form a pair, but they are no id.
            if (ones) continue;
            // A short buffer gets the leading bytes only: a 16-byte id with length 8 copies 8 and
            // reports 8.
            const uint32_t take = n < length ? n : length;
            memcpy(buffer, b + at, take);
            if (out_length) *out_length = take;
            return FLASH_OK;
        }
        if (n == 1) break;
    }
    return FLASH_FAIL;
}

}  // namespace flash

// C linkage lets code outside C++ ask how the part was identified; flash_nand_identify sets the
// flag.
extern "C" int nand_onfi_detected(void) { return flash::g_onfi_detected ? 1 : 0; }
