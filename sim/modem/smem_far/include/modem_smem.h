/*
 * The modem's side of shared memory, state bits and point-to-point state
 * tables, written from the shared layouts (never from the image's code).
 *
 * modem_sim runs it against the run directory's file; unit tests run it in
 * their own process against the chip's regions, so both ends of every
 * protocol are real code. One ModemMproc object plays the boot loader (the
 * layout of shared memory) and the booted modem (its items, its SMSM entry,
 * its SMP2P table towards this processor).
 *
 * Calls may come from any host thread; the object serialises them. The
 * owner delivers the lines the image signals (on_line) and carries the lines
 * the modem raises (the raise hook).
 */
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace modem_mproc {

// ---- the shared layouts, as the modem knows them ----------------------

constexpr uint32_t kFixedEnd = 8648;          // end of item 8
constexpr uint32_t kHeapInfoOffset = 192;     // item 1
constexpr uint32_t kAllocTableOffset = 208;   // item 2
constexpr uint32_t kVersionOffset = 64;       // item 3
constexpr uint32_t kItems = 498;
constexpr uint32_t kTocSize = 4096;
constexpr uint32_t kTocMagic = 0x434F5424;    // "$TOC"
constexpr uint32_t kPartMagic = 0x54525024;   // "$PRT"
constexpr uint16_t kCanary = 0xA5A5;
constexpr uint16_t kHostApps = 0, kHostModem = 1;
constexpr uint16_t kHostCommon = 0xFFFE;

// Items of the state-bit protocols.
constexpr uint32_t kSmsmSizeItem = 419, kSmsmStateItem = 85, kSmsmMaskItem = 333;
constexpr uint32_t kSmsmVersionItem = 109;
constexpr uint32_t kSmp2pAppsOut = 428;   // the image's table towards the modem
constexpr uint32_t kSmp2pModemOut = 435;  // the modem's table towards the image
constexpr uint32_t kSmp2pMagic = 0x504D5324;  // "$SMP"
constexpr uint32_t kSmp2pEntries = 16;
constexpr uint32_t kSmp2pTableSize = 20 + kSmp2pEntries * 20;

// Lines, as the image numbers them. The image rings the modem through bits
// of its IPC register (modem = target 2: bits 12 + kind); the modem raises
// interrupt-controller lines of the image.
constexpr uint32_t kLineFromAppsSmsm = 13, kLineFromAppsSmp2p = 14;
constexpr uint32_t kLineToAppsSmsm = 58, kLineToAppsSmp2p = 59;

// Hardware mutexes: 3 guards allocation and look-up, 2 the event log. The
// modem's owner value is 2.
constexpr uint32_t kAllocLock = 3;
constexpr uint32_t kModemLockValue = 2;

struct Shared {
    uint8_t *smem = nullptr;            // the block
    uint32_t size = 0;
    volatile uint32_t *mutex = nullptr; // TCSR lock words
};

// How the boot loader cuts the block. Partitions sit below the table of
// contents, highest first; the legacy heap ends where they begin.
struct Layout {
    bool toc = true;
    uint32_t modem_partition = 0x40000;   // shared with the modem, 0: none
    uint32_t common_partition = 0x4000;   // hosts 0xFFFE, 0: none
    uint32_t cache_line = 64;
    uint32_t smem_version = 0x000B2002;   // the modem's version word
};

// The boot loader's work, before any processor runs: the block zeroed, then
// the fixed area, the heap, the table of contents and the partition
// headers. Returns the offset of the partition shared with the modem (0:
// none). The chip calls it for a block no modem_sim shares.
uint32_t boot_loader_layout(uint8_t *smem, uint32_t size, const Layout &layout);

// ---- the modem ---------------------------------------------------------

class ModemMproc {
public:
    using Raise = void (*)(void *ctx, uint32_t line);
    // Told of each change of the image's SMSM entry and SMP2P entries.
    using SmsmWatch = void (*)(void *ctx, uint32_t old_state, uint32_t new_state);
    using Smp2pWatch = void (*)(void *ctx, const char *name, uint32_t old_value,
                                uint32_t new_value);

    ModemMproc(const Shared &shared, Raise raise, void *raise_ctx);

    // The boot loader: fixed area, heap, version words, table of contents
    // and partition headers. Everything else in the block is zeroed.
    void lay_out(const Layout &layout = Layout());
    // The booted modem: its version word, the SMSM items with its entry at
    // initial_state, and its SMP2P table (version 1, restart handshake) with
    // the entry "slave-kernel"; the image is interrupted.
    void boot(uint32_t initial_state = 0x08000009u);
    // The modem stops: its SMSM entry and SMP2P values go to 0, its hardware
    // mutexes are released, and the image is interrupted.
    void go_down();

    // A line the image signalled.
    void on_line(uint32_t line);
    void set_watchers(SmsmWatch smsm, Smp2pWatch smp2p, void *ctx);

    // The boot loader's copy of the flash partition table (item 9,
    // allocated with 912 bytes); false when there is no room.
    bool load_partition_table(const std::vector<uint8_t> &table);

    // ---- shared memory, as the modem allocates it ----
    // Legacy heap: the item (allocated when absent); null on a size
    // mismatch or no room.
    void *alloc_legacy(uint32_t id, uint32_t size);
    void *find_legacy(uint32_t id, uint32_t *size);
    // The partition shared with the image: uncached or cached items.
    void *alloc_partition(uint32_t id, uint32_t size, bool cached = false);
    void *find_partition(uint32_t id, uint32_t *size);
    void lock(uint32_t n);
    void unlock(uint32_t n);

    // ---- SMSM ----
    // Changes the modem's entry (1) and interrupts the image when its mask
    // for entry 1 covers a changed bit.
    void smsm_modify(uint32_t clear, uint32_t set);
    uint32_t smsm_entry(uint32_t entry);
    // The bits of entry whose change should interrupt the modem.
    void smsm_watch(uint32_t entry, uint32_t mask);
    uint32_t smsm_mask(uint32_t entry, uint32_t host);

    // ---- SMP2P ----
    // Publishes the modem's table (idempotent).
    void smp2p_publish();
    // Adds an entry; false when the table is full or not published.
    bool smp2p_create(const char *name);
    bool smp2p_write(const char *name, uint32_t value);
    // The entry's value with the clear bits taken out, then the set bits
    // put in, in one step; false when there is no such entry.
    bool smp2p_modify(const char *name, uint32_t clear, uint32_t set);
    // The image's entry: its value, false when it has no such entry.
    bool smp2p_read_apps(const char *name, uint32_t *value);
    bool smp2p_open();
    // Acknowledges the image's restart on its own (default) or waits for
    // smp2p_ack_restart().
    void smp2p_auto_ack(bool on);
    void smp2p_ack_restart();

    // Lines raised so far, oldest first (for tests).
    std::vector<uint32_t> raised();

private:
    uint32_t *word(uint32_t offset) const;
    void raise(uint32_t line);
    void *alloc_legacy_locked(uint32_t id, uint32_t size);
    void *find_legacy_locked(uint32_t id, uint32_t *size);
    uint8_t *partition_header() const;
    void *partition_lookup(uint32_t id, uint32_t *size);
    void smsm_interrupt();
    void smp2p_interrupt();
    uint8_t *smp2p_apps_table(uint32_t *item_size);
    void smp2p_negotiate();
    void smp2p_scan_apps();
    void smp2p_ack_locked();

    std::recursive_mutex mu_;
    Shared sh_;
    Raise raise_;
    void *raise_ctx_;
    Layout layout_;
    uint32_t partition_offset_ = 0;  // of the modem's partition, 0: none
    std::vector<uint32_t> raised_;

    uint32_t smsm_hosts_ = 0, smsm_entries_ = 0;
    uint32_t *smsm_state_ = nullptr;
    uint32_t *smsm_masks_ = nullptr;
    uint32_t apps_state_seen_ = 0;
    SmsmWatch smsm_watch_ = nullptr;

    uint8_t *smp2p_out_ = nullptr;
    bool smp2p_open_ = false;
    bool smp2p_auto_ack_ = true;
    struct Seen {
        std::string name;
        uint32_t value;
    };
    std::vector<Seen> apps_entries_;
    Smp2pWatch smp2p_watch_ = nullptr;
    void *watch_ctx_ = nullptr;
};

}  // namespace modem_mproc
