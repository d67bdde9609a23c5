/*
 * The interconnect as the device configuration "/core/buses/icb/arb"
 * describes it, and the bus configuration driver over it: buses with their
 * registers and clocks, master and slave ports, the routes between them.
 * Remote masters and slaves are the power processor's: their bandwidth and
 * latency needs are posted to it ("bmas", "bslv", "blat"); local ones are
 * programmed here.
 *
 * Properties of "/core/buses/icb/arb" (structures unless said):
 * "icb_cfg_bus_count" (number), "icb_cfg_bus_list" (icb_bus_def[]),
 * "icb_cfg_master_count", "icb_cfg_master_list" (icb_master_def[]),
 * "icb_cfg_slave_count", "icb_cfg_slave_list" (icb_slave_def[]),
 * "icb_cfg_clk_count", "icb_cfg_clock_node_list" (const char *[]),
 * optionally "icb_cfg_tcsr_info" (icb_tcsr_info), and for
 * the arbiter "icb_arb_route_tree" (icb_route_tree), with "icb_arb_master_*",
 * "icb_arb_slave_*" and "icb_arb_clk_*" naming the same lists.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ICB_BUS_MEMORY = 0, ICB_BUS_NETWORK = 1, ICB_BUS_NO_REGISTERS = 2 };

/* Average percentage of the bus clock from this many MB/s on. */
typedef struct icb_pct_row {
    uint32_t threshold_mbps;
    uint32_t percent;
} icb_pct_row;

typedef struct icb_bus_def {
    const char *name;
    uint32_t base;               /* physical registers */
    uint32_t size;
    uint32_t kind;               /* ICB_BUS_* */
    uint32_t remote;             /* the power processor's: no registers here */
    uint32_t layout;             /* network bus: register layout 0..3 */
    uint32_t noc_offset;         /* layout 3: the bus's own offset and stride */
    uint32_t noc_stride;
    uint32_t qos_clock_khz;
    uint32_t ports;              /* the average is spread over them (0: 1) */
    const char *clock;           /* the NPA clock resource of the bus, or null */
    int32_t divisor;             /* bus width in bytes; negative: the divisor itself */
    uint32_t pct_mode;           /* 0 none, 1 fixed percentage, 2 from the table */
    uint32_t pct_average;        /* mode 1: the percentage; mode 2: table rows */
    uint32_t pct_peak;
    const icb_pct_row *pct_table;
    /* The bus's own clocks (configured, when config is not 0, before they
     * are enabled) and power domains, through the clock driver: on while
     * the defaults are programmed. */
    uint32_t local_clock_count;
    const struct icb_bus_clock *local_clocks;
    uint32_t domain_count;
    const char *const *domains;
} icb_bus_def;

typedef struct icb_bus_clock {
    const char *name;
    uint32_t config;             /* the clock driver's hardware configuration, 0 none */
} icb_bus_clock;

/* One priority-level register of modes 1 and 3. */
typedef struct icb_mc_level {
    uint32_t enable;
    uint32_t level;
    uint32_t priority;
} icb_mc_level;

/* A local master's quality of service on a memory-controller bus. */
typedef struct icb_mc_setting {
    uint32_t mode;               /* 0 fixed priority, 1 limited, 2 bypass, 3 regulated */
    uint32_t priority;           /* mode 0 */
    uint32_t level;
    uint32_t fixed;              /* use bandwidth, not the average */
    uint64_t bandwidth;          /* bytes/s */
    uint32_t period_ns;
    uint32_t thresholds_pct[3];  /* high, medium, low */
    icb_mc_level levels[4];      /* modes 1 and 3 */
} icb_mc_setting;

/* A local master's quality of service on a network bus. */
typedef struct icb_noc_setting {
    uint32_t mode;               /* 0 fixed, 1 limiter, 2 bypass, 3 regulator */
    uint32_t priority0, priority1;
    uint32_t fixed;
    uint64_t bandwidth;          /* bytes/s */
    uint32_t window_ns;
    uint32_t mode_config;        /* per port: 1 fixed, 15 every mode, else a mask */
} icb_noc_setting;

/* A master's mode-override block on a network bus: per port a 16-bit
 * bandwidth in MB/s in the bus register that index (1..7) selects. */
typedef struct icb_noc_override {
    uint32_t index;
    uint32_t port_count;
    const uint32_t *ports;
} icb_noc_override;

typedef struct icb_master_policy {
    uint32_t settings;           /* memory controller: 1 or 2 */
    icb_mc_setting mc[2];
    uint64_t switch_need;        /* the second setting above this need */
    icb_noc_setting noc;
} icb_master_policy;

/* The optional TCSR block ("icb_cfg_tcsr_info"): a master's control word
 * at base + index x stride (bit 0: the master's path switched on) and its
 * status word at +4 (bit 0: the switch took effect), read up to polls
 * times, poll_wait_us apart. */
typedef struct icb_tcsr_info {
    uint32_t base;
    uint32_t size;
    uint32_t stride;
    uint32_t polls;
    uint32_t poll_wait_us;
} icb_tcsr_info;

typedef struct icb_master_def {
    const char *name;
    uint32_t id;
    uint32_t bus;                /* index in the bus list */
    uint32_t remote_bw;
    uint32_t remote_latency;
    uint32_t port_count;
    const uint32_t *ports;
    const icb_master_policy *policy;   /* local: its defaults, or null */
    const icb_noc_override *override_block;   /* network bus, or null */
    uint32_t has_tcsr;           /* a TCSR control word at tcsr_index */
    uint32_t tcsr_index;
} icb_master_def;

typedef struct icb_slave_def {
    const char *name;
    uint32_t id;
    uint32_t bus;
    uint32_t remote;
    uint32_t port_count;
    const uint32_t *ports;
    uint32_t has_arbitration;
    uint32_t arbitration;        /* default arbitration setting (28 bits) */
} icb_slave_def;

typedef struct icb_hop {
    uint32_t master;             /* ids */
    uint32_t slave;
} icb_hop;

/* Routes sorted by the 64-bit key {slave id, master id}: searched by
 * bisection. */
typedef struct icb_route {
    uint32_t master;
    uint32_t slave;
    uint32_t hop_count;
    const icb_hop *hops;
} icb_route;

typedef struct icb_route_tree {
    uint32_t count;
    const icb_route *routes;
} icb_route_tree;

/* The whole interconnect, as the driver and the arbiter read it. */
typedef struct icb_tables {
    uint32_t bus_count;
    const icb_bus_def *buses;
    uint32_t master_count;
    const icb_master_def *masters;
    uint32_t slave_count;
    const icb_slave_def *slaves;
    uint32_t clock_count;
    const char *const *clocks;
    const icb_route_tree *routes;
    const icb_tcsr_info *tcsr;   /* or null */
} icb_tables;

/* ---- the bus configuration driver (the arbiter calls it) ---------------- */

/* Reads the configuration, maps the local buses, makes the bus clock
 * clients and defines "/bus/axicfg/inited": 1 when complete. Once. */
int icb_config_init(void);
/* Every master and slave to its defaults, remote votes withdrawn. */
void icb_config_restore(void);
/* The configuration as read (null before init). */
const icb_master_def *icb_config_master(uint32_t id);
const icb_slave_def *icb_config_slave(uint32_t id);
const icb_bus_def *icb_config_bus(uint32_t index);
uint32_t icb_config_master_count(void);
uint32_t icb_config_slave_count(void);
const icb_master_def *icb_config_master_at(uint32_t index);
const icb_slave_def *icb_config_slave_at(uint32_t index);

/* A master's totals: programs a local one, posts "bmas" for a remote one. */
void icb_master_update(uint32_t master, uint64_t need, uint64_t total, uint64_t required_suppressible,
                       uint64_t required, int next_wake);
/* "bslv" for a remote slave; a local one is left alone. */
void icb_slave_update(uint32_t slave, uint64_t total, uint64_t required_suppressible, uint64_t required,
                      int next_wake);
int icb_master_has_latency(uint32_t master);
/* "blat": the smallest latency over all clients, over vector and
 * suppressible-vector clients, over vector clients. */
void icb_master_latency_update(uint32_t master, uint32_t all, uint32_t vectors, uint32_t required, int next_wake);
/* Installs (null: removes) a local master's policy and reprograms it: 0, or
 * 3 without bus registers. */
uint32_t icb_set_master_policy(uint32_t master, const icb_master_policy *policy, uint64_t need, uint64_t average);
/* Switches a master's TCSR control on or off, under the driver's mutex
 * when lock is set: 0; 3 for an unknown master or one without TCSR
 * control; 4 when the status did not follow (an enable is taken back). */
uint32_t icb_tcsr_enable(uint32_t master, int lock);
uint32_t icb_tcsr_disable(uint32_t master, int lock);
/* Waits for the last posted message when asked, and forgets it. */
void icb_barrier(int wait);

/* ---- the register layers, on a bus at base -------------------------------- */

/* Memory controller: one keeper (0..3) of master port m from {Ab, period,
 * thresholds in bytes/s}; version from the hardware register. */
void icb_mc_keeper_program(uint32_t base, uint32_t size, uint32_t qos_clock_khz, uint32_t port, uint32_t keeper,
                           uint64_t ab, uint32_t period_ns, const uint64_t thresholds[3]);
/* The memory controller's hardware layer. Every operation checks its
 * record and its indices against the counts read at init (master ports,
 * slave ports, segment groups; redirect groups on the first four master
 * ports, from version 0x20000000 on) and otherwise does nothing (reads give
 * 0). */
typedef struct icb_mc_regs {
    uint32_t base;
    uint32_t size;
    uint32_t version;
    uint8_t counts[4];           /* master ports, slave ports, segment groups, reserved */
    uint32_t further_count;      /* bits 31..16 of the second configuration word */
} icb_mc_regs;

/* A segment or redirect group: control (bit 0 enable, bits 31..20 the
 * match base, the mode in bits 1 and 10), its mask, two 4-bit fields (from
 * version 0x21000000 on for segments); a redirect's 4-bit target. */
typedef struct icb_mc_group {
    uint32_t enable;
    uint32_t match_base;         /* bits 31..20 of the address */
    uint32_t mode;               /* bit 0 to control bit 1, bit 1 to control bit 10 */
    uint32_t mask;
    uint32_t field0, field1;
    uint32_t target;             /* redirect only */
} icb_mc_group;

/* Reads the version and the configuration: 0, or -1 outside the bus. */
int icb_mc_init(icb_mc_regs *mc, uint32_t base, uint32_t size);
void icb_mc_segment_enable(const icb_mc_regs *mc, uint32_t master, uint32_t segment, int enable);
void icb_mc_segment_setup(const icb_mc_regs *mc, uint32_t master, uint32_t segment, const icb_mc_group *group);
int icb_mc_segment_get(const icb_mc_regs *mc, uint32_t master, uint32_t segment, icb_mc_group *group);
void icb_mc_redirect_setup(const icb_mc_regs *mc, uint32_t master, const icb_mc_group *group);
int icb_mc_redirect_get(const icb_mc_regs *mc, uint32_t master, icb_mc_group *group);
/* Bit 0 from the first flag, bit 1 from the second; a slave's only when
 * its kind (slave information bits 15..8) is 1. */
void icb_mc_master_clock_gating(const icb_mc_regs *mc, uint32_t master, int first, int second);
void icb_mc_slave_clock_gating(const icb_mc_regs *mc, uint32_t slave, int first, int second);
/* A slave's arbitration (where its capability says it has one): the
 * setting's 28 bits, bits 31..28 kept; enable bit 0. */
void icb_mc_slave_arbitration_set(const icb_mc_regs *mc, uint32_t slave, uint32_t setting);
void icb_mc_slave_arbitration_enable(const icb_mc_regs *mc, uint32_t slave, int enable);
uint32_t icb_mc_slave_arbitration_get(const icb_mc_regs *mc, uint32_t slave, int *enabled);
/* The top byte of a keeper's control by mask and value (from version
 * 0x20010001 on). */
void icb_mc_priority_override(const icb_mc_regs *mc, uint32_t master, uint32_t keeper, uint32_t mask,
                              uint32_t value);
/* Modes 0, 1 and 3 switch keeper 0 on (bits 23..1 cleared), mode 2 off. */
void icb_mc_keeper_enable_by_mode(const icb_mc_regs *mc, uint32_t master, uint32_t mode);
/* Mode 0: the four priority-level registers from one priority and level,
 * keeper 0 off; modes 1 and 3: from four levels (the keeper is programmed
 * apart); mode 2: nothing. */
void icb_mc_master_mode(const icb_mc_regs *mc, uint32_t master, uint32_t mode, uint32_t priority, uint32_t level,
                        const icb_mc_level levels[4]);

/* The network bus's hardware layer: per port a block at base + offset +
 * port x stride; operations on a block outside the bus do nothing (reads
 * give 0). A port's mode configuration: 1 fixed (no mode register), 15
 * every mode, else the mask of the modes allowed; bandwidth and saturation
 * registers only with modes 1 or 3 allowed. */
typedef struct icb_noc_regs {
    uint32_t base;
    uint32_t size;
    uint32_t offset;
    uint32_t stride;
    uint32_t qos_clock_khz;
} icb_noc_regs;

/* The register offsets by the bus's layout: 0, or -1 without registers. */
int icb_noc_init(icb_noc_regs *noc, const icb_bus_def *bus);
void icb_noc_set_mode(const icb_noc_regs *noc, uint32_t port, uint32_t mode_config, uint32_t mode);
void icb_noc_set_priorities(const icb_noc_regs *noc, uint32_t port, uint32_t priority0, uint32_t priority1);
/* Bandwidth in bytes/s, window in ns. */
void icb_noc_set_bandwidth(const icb_noc_regs *noc, uint32_t port, uint32_t mode_config, uint64_t bandwidth,
                           uint32_t window_ns);
void icb_noc_set_mode_select(const icb_noc_regs *noc, uint32_t port, uint32_t mask, uint32_t value);
uint32_t icb_noc_get_mode(const icb_noc_regs *noc, uint32_t port, uint32_t mode_config);
void icb_noc_get_priorities(const icb_noc_regs *noc, uint32_t port, uint32_t *priority0, uint32_t *priority1);
uint32_t icb_noc_get_mode_select(const icb_noc_regs *noc, uint32_t port);
void icb_noc_get_bandwidth(const icb_noc_regs *noc, uint32_t port, uint64_t *bandwidth, uint64_t *window_ns);
/* Copies priorities, bandwidth, saturation and mode of each port, then the
 * extra registers (offsets in the bus), into buffer: the words used, or 0
 * when they do not fit. Restore writes them back in that order. */
uint32_t icb_noc_save(const icb_noc_regs *noc, const uint32_t *ports, uint32_t port_count, const uint32_t *extra,
                      uint32_t extra_count, uint32_t *buffer, uint32_t words);
void icb_noc_restore(const icb_noc_regs *noc, const uint32_t *ports, uint32_t port_count, const uint32_t *extra,
                     uint32_t extra_count, const uint32_t *buffer, uint32_t words);

/* Network bus: port's mode, priorities and bandwidth limit. */
void icb_noc_port_program(uint32_t base, uint32_t size, uint32_t offset, uint32_t stride, uint32_t qos_clock_khz,
                          uint32_t port, const icb_noc_setting *setting, uint64_t bandwidth);

#ifdef __cplusplus
}
#endif
