// The core dump: registers of a BAM, its peers and its pipes in one buffer,
// laid out for the crash tools. Pointers in it are physical addresses.
#include <string.h>

#include <iterator>

#include "bam_internal.h"
#include "hw_io.h"

namespace bam_drv {

namespace {

constexpr uint32_t kBamWords = BAM_DUMP_BAM_SIZE / 4;
constexpr uint32_t kPipeWords = BAM_DUMP_PIPE_SIZE / 4;
constexpr uint32_t kTestBusValues = 48;
// core_check caps a BAM at 31 pipes and each pipe adds at most one peer, so the array in
// bam_core_dump cannot overflow.
constexpr uint32_t kMaxPeers = 31;

// BAM record registers; true: of the execution environment (left 0 for a
// peer BAM, whose EE is not ours).
struct BamReg {
    uint32_t offset;
    bool ee;
};
// The order here is the record's layout: entry i lands in word i + 2, after the type and the base
// address.
constexpr BamReg k_bam_regs[] = {
    {kCtrl, false},          {kRevision, false},      {kDescThreshold, false},
    {kIrqStatus, false},     {kIrqClear, false},      {kIrqEnable, false},
    {kErrStatus, false},     {kErrAddress, false},    {kErrData, false},
    {kNumPipes, false},      {kConfig, false},        {kEeEnable, true},
    {kRevision2, false},     {kTestBusSelect, false}, {kEeSources, true},
    {kEeSourceMask, true},   {kEeUnmasked, true},
};
// 2 + 17 + 48 makes 67 words. A register added to the table without changing BAM_DUMP_BAM_SIZE
// stops the build here.
static_assert(2 + std::size(k_bam_regs) + kTestBusValues == kBamWords);

constexpr uint32_t k_pipe_regs[] = {
    kPipeCtrl,   kPipeState,    kPipeIrqEnable, kPipeIrqStatus, kPipeIrqClear, kPipeState2,
    kPipeState3, kPipePeer,     kPipeEvent,     kPipeSwOffset,  kPipeDataFifo, kPipeDescFifo,
    kPipeEventThreshold, kPipeFifoSizes, 0x834, 0x838, 0x830, 0x804, 0x808, 0x80C, 0x810, 0x814,
};
// The 6 are the words pipe_record appends: two FIFO copy addresses, their two sizes, the BAM
// record and the linked pipe record.
static_assert(2 + std::size(k_pipe_regs) + 6 == kPipeWords);

// One distinct peer BAM, identified by base_pa. The record pointer stays null until its place in
// the buffer is known.
struct Peer {
    uint32_t base_pa;
    uint32_t regs;
    uint32_t *record;
};

// Hands out the dump buffer from front to back. words() checks no bounds, so bam_core_dump must
// compare the total size first.
struct Writer {
    uint8_t *buf;
    uint32_t at;
    // Copy areas of the descriptor and data FIFOs.
    uint8_t *copy[2];
    uint32_t copy_size[2];
    uint32_t copy_used[2];

    uint32_t *words(uint32_t n) {
        uint32_t *w = reinterpret_cast<uint32_t *>(buf + at);
        at += n * 4;
        return w;
    }
    // A FIFO into its copy area while it fits: its physical address, 0 when
    // not copied.
    uint32_t save(int which, const uint8_t *fifo, uint32_t size, uint32_t *saved) {
        *saved = 0;
        // A FIFO is copied whole or not at all, and a later smaller one may still fit: with 0xC00
        // of 0x1000 bytes used, 0x800 is skipped but 0x400 goes in.
        if (copy[which] == nullptr || fifo == nullptr || size == 0 ||
            copy_used[which] + size > copy_size[which])
            return 0;
        uint8_t *dst = copy[which] + copy_used[which];
        memcpy(dst, fifo, size);
        copy_used[which] += size;
        *saved = size;
        return sim_virt_to_phys(dst);
    }
};

void bam_record(uint32_t *w, uint32_t base_pa, uint32_t regs, uint32_t ee, bool own) {
    w[0] = 1;
    w[1] = base_pa;
    uint32_t i = 2;
    for (const BamReg &r : k_bam_regs) w[i++] = r.ee ? (own ? rd(regs, ee_reg(ee, r.offset)) : 0) : rd(regs, r.offset);
    // Each value needs its selector written first. The table loop above has already recorded the
    // selector as it was; this loop leaves it at 47.
    for (uint32_t s = 0; s < kTestBusValues; ++s) {
        wr(regs, kTestBusSelect, s);
        w[i++] = rd(regs, kTestBusValue);
    }
}

// Pass a null p for a peer's pipe: its registers are recorded, but the FIFO addresses and sizes
// stay 0.
uint32_t *pipe_record(Writer &out, uint32_t regs, uint32_t n, const uint32_t *bam_rec, const Pipe *p) {
    uint32_t *w = out.words(kPipeWords);
    w[0] = 2;
    w[1] = n;
    uint32_t i = 2;
    for (uint32_t r : k_pipe_regs) w[i++] = rd(regs, pipe_reg(n, r));
    uint32_t desc_size = 0, data_size = 0;
    w[i++] = p ? out.save(0, p->desc_va, p->cfg.desc_size, &desc_size) : 0;
    w[i++] = p && p->data_va ? out.save(1, p->data_va, p->cfg.data_size, &data_size) : 0;
    w[i++] = desc_size;
    w[i++] = data_size;
    w[i++] = sim_virt_to_phys(bam_rec);
    // Last word, the link to the other end's record; bam_core_dump fills it in for connected
    // pipes.
    w[i++] = 0;
    return w;
}

bool has_peer(const Pipe *p) { return p != nullptr && p->cfg.mode == BAM_MODE_BAM2BAM && p->peer_regs != 0; }

}  // namespace

}  // namespace bam_drv

using namespace bam_drv;

// Works in two passes over the pipes: the first counts records and collects peers, the second
// writes. Both must apply the same tests, or the size checked in between would not match what is
// written.
extern "C" bam_status_type bam_core_dump(bam_handle handle, const bam_dump_config *config) {
    if (handle == nullptr || config == nullptr || config->dump_buf == nullptr || config->pipe_mask == 0) {
        log(kLogError, "bam_core_dump: invalid argument");
        return BAM_FAILED;
    }
    Device *d = handle->dev;
    DeviceLock dl(d);
    if ((rd(d->regs, kCtrl) & kCtrlEnable) == 0) {
        log(kLogError, "bam_core_dump: BAM not enabled");
        return BAM_FAILED;
    }
    // Drops bits beyond the last pipe: 6 pipes turn 0xFF into 0x3F. The test for 32 avoids a shift
    // by the full width, which is undefined.
    const uint32_t mask = d->num_pipes >= 32 ? config->pipe_mask : config->pipe_mask & ((1u << d->num_pipes) - 1u);
    Peer peers[kMaxPeers];
    uint32_t npeers = 0, npipes = 0, npeer_pipes = 0;
    for (uint32_t n = 0; n < d->num_pipes; ++n) {
        if ((mask & (1u << n)) == 0) continue;
        ++npipes;
        const Pipe *p = d->pipes ? d->pipes[n] : nullptr;
        // peer_pipe_mask is indexed by this BAM's pipe number, not the peer's.
        if (!has_peer(p) || (config->peer_pipe_mask & (1u << n)) == 0) continue;
        ++npeer_pipes;
        bool known = false;
        // Pipes leading to the same peer share one BAM record.
        for (uint32_t k = 0; k < npeers; ++k) known |= peers[k].base_pa == p->cfg.peer_base_pa;
        if (!known) peers[npeers++] = Peer{p->cfg.peer_base_pa, p->peer_regs, nullptr};
    }
    // Three pipes, two of them connected to one peer, need the header, 2 BAM records and 5 pipe
    // records.
    const uint32_t needed = BAM_DUMP_HEADER_SIZE + BAM_DUMP_BAM_SIZE * (1 + npeers) +
                            BAM_DUMP_PIPE_SIZE * (npipes + npeer_pipes);
    if (config->dump_size < needed) {
        log(kLogError, "bam_core_dump: buffer of %u bytes, %u needed", config->dump_size, needed);
        return BAM_INVALID_BUFSIZE;
    }
    Writer out{static_cast<uint8_t *>(config->dump_buf), 0,
               {static_cast<uint8_t *>(config->desc_copy), static_cast<uint8_t *>(config->data_copy)},
               {config->desc_copy_size, config->data_copy_size},
               {0, 0}};
    // Clears the whole buffer given, so bytes past the last record read as 0.
    memset(out.buf, 0, config->dump_size);
    uint32_t *h = out.words(BAM_DUMP_HEADER_SIZE / 4);
    h[0] = BAM_DUMP_MAGIC;
    h[1] = config->pipe_mask;
    h[2] = config->peer_pipe_mask;
    h[3] = BAM_DUMP_HEADER_SIZE;
    h[4] = BAM_DUMP_BAM_SIZE;
    h[5] = BAM_DUMP_PIPE_SIZE;
    uint32_t *own = out.words(kBamWords);
    bam_record(own, d->config.bam_pa, d->regs, d->ee, true);
    for (uint32_t k = 0; k < npeers; ++k) {
        // Kept so that the pipe pass can point each peer pipe at its BAM's record.
        peers[k].record = out.words(kBamWords);
        bam_record(peers[k].record, peers[k].base_pa, peers[k].regs, 0, false);
    }
    for (uint32_t n = 0; n < d->num_pipes; ++n) {
        if ((mask & (1u << n)) == 0) continue;
        const Pipe *p = d->pipes ? d->pipes[n] : nullptr;
        uint32_t *rec = pipe_record(out, d->regs, n, own, p);
        if (!has_peer(p) || (config->peer_pipe_mask & (1u << n)) == 0) continue;
        const uint32_t *peer_bam = nullptr;
        for (uint32_t k = 0; k < npeers; ++k) {
            if (peers[k].base_pa == p->cfg.peer_base_pa) peer_bam = peers[k].record;
        }
        uint32_t *peer = pipe_record(out, p->peer_regs, p->cfg.peer_pipe_num, peer_bam, nullptr);
        // The two ends refer to each other, so a reader can follow the connection from either
        // record.
        rec[kPipeWords - 1] = sim_virt_to_phys(peer);
        peer[kPipeWords - 1] = sim_virt_to_phys(rec);
    }
    return BAM_SUCCESS;
}
