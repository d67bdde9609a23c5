// The booted modem's state bits: its SMSM entry and its SMP2P table towards
// the image, and what it does when the image rings.
#include "modem_mproc_internal.h"

#include <string.h>

namespace modem_mproc {

namespace {

// Indexes into smsm_state_, and row numbers in the mask table.
constexpr uint32_t kSmsmModemEntry = 1, kSmsmAppsEntry = 0;
// The version is the low byte of a word whose higher bits are features; together these make 0x101.
constexpr uint32_t kSmp2pVersion = 1, kSmp2pRestartFeature = 0x100;
// Bits of the flags word at offset 16 of a table: done is read from the image's table, ack is
// toggled in the modem's.
constexpr uint32_t kFlagRestartDone = 1, kFlagRestartAck = 2;

}  // namespace

// Both callbacks share ctx and run with mu_ held, on the thread that delivered the line. They may
// call back into this object because mu_ is recursive, but must not wait for another thread that
// needs it.
void ModemMproc::set_watchers(SmsmWatch smsm, Smp2pWatch smp2p, void *ctx) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    smsm_watch_ = smsm;
    smp2p_watch_ = smp2p;
    watch_ctx_ = ctx;
}

// Can run again after go_down on the same memory: the allocations return the items already there,
// and the SMP2P table and its entry are kept if they exist.
void ModemMproc::boot(uint32_t initial_state) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // The modem's SMEM version word (word 1 of item 3).
    st32(word(kVersionOffset + 4), layout_.smem_version);

    // SMSM: 4 hosts, 8 entries; the version item carries the modem's 1.
    auto *size_info = static_cast<uint32_t *>(alloc_legacy(kSmsmSizeItem, 16));
    // A host count of 0 means the item is still blank. The count is written last because it marks
    // the item as filled; values already present are kept and used below.
    if (size_info && ld32(size_info) == 0) {
        st32(size_info + 1, 8);
        fence();
        st32(size_info, 4);
    }
    smsm_hosts_ = size_info ? ld32(size_info) : 0;
    smsm_entries_ = size_info ? ld32(size_info + 1) : 0;
    // Fallback for when the size item could not be had. The counts set the item sizes: 8 entries
    // and 4 hosts need 128 bytes of masks, 5 hosts need 160.
    if (smsm_hosts_ == 0) smsm_hosts_ = 5, smsm_entries_ = 8;
    smsm_state_ = static_cast<uint32_t *>(alloc_legacy(kSmsmStateItem, smsm_entries_ * 4));
    smsm_masks_ =
        static_cast<uint32_t *>(alloc_legacy(kSmsmMaskItem, smsm_entries_ * smsm_hosts_ * 4));
    if (auto *v = static_cast<uint32_t *>(alloc_legacy(kSmsmVersionItem, 128))) st32(v + 1, 1);
    if (smsm_state_) {
        // Taking the current value as seen means the first interrupt reports only what changed
        // since boot.
        apps_state_seen_ = ld32(smsm_state_ + kSmsmAppsEntry);
        // The modem follows every bit of the image's entry.
        smsm_watch(kSmsmAppsEntry, 0xFFFFFFFFu);
        // Clearing every bit first makes the entry exactly initial_state, whatever an earlier run
        // left.
        smsm_modify(0xFFFFFFFFu, initial_state);
    }

    // The table has to exist first: smp2p_create fails without it.
    smp2p_publish();
    smp2p_create("slave-kernel");
}

void ModemMproc::go_down() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // A modem in reset holds no lock.
    for (uint32_t n = 0; n < 32; ++n) {
        // Only words holding the modem's value are released; a mutex held by another processor
        // stays taken. held is set anew each round because a failed exchange writes the word's
        // real value into it.
        uint32_t held = kModemLockValue;
        __atomic_compare_exchange_n(sh_.mutex + n, &held, 0u, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
    }
    if (smsm_state_) smsm_modify(0xFFFFFFFFu, 0);
    if (smp2p_out_) {
        const uint32_t valid = ld16(smp2p_out_ + 14);
        // Only the values go to 0, while names and count stay, so the image sees its known entries
        // drop. The value of entry 1 is at 20 + 20 + 16 = 56.
        for (uint32_t i = 0; i < valid && i < kSmp2pEntries; ++i) st32(smp2p_out_ + 20 + 20 * i + 16, 0);
        raise(kLineToAppsSmp2p);
    }
}

void ModemMproc::on_line(uint32_t line) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (line == kLineFromAppsSmsm) smsm_interrupt();
    if (line == kLineFromAppsSmp2p) smp2p_interrupt();
}

// ---- SMSM ----------------------------------------------------------------

uint32_t ModemMproc::smsm_entry(uint32_t entry) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return smsm_state_ && entry < smsm_entries_ ? ld32(smsm_state_ + entry) : 0;
}

uint32_t ModemMproc::smsm_mask(uint32_t entry, uint32_t host) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!smsm_masks_ || entry >= smsm_entries_ || host >= smsm_hosts_) return 0;
    // One row per entry, one column per host: with 4 hosts, entry 1 and host 2 give index 6.
    return ld32(smsm_masks_ + entry * smsm_hosts_ + host);
}

void ModemMproc::smsm_watch(uint32_t entry, uint32_t mask) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!smsm_masks_ || entry >= smsm_entries_) return;
    // Sets the modem's own column, the bits of that entry it wants to be rung for.
    st32(smsm_masks_ + entry * smsm_hosts_ + kHostModem, mask);
    fence();
}

void ModemMproc::smsm_modify(uint32_t clear, uint32_t set) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!smsm_state_) return;
    const uint32_t old = ld32(smsm_state_ + kSmsmModemEntry);
    // Clear comes before set, so a bit in both ends up set. Old 0110 with clear 0010 and set 0001
    // gives 0101; bits 0011 changed, and the image is rung if its mask holds either of them.
    const uint32_t now = (old & ~clear) | set;
    st32(smsm_state_ + kSmsmModemEntry, now);
    fence();
    if ((old ^ now) & ld32(smsm_masks_ + kSmsmModemEntry * smsm_hosts_ + kHostApps))
        raise(kLineToAppsSmsm);
}

void ModemMproc::smsm_interrupt() {
    if (!smsm_state_) return;
    const uint32_t now = ld32(smsm_state_ + kSmsmAppsEntry);
    const uint32_t old = apps_state_seen_;
    // Updated before the callback, so a nested call does not report the same change twice. Several
    // changes between two interrupts arrive as one, and a bit that went up and down again is not
    // reported.
    apps_state_seen_ = now;
    if (now != old && smsm_watch_) smsm_watch_(watch_ctx_, old, now);
}

// ---- SMP2P ---------------------------------------------------------------

void ModemMproc::smp2p_publish() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // A table published earlier stays in use with its entries, so a second boot does not reset it.
    if (smp2p_out_) return;
    uint32_t size = 0;
    auto *t = static_cast<uint8_t *>(find_partition(kSmp2pModemOut, &size));
    if (!t) t = static_cast<uint8_t *>(alloc_partition(kSmp2pModemOut, kSmp2pTableSize));
    if (!t) return;
    st32(t, kSmp2pMagic);
    st16(t + 8, kHostModem);
    st16(t + 10, kHostApps);
    st16(t + 12, kSmp2pEntries);
    st16(t + 14, 0);
    st32(t + 16, 0);
    fence();
    // The version goes in last, after a fence, so a reader that finds it also finds the rest of
    // the header.
    st32(t + 4, kSmp2pVersion | kSmp2pRestartFeature);
    smp2p_out_ = t;
    smp2p_open_ = false;
    // The image may have been waiting for the modem.
    smp2p_negotiate();
    raise(kLineToAppsSmp2p);
}

bool ModemMproc::smp2p_create(const char *name) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!smp2p_out_ || !name) return false;
    const uint32_t valid = ld16(smp2p_out_ + 14);
    // An existing name counts as success and does not ring the image.
    for (uint32_t i = 0; i < valid; ++i)
        if (strncmp(reinterpret_cast<char *>(smp2p_out_ + 20 + 20 * i), name, 16) == 0) return true;
    if (valid >= kSmp2pEntries) return false;
    uint8_t *e = smp2p_out_ + 20 + 20 * valid;
    // Names fill 16 bytes, padded with zeros. One of 16 characters has no terminator, which is why
    // comparisons stop at 16; a longer one is cut.
    char padded[16] = {};
    memcpy(padded, name, strnlen(name, sizeof padded));
    memcpy(e, padded, 16);
    st32(e + 16, 0);
    fence();
    // The count rises after the entry is complete, so a reader that trusts the count never meets a
    // half-written one.
    st16(smp2p_out_ + 14, uint16_t(valid + 1));
    raise(kLineToAppsSmp2p);
    return true;
}

bool ModemMproc::smp2p_write(const char *name, uint32_t value) {
    return smp2p_modify(name, 0xFFFFFFFFu, value);
}

bool ModemMproc::smp2p_modify(const char *name, uint32_t clear, uint32_t set) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!smp2p_out_ || !name) return false;
    const uint32_t valid = ld16(smp2p_out_ + 14);
    for (uint32_t i = 0; i < valid && i < kSmp2pEntries; ++i) {
        uint8_t *e = smp2p_out_ + 20 + 20 * i;
        if (strncmp(reinterpret_cast<char *>(e), name, 16) != 0) continue;
        // Rings even when the value stays the same, unlike smsm_modify.
        st32(e + 16, (ld32(e + 16) & ~clear) | set);
        raise(kLineToAppsSmp2p);
        return true;
    }
    return false;
}

bool ModemMproc::smp2p_open() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return smp2p_open_;
}

bool ModemMproc::smp2p_read_apps(const char *name, uint32_t *value) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    uint32_t size = 0;
    uint8_t *t = smp2p_apps_table(&size);
    if (!t || !name) return false;
    // smp2p_apps_table ensures at least 20 bytes, so this cannot wrap. An item of 344 bytes has
    // room for 16 entries, and a larger count in the table is cut to that.
    const uint32_t room = (size - 20) / 20;
    const uint32_t valid = ld16(t + 14);
    for (uint32_t i = 0; i < valid && i < room; ++i) {
        uint8_t *e = t + 20 + 20 * i;
        if (strncmp(reinterpret_cast<char *>(e), name, 16) != 0) continue;
        if (value) *value = ld32(e + 16);
        return true;
    }
    return false;
}

void ModemMproc::smp2p_auto_ack(bool on) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    smp2p_auto_ack_ = on;
}

void ModemMproc::smp2p_ack_restart() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    smp2p_ack_locked();
}

// The image's table, when it has one the modem can read.
uint8_t *ModemMproc::smp2p_apps_table(uint32_t *item_size) {
    uint32_t size = 0;
    auto *t = static_cast<uint8_t *>(find_partition(kSmp2pAppsOut, &size));
    // Null until the item exists, holds at least the header and carries the magic.
    if (!t || size < 20 || ld32(t) != kSmp2pMagic) return nullptr;
    if (item_size) *item_size = size;
    return t;
}

// Matches the image's version and features; open once both words agree.
void ModemMproc::smp2p_negotiate() {
    if (!smp2p_out_) return;
    uint8_t *apps = smp2p_apps_table(nullptr);
    if (!apps) return;
    const uint32_t theirs = ld32(apps + 4);
    const uint32_t version = theirs & 0xFFu;
    // 0 and 0xFF are not taken as versions; the state stays as it is until a later interrupt.
    if (version == 0 || version == 0xFFu) return;
    if (smp2p_open_ && ld32(smp2p_out_ + 4) == theirs) return;
    // Offers the restart feature only if the image does. For 0x1 the answer is 0x1 and for 0x101
    // it is 0x101, both open at once; for 0x2 it is 0x1, and the link stays closed until the
    // image's word matches.
    const uint32_t want = kSmp2pVersion | (theirs & kSmp2pRestartFeature);
    if (ld32(smp2p_out_ + 4) != want) {
        st32(smp2p_out_ + 4, want);
        raise(kLineToAppsSmp2p);
    }
    smp2p_open_ = ld32(smp2p_out_ + 4) == theirs;
}

void ModemMproc::smp2p_scan_apps() {
    uint32_t size = 0;
    uint8_t *t = smp2p_apps_table(&size);
    if (!t) return;
    const uint32_t room = (size - 20) / 20;
    const uint32_t valid = ld16(t + 14);
    for (uint32_t i = 0; i < valid && i < room; ++i) {
        uint8_t *e = t + 20 + 20 * i;
        // One byte more than a name, so that a full 16-character name is still terminated.
        char name[17] = {};
        memcpy(name, e, 16);
        const uint32_t value = ld32(e + 16);
        // Entries are matched by position. A new one is reported as a change from 0, even if its
        // value is 0.
        if (i >= apps_entries_.size()) {
            apps_entries_.push_back({name, value});
            if (smp2p_watch_) smp2p_watch_(watch_ctx_, name, 0, value);
        } else if (apps_entries_[i].name != name || apps_entries_[i].value != value) {
            // A different name in the same place is a new entry, so its old value counts as 0.
            const uint32_t old = apps_entries_[i].name == name ? apps_entries_[i].value : 0;
            apps_entries_[i] = {name, value};
            if (smp2p_watch_) smp2p_watch_(watch_ctx_, name, old, value);
        }
    }
}

// The image restarted (it toggled its restart-done flag): acknowledge.
void ModemMproc::smp2p_ack_locked() {
    uint8_t *apps = smp2p_apps_table(nullptr);
    if (!smp2p_out_ || !apps || !(ld32(apps + 4) & kSmp2pRestartFeature)) return;
    const uint32_t ours = ld32(smp2p_out_ + 16);
    const bool done = ld32(apps + 16) & kFlagRestartDone;
    // The ack bit has to equal the image's done bit. With done 1 and ack 0 it is toggled to 1; a
    // repeated call finds them equal and does nothing.
    if (bool(ours & kFlagRestartAck) == done) return;
    st32(smp2p_out_ + 16, ours ^ kFlagRestartAck);
    // Forgetting the entries makes the next scan report each of them from 0 again.
    apps_entries_.clear();
    raise(kLineToAppsSmp2p);
}

void ModemMproc::smp2p_interrupt() {
    // Negotiation comes first because nothing is read until both version words agree. The
    // acknowledgement precedes the scan, since it empties the list the scan compares with.
    smp2p_negotiate();
    if (!smp2p_open_) return;
    if (smp2p_auto_ack_) smp2p_ack_locked();
    smp2p_scan_apps();
}

}  // namespace modem_mproc
