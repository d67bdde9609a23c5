#!/usr/bin/env python3
"""Seeds of the shared-memory fuzz targets (fuzz/shared_memory): layouts as
the boot loader and a well-behaved modem write them, and the refusals next to
them. Each target's comment says how it reads its input.

    python3 fuzz/corpus/shared_memory_seeds.py    # rewrites the four folders
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return struct.pack('<B', v)


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def piece(data):
    return u16(len(data)) + data


def write(target, seeds):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


# ---- SMSM: u32 hosts, u32 entries, u8 sizing [u16 u16], u32 version,
# u32 modem state, u32 modem mask; operations.
def smsm(hosts, entries, sizes=None, version=1, state=0x08000009, mask=0xFFFFFFFF, ops=b''):
    head = u32(hosts) + u32(entries)
    head += u8(1) + u16(sizes[0]) + u16(sizes[1]) if sizes else u8(0)
    return head + u32(version) + u32(state) + u32(mask) + ops


SMSM_TRAFFIC = (u8(4) + u8(1) + u32(0xFFFFFFFF)       # watch the modem's entry
                + u8(0) + u32(0x0800004B)             # it raises its error bit and bit 1
                + u8(3) + u32(0) + u32(0x8)           # this processor's SMD is up
                + u8(6) + u8(1)                       # read it back
                + u8(5) + u8(1) + u32(0x2)            # stop watching bit 1
                + u8(1) + u8(1) + u32(0x08000009)     # the modem clears them
                + u8(7) + u32(0x1))                   # the error path


def smsm_seeds():
    return {
        'modem_four_hosts': smsm(4, 8, ops=SMSM_TRAFFIC),
        'defaults': smsm(0, 0, ops=SMSM_TRAFFIC),
        'entries_wrap_the_sizes': smsm(4, 0x40000002),
        'entries_wrap_to_small_items': smsm(4, 0x40000002, sizes=(8, 32)),
        'hosts_above_16': smsm(17, 17),
        'entries_below_hosts': smsm(4, 2),
        'items_smaller_than_counts': smsm(4, 8, sizes=(8, 32)),
        'items_left_to_the_image': smsm(4, 8, sizes=(0, 0), ops=SMSM_TRAFFIC),
        'other_version': smsm(4, 8, version=2),
        'counts_rewritten_after_start': smsm(4, 8, ops=u8(8) + u32(16) + u32(0x7FFFFFFF) + SMSM_TRAFFIC),
    }


# ---- SMP2P: u16 table size, piece of the modem's table, piece of the
# image's table from before a restart; operations.
def smp2p_table(local, remote, names, version=0x101, total=16, valid=None, flags=0):
    t = u32(0x504D5324) + u32(version) + u16(local) + u16(remote) + u16(total)
    t += u16(len(names) if valid is None else valid) + u32(flags)
    for n, value in names:
        t += n.encode().ljust(16, b'\0') + u32(value)
    return t


def smp2p(size, modem, image=b'', ops=b''):
    return u16(size) + piece(modem) + piece(image) + ops


MODEM_TABLE = smp2p_table(1, 0, [('slave-kernel', 0)])
SMP2P_TRAFFIC = (u8(2) + u8(0)                          # create "master-kernel"
                 + u8(3) + u8(1)                        # register "slave-kernel"
                 + u8(4) + u8(0) + u32(0) + u32(1)      # write 1
                 + u8(0) + u16(36) + u8(4) + u32(8)     # the modem's value becomes 8
                 + u8(1)                                # and it rings
                 + u8(5) + u8(0)                        # read it
                 + u8(3) + u8(3))                       # register a name the modem lacks


def smp2p_seeds():
    restarted = smp2p_table(0, 1, [('master-kernel', 5)])
    return {
        'open': smp2p(340, MODEM_TABLE, ops=SMP2P_TRAFFIC),
        'modem_publishes_later': smp2p(0, MODEM_TABLE, ops=u8(2) + u8(0) + u8(6) + SMP2P_TRAFFIC),
        'this_processor_restarted': smp2p(340, MODEM_TABLE, restarted,
                                          ops=u8(1) + u8(0) + u16(16) + u8(4) + u32(2) + u8(1) + SMP2P_TRAFFIC),
        'total_above_1024': smp2p(340, smp2p_table(1, 0, [], total=2000), ops=u8(2) + u8(0)),
        'total_beyond_the_item': smp2p(60, smp2p_table(1, 0, [('slave-kernel', 1)], total=16, valid=16),
                                       ops=SMP2P_TRAFFIC),
        'valid_beyond_total': smp2p(340, smp2p_table(1, 0, [('slave-kernel', 1)], total=1, valid=900),
                                    ops=SMP2P_TRAFFIC),
        'version_not_ready': smp2p(340, smp2p_table(1, 0, [('slave-kernel', 0)], version=0),
                                   ops=SMP2P_TRAFFIC + u8(0) + u16(4) + u8(4) + u32(0x101) + u8(1)),
        'header_only': smp2p(20, smp2p_table(1, 0, [], total=0), ops=SMP2P_TRAFFIC),
        'modem_rewrites_the_image_table': smp2p(340, MODEM_TABLE, ops=SMP2P_TRAFFIC + u8(7) + u16(14) + u8(2) + u16(0xFFFF)
                                                + u8(2) + u8(3)),
    }


# ---- event log: u8 sizing [u16 u16 u32], u32 index, u32 wrap count;
# operations.
def log(index=0, wrap=0, sizes=None, ops=b''):
    head = u8(1) + u16(sizes[0]) + u16(sizes[1]) + u32(sizes[2]) if sizes else u8(0)
    return head + u32(index) + u32(wrap) + ops


LOG_TRAFFIC = (u8(0) + u8(0) + u32(0x10) + u32(1) + u32(2) + u32(3)
               + u8(1) + u8(0) + u32(0x11)
               + u8(2) + u8(0) + u32(0x12)
               + u8(3) + u8(0) + u16(10)
               + u8(0) + u8(1) + u32(0x13) + u32(0) + u32(0) + u32(0)
               + u8(3) + u8(0) + u16(2000))


def log_seeds():
    return {
        'fresh': log(ops=LOG_TRAFFIC),
        'last_record': log(1999, 0, ops=LOG_TRAFFIC),
        'index_out_of_range': log(0xFFFFFFFF, 3, ops=LOG_TRAFFIC),
        'lapped_reader': log(5, 0, ops=u8(3) + u8(0) + u16(1) + u8(5) + u32(7) + LOG_TRAFFIC),
        'wrap_count_goes_back': log(100, 9, ops=u8(3) + u8(0) + u16(50) + u8(5) + u32(1) + u8(4) + u32(0) + LOG_TRAFFIC),
        'records_item_smaller': log(sizes=(4, 4, 20000)),
        'index_item_larger': log(sizes=(16, 4, 40000)),
        'no_wrap_item': log(7, 0, sizes=(4, 0, 40000), ops=LOG_TRAFFIC),
    }


# ---- table of contents and partitions: pieces for the table, the modem's
# partition's start and its end; operations.
SMEM_SIZE = 0x100000
TOC = SMEM_SIZE - 4096
MODEM_PART, MODEM_SIZE = TOC - 0x40000, 0x40000
COMMON_PART, COMMON_SIZE = MODEM_PART - 0x4000, 0x4000


def toc(entries, version=1, count=None):
    t = u32(0x434F5424) + u32(version) + u32(len(entries) if count is None else count) + bytes(20)
    for offset, size, h0, h1, line in entries:
        t += u32(offset) + u32(size) + u32(0) + u16(h0) + u16(h1) + u32(line) + bytes(28)
    return t


BOOT_TOC = toc([(MODEM_PART, MODEM_SIZE, 0, 1, 64), (COMMON_PART, COMMON_SIZE, 0xFFFE, 0xFFFE, 64)])


def part_header(size, ufree, cfree, h0=0, h1=1, magic=0x54525024):
    return u32(magic) + u16(h0) + u16(h1) + u32(size) + u32(ufree) + u32(cfree) + bytes(12)


def item_header(item, stored, padding, header_padding=0, canary=0xA5A5):
    return u16(canary) + u16(item) + u32(stored) + u16(padding) + u16(header_padding) + u32(0)


def partition_with_items():
    """The modem's partition with two uncached items (the SMP2P tables of
    both sides) and one cached 100-byte item under a 64-byte line."""
    low = b''
    for item in (435, 428):
        low += item_header(item, 344, 4) + bytes(344)
    ufree = 32 + len(low)
    high = bytes(128) + item_header(200, 128, 28, 48) + bytes(48)
    cfree = MODEM_SIZE - len(high)
    return part_header(MODEM_SIZE, ufree, cfree) + low, high


def smem_toc(table, low=b'', high=b'', ops=b''):
    return piece(table) + piece(low) + piece(high) + ops


TOC_TRAFFIC = (u8(0) + u16(435)                         # look-ups in the modem's partition
               + u8(0) + u16(200)
               + u8(1) + u16(436) + u16(100) + u8(0)    # an uncached item
               + u8(1) + u16(437) + u16(100) + u8(1)    # a cached one
               + u8(1) + u16(435) + u16(8) + u8(0)      # one there with another size
               + u8(2) + u8(0) + u16(85)                # the legacy heap
               + u8(3) + u8(6) + u16(300) + u16(16) + u8(0))


def toc_seeds():
    low, high = partition_with_items()
    misaligned = toc([(MODEM_PART + 8, MODEM_SIZE, 0, 1, 64)])
    return {
        'boot_loader': smem_toc(BOOT_TOC, ops=TOC_TRAFFIC),
        'items_placed': smem_toc(BOOT_TOC, low, high, TOC_TRAFFIC),
        'no_table': smem_toc(bytes(16), ops=TOC_TRAFFIC),
        'other_version': smem_toc(toc([], version=2)),
        'eight_entries': smem_toc(toc([], count=8)),
        'misaligned_partition': smem_toc(misaligned),
        'partition_over_the_table': smem_toc(toc([(MODEM_PART, MODEM_SIZE, 0, 1, 64)]),
                                             part_header(MODEM_SIZE + 0x1000, 32, MODEM_SIZE + 0x1000)),
        'bad_canary': smem_toc(BOOT_TOC, part_header(MODEM_SIZE, 32 + 16 + 8, MODEM_SIZE)
                               + item_header(435, 8, 0, canary=0x5A5A)),
        'item_past_the_partition': smem_toc(BOOT_TOC, part_header(MODEM_SIZE, 32 + 16, MODEM_SIZE)
                                            + item_header(435, MODEM_SIZE, 0)),
        'free_offsets_out_of_order': smem_toc(BOOT_TOC, part_header(MODEM_SIZE, 0x2000, 0x1000)),
        'no_cache_line': smem_toc(toc([(MODEM_PART, MODEM_SIZE, 0, 1, 0)]), ops=TOC_TRAFFIC),
        'offsets_rewritten_later': smem_toc(BOOT_TOC, low, high,
                                            TOC_TRAFFIC + u8(4) + u32(0) + u32(0) + TOC_TRAFFIC),
        'free_offset_inside_the_header': smem_toc(BOOT_TOC, ops=u8(4) + u32(0) + u32(MODEM_SIZE)
                                                  + u8(1) + u16(436) + u16(64) + u8(0)),
        'free_offset_off_a_word': smem_toc(BOOT_TOC, ops=u8(4) + u32(49) + u32(MODEM_SIZE)
                                           + u8(1) + u16(436) + u16(64) + u8(0)),
        'item_off_a_word': smem_toc(BOOT_TOC, part_header(MODEM_SIZE, 32 + 16 + 5 + 16 + 11, MODEM_SIZE)
                                    + item_header(471, 5, 0) + bytes(5) + item_header(472, 11, 0)),
    }


def main():
    write('fuzz_smsm_item', smsm_seeds())
    write('fuzz_smp2p_table', smp2p_seeds())
    write('fuzz_smem_log', log_seeds())
    write('fuzz_smem_toc', toc_seeds())


if __name__ == '__main__':
    main()
