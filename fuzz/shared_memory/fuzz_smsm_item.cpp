// SMSM over the items a hostile modem writes: the size record (item 419)
// with any host and entry counts, the state words (85) and interrupt masks
// (333) placed with the sizes the modem chose, and its version word (109).
// SMSM starts, or refuses with its fatal error; once up it takes the modem's
// changes and its clients' calls. It touches nothing but these items and the
// fixed area, and writes only its own entry, its own column of masks and its
// own version word.
//
// Input (little-endian):
//   u32 hosts, u32 entries                 item 419 words 0 and 1
//   u8 sizing                              bit 0: u16 sizes of items 85 and
//                                          333 follow; else the modem works
//                                          them out from its counts in 32 bits
//                                          (0 hosts: 5 and 8), as a modem
//                                          whose products wrap would
//   [u16 size 85, u16 size 333]
//   u32 the modem's version word (item 109 word 1; 1 agrees)
//   u32 the modem's state (entry 1), u32 its mask for entry 0
//   then operations, one byte each and their operands:
//     0 u32: the modem sets its state and rings
//     1 u8 u32: the modem writes a state word of item 85 and rings
//     2 u16 u32: the modem writes a mask word of item 333
//     3 u32 u32: the image modifies its entry (clear, set)
//     4 u8 u32: the image registers for bits of an entry
//     5 u8 u32: the image deregisters them
//     6 u8: the image reads an entry and its cached state
//     7 u32: the image's fatal-error path sets its error bit
//     8 u32 u32: the modem rewrites its counts in item 419 and rings
#include <stddef.h>
#include <stdint.h>

#include "fuzz_shared_memory.h"
#include "smsm.h"
#include "smsm_testing.h"

namespace {

constexpr uint32_t kSizeItem = 419, kStates = 85, kMasks = 333, kVersion = 109;
constexpr uint32_t kMaxOps = 48;
constexpr uint32_t kMaxItem = 0x20000;

uint8_t *place(modem_mproc::ModemMproc &modem, uint32_t id, uint32_t size) {
    return static_cast<uint8_t *>(modem.alloc_legacy(id, size));
}

void on_change(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
    if (old_state == new_state) fuzz_shm::fail("a callback for no change");
}

// The modem rings: what its interrupt runs.
void ring() { smsm_test::interrupt(SMSM_MODEM_STATE); }

void body(modem_mproc::ModemMproc &modem, fuzz_shm::Input &in) {
    fuzz_shm::Watch &w = fuzz_shm::watch();
    const uint32_t hosts = in.u32(), entries = in.u32();
    const bool explicit_sizes = in.u8() & 1;
    uint32_t size85, size333;
    if (explicit_sizes) {
        size85 = in.u16();
        size333 = in.u16();
    } else {
        const uint32_t h = hosts == 0 ? 5 : hosts, e = hosts == 0 ? 8 : entries;
        size85 = e * 4;           // in 32 bits, as the modem works it out
        size333 = e * h * 4;
    }
    if (size85 > kMaxItem || size333 > kMaxItem) return;   // no room in the heap for the modem's items
    size85 = (size85 + 7) & ~7u;
    size333 = (size333 + 7) & ~7u;

    // The modem's items, each followed by a guard; a size of 0 leaves the
    // item to the image.
    auto *size_info = place(modem, kSizeItem, 16);
    uint8_t *states = nullptr, *masks = nullptr, *version = nullptr;
    bool placed = size_info != nullptr && fuzz_shm::place_guard(modem, false);
    if (placed && size85 != 0) placed = (states = place(modem, kStates, size85)) != nullptr;
    placed = placed && fuzz_shm::place_guard(modem, false);
    if (placed && size333 != 0) placed = (masks = place(modem, kMasks, size333)) != nullptr;
    placed = placed && fuzz_shm::place_guard(modem, false);
    placed = placed && (version = place(modem, kVersion, 128)) != nullptr;
    placed = placed && fuzz_shm::place_guard(modem, false);
    if (!placed) return;
    w.modem_write(size_info, &hosts, 4);
    w.modem_write(fuzz_shm::offset_of(size_info) + 4, &entries, 4);
    const uint32_t modem_version = in.u32(), modem_state = in.u32(), modem_mask = in.u32();
    w.modem_write(fuzz_shm::offset_of(version) + 4, &modem_version, 4);
    // The counts the image takes when it comes up.
    const uint32_t columns = hosts == 0 ? 5 : hosts, rows = hosts == 0 ? 8 : entries;
    const uint32_t used = std::min<uint32_t>(rows, 8);
    if (states != nullptr && size85 >= 8) w.modem_write(fuzz_shm::offset_of(states) + 4, &modem_state, 4);
    if (masks != nullptr && size333 >= 8) w.modem_write(fuzz_shm::offset_of(masks) + 4, &modem_mask, 4);

    smem_init();
    // SMSM may read the fixed area and its four items; it writes its own
    // entry, its own column of the masks of the first eight entries and its
    // version word.
    w.may_touch(0u, modem_mproc::kFixedEnd);
    w.may_touch(size_info, 16);
    if (states) w.may_touch(states, size85);
    if (masks) w.may_touch(masks, size333);
    w.may_touch(version, 128);
    if (states && size85 >= 4) w.may_write(states, 4);
    if (masks)
        for (uint64_t e = 0; e < used; ++e)
            if ((e * columns + 1) * 4 <= size333) w.may_write(fuzz_shm::offset_of(masks) + uint32_t(e * columns * 4), 4);
    w.may_write(fuzz_shm::offset_of(version) + 32, 4);
    if (!states || !masks) fuzz_shm::allow_legacy_allocation(w, {kStates, kMasks});
    w.arm();

    smsm_init();
    // Up: the counts held, and the items the modem placed are as large as
    // the counts need (worked out here in 64 bits).
    if (hosts > 16 || (hosts != 0 && entries < hosts)) fuzz_shm::fail("SMSM took counts it must refuse");
    const uint64_t need85 = uint64_t{rows} * 4, need333 = need85 * columns;
    if ((states && size85 != ((need85 + 7) & ~7ull)) || (masks && size333 != ((need333 + 7) & ~7ull)))
        fuzz_shm::fail("SMSM came up over items of other sizes than its counts need");

    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        switch (in.u8() % 9) {
            case 0: {
                const uint32_t v = in.u32();
                if (states && size85 >= 8) w.modem_write(fuzz_shm::offset_of(states) + 4, &v, 4);
                ring();
                break;
            }
            case 1: {
                const uint32_t i = in.u8(), v = in.u32();
                if (states && (i + 1) * 4 <= size85) w.modem_write(fuzz_shm::offset_of(states) + i * 4, &v, 4);
                ring();
                break;
            }
            case 2: {
                const uint32_t i = in.u16(), v = in.u32();
                if (masks && (i + 1) * 4 <= size333) w.modem_write(fuzz_shm::offset_of(masks) + i * 4, &v, 4);
                break;
            }
            case 3: {
                const uint32_t clear = in.u32(), set = in.u32();
                smsm_state_modify(SMSM_APPS_STATE, clear, set);
                break;
            }
            case 4: {
                const uint32_t e = in.u8() % used, mask = in.u32();
                smsm_cb_register(e, mask, on_change, nullptr);
                break;
            }
            case 5: {
                const uint32_t e = in.u8() % used, mask = in.u32();
                smsm_cb_deregister(e, mask, on_change);
                break;
            }
            case 6: {
                const uint32_t e = in.u8();
                (void)smsm_state_get(e % used);
                (void)smsm_state_get_cached(e % 8);
                break;
            }
            case 7:
                smsm_state_set_on_error(in.u32());
                break;
            case 8: {
                const uint32_t h = in.u32(), e = in.u32();
                w.modem_write(fuzz_shm::offset_of(size_info), &h, 4);
                w.modem_write(fuzz_shm::offset_of(size_info) + 4, &e, 4);
                ring();
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return fuzz_shm::start({body, smsm_test::release, {}}, {"smsm.c"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_shm::run(data, size, 1024);
}
