// The shared-memory event log over the indices a hostile modem writes: its
// write index (item 78) and wrap count (item 417), which every processor
// writes, and items placed by the modem with the sizes it chose. The log
// comes up or refuses with its fatal error; writers and the reader keep
// inside the 2,000 records whatever the index and the wrap count say, and
// write nothing but the three items.
//
// Input (little-endian):
//   u8 sizing: bit 0: u16 sizes of items 78 and 417 and a u32 size of item
//      79 follow; else the sizes the log asks for (4, 4 and 40,000)
//   [u16 size 78, u16 size 417, u32 size 79]
//   u32 write index, u32 wrap count
//   then operations, one byte each and their operands:
//     0 u8 u32 u32 u32 u32: an event (log, id, three data words)
//     1 u8 u32: an event of two records (log, id)
//     2 u8 u32: an event from the fatal-error path's writer (log, id)
//     3 u8 u16: a read (log, count of records the buffer holds)
//     4 u32: the modem writes the index
//     5 u32: the modem writes the wrap count
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_shared_memory.h"
#include "smem_log.h"

namespace {

constexpr uint32_t kIndex = 78, kWrap = 417, kRecords = 79;
constexpr uint32_t kRecordBytes = SMEM_LOG_RECORDS * sizeof(smem_log_record);
constexpr uint32_t kMaxItem = 0x10000;
constexpr uint32_t kMaxOps = 64;

uint8_t *place(modem_mproc::ModemMproc &modem, uint32_t id, uint32_t size) {
    return size == 0 ? nullptr : static_cast<uint8_t *>(modem.alloc_legacy(id, size));
}

void body(modem_mproc::ModemMproc &modem, fuzz_shm::Input &in) {
    fuzz_shm::Watch &w = fuzz_shm::watch();
    uint32_t size78 = 4, size417 = 4, size79 = kRecordBytes;
    if (in.u8() & 1) {
        size78 = in.u16();
        size417 = in.u16();
        size79 = std::min<uint32_t>(in.u32(), kRecordBytes + kMaxItem);
    }
    const uint32_t index = in.u32(), wrap = in.u32();

    // The modem's items, each followed by a guard; a size of 0 leaves the
    // item to the image.
    uint8_t *index_item = place(modem, kIndex, size78);
    if (!fuzz_shm::place_guard(modem, false)) return;
    uint8_t *wrap_item = place(modem, kWrap, size417);
    if (!fuzz_shm::place_guard(modem, false)) return;
    uint8_t *records = place(modem, kRecords, size79);
    if (!fuzz_shm::place_guard(modem, false)) return;
    if (index_item && size78 >= 4) w.modem_write(index_item, &index, 4);
    if (wrap_item && size417 >= 4) w.modem_write(wrap_item, &wrap, 4);

    smem_init();
    w.may_touch(0u, modem_mproc::kFixedEnd);
    if (index_item) w.may_write(index_item, (size78 + 7) & ~7u);
    if (wrap_item) w.may_write(wrap_item, (size417 + 7) & ~7u);
    if (records) w.may_write(records, (size79 + 7) & ~7u);
    if (!index_item || !wrap_item || !records) fuzz_shm::allow_legacy_allocation(w, {kIndex, kWrap, kRecords});
    w.arm();
    smem_log();

    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        switch (in.u8() % 6) {
            case 0: {
                const uint32_t log = in.u8() % 3, id = in.u32();
                const uint32_t d1 = in.u32(), d2 = in.u32(), d3 = in.u32();
                smem_log_event(log, id, d1, d2, d3);
                break;
            }
            case 1: {
                const uint32_t log = in.u8() % 3, id = in.u32();
                smem_log_event6(log, id, 1, 2, 3, 4, 5, 6);
                break;
            }
            case 2: {
                const uint32_t log = in.u8() % 3, id = in.u32();
                smem_log_event_static(log, id, 7, 8, 9);
                break;
            }
            case 3: {
                const uint32_t log = in.u8() % 3, count = in.u16() % (SMEM_LOG_RECORDS + 100);
                // The buffer holds exactly count records: a record more is a
                // sanitizer report.
                std::vector<smem_log_record> buffer(count);
                uint32_t lost = 0, left = 0;
                const int32_t got = smem_log_read(log, count, buffer.data(), &lost, &left);
                if (got > int32_t(count) || (got >= 0 && left > SMEM_LOG_RECORDS))
                    fuzz_shm::fail("a read reported more records than the log or the buffer holds");
                break;
            }
            case 4: {
                const uint32_t v = in.u32();
                if (index_item && size78 >= 4) w.modem_write(index_item, &v, 4);
                break;
            }
            case 5: {
                const uint32_t v = in.u32();
                if (wrap_item && size417 >= 4) w.modem_write(wrap_item, &v, 4);
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return fuzz_shm::start({body, nullptr, {}}, {"smem_log.c"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_shm::run(data, size, 2048);
}
