// The wrapper's data-buffer manager (DBM): the table of its four endpoints
// that feed or drain BAM pipes, and their registers.
#include "err.h"
#include "udc_internal.h"

namespace udc {

namespace {

constexpr uint32_t kDbmEps = 4;
constexpr uint32_t kDbmEpResetUs = 1000;

// Endpoint n has its control and size registers 4 bytes apart and its address registers 8 bytes
// apart: for n = 2 the offsets are 0x8, 0x88 and 0x110.
uint32_t dbm_ep_reg(uint8_t n) { return WRAP(4u * n); }
uint32_t dbm_fifo_addr_reg(uint8_t n) { return WRAP(0x100u + 8u * n); }
uint32_t dbm_fifo_size_reg(uint8_t n) { return WRAP(0x080u + 4u * n); }

// Finds only entries that fill has written, as the free ones hold 0xFF; null means the endpoint
// was given no parameters.
DbmEp *entry(Controller &c, uint8_t dbm_ep) {
    for (DbmEp &d : c.dbm)
        if (d.dbm_ep == dbm_ep) return &d;
    return nullptr;
}

void fill(Controller &c, const core_bam_pipe_params *p, uint8_t producer) {
    // Either direction may be left out with a null pointer. A number of 4 or more is passed over
    // silently, and set_bam_pipe_params still returns 0.
    if (p == nullptr || p->dbm_ep >= kDbmEps) return;
    DbmEp &d = c.dbm[p->dbm_ep];
    d.dbm_ep = p->dbm_ep;
    Endpoint *e = ep_of_pipe(c, p->pipe);
    d.phys = e != nullptr ? e->phys : 0;
    d.producer = producer;
    d.params[0] = p->data_fifo_addr;
    d.params[1] = p->data_fifo_size;
    d.params[2] = p->desc_fifo_addr;
    d.params[3] = p->desc_fifo_size;
}

}  // namespace

void reset_dbm(Controller &c) {
    // 0xFF marks a free entry, because 0 is a valid DBM endpoint.
    for (DbmEp &d : c.dbm) d = DbmEp{0xFF, 0, 0, {}};
    for (uint8_t &i : c.dbm_ep_init) i = 0;
    c.dbm_initialised = 0;
}

const DbmEp *dbm_of_phys(const Controller &c, uint8_t phys) {
    for (const DbmEp &d : c.dbm)
        if (d.dbm_ep != 0xFF && d.phys == phys && c.dbm_ep_init[d.dbm_ep]) return &d;
    return nullptr;
}

int set_bam_pipe_params(jdevice_t dev, const core_bam_pipe_params *producer, const core_bam_pipe_params *consumer) {
    Controller &c = ctrl_of(dev);
    fill(c, producer, 1);
    fill(c, consumer, 0);
    return 0;
}

int dbm_ep_init(jdevice_t dev, uint8_t n) {
    Controller &c = ctrl_of(dev);
    UDC_LOG("dbm_ep_num %u", n);
    // The parameters must have been set before; an endpoint without an entry is fatal here.
    DbmEp *d = n < kDbmEps ? entry(c, n) : nullptr;
    if (d == nullptr) ERR_FATAL(n, 0, 0);
    if (d->phys > 31) ERR_FATAL(d->phys, n, 0);
    if (c.dbm_ep_init[n]) {
        UDC_LOG("DCD, DBM_EP %d, already_initialized", n);
        return 0;
    }
    c.dbm_ep_init[n] = 1;
    // The upper control bits go first, one step at a time.
    uint32_t v = rd(c, dbm_ep_reg(n));
    for (uint32_t bit = 31; bit >= 9; --bit) {
        if (!(v & (1u << bit))) continue;
        v &= ~(1u << bit);
        wr(c, dbm_ep_reg(n), v);
    }
    // Physical endpoint 5 as producer gives 5 << 1 | 1 << 8 = 0x10A. The enable bit follows in a
    // second write, 0x10B, when the rest is already in place.
    v = (uint32_t(d->phys & 0x1Fu) << 1) | (uint32_t(d->producer) << 8);
    wr(c, dbm_ep_reg(n), v);
    wr(c, dbm_ep_reg(n), v | 1u);
    return 0;
}

void abort_dbm_ep(Controller &c, uint8_t n) {
    if (n >= kDbmEps) ERR_FATAL(n, 0, 0);
    // The table entry stays, so dbm_ep_init can bring the endpoint up again without new
    // parameters.
    c.dbm_ep_init[n] = 0;
    const DbmEp *d = entry(c, n);
    wr(c, dbm_ep_reg(n), uint32_t(d != nullptr ? d->phys : 0) * 2u);
}

int dbm_ep_reset(jdevice_t dev, uint8_t n) {
    Controller &c = ctrl_of(dev);
    if (n >= kDbmEps) return HSU_OS_EINVAL;
    c.dbm_ep_init[n] = 0;
    wr(c, WRAP(0x20C), n);
    hsu_os_delay_us(kDbmEpResetUs);
    wr(c, WRAP(0x20C), 0);
    return 0;
}

int dbm_init(jdevice_t dev) {
    Controller &c = ctrl_of(dev);
    // Runs once until reset_dbm. The FIFO registers are loaded from the table, so the pipe
    // parameters must be set before the first call; later changes go through set_dbm_data_fifo.
    if (c.dbm_initialised) return 0;
    c.dbm_initialised = 1;
    set_bits(c, WRAP(0x200), 0xFu);
    set_bits(c, WRAP(0x204), 0xFu);
    for (const DbmEp &d : c.dbm) {
        if (d.dbm_ep == 0xFF) continue;
        wr(c, dbm_fifo_addr_reg(d.dbm_ep), d.params[0]);
        wr(c, dbm_fifo_size_reg(d.dbm_ep), d.params[1]);
    }
    return 0;
}

int set_dbm_data_fifo(jdevice_t dev, uint8_t n, uint32_t addr, uint32_t size) {
    Controller &c = ctrl_of(dev);
    if (addr == 0 || size == 0 || n >= kDbmEps) ERR_FATAL(addr, size, n);
    // Only the registers change; the table keeps the values that came with the pipe.
    wr(c, dbm_fifo_addr_reg(n), addr);
    wr(c, dbm_fifo_size_reg(n), size);
    return 0;
}

}  // namespace udc
