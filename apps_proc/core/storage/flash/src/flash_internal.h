// Records shared by the flash driver's layers: the framework glue
// (flash_dal), the NAND layer (flash_nand_entry, flash_nand_core), the
// controller layer (flash_hal) and its BAM transfers (flash_bam_wrapper).
#pragma once

#include <stdint.h>

#include "dal.h"
#include "flash.h"
#include "msg.h"
#include "zvrt.h"

// F3 messages of this component carry the default subsystem id.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace flash {

// ---- the part -----------------------------------------------------------------

// Where a part's bad-block markers are read: two entries {page in the
// block, column, length}, then the spare bytes left to the user.
struct MarkerTable {
    uint32_t page[2];
    uint32_t column[2];
    uint32_t length[2];
    uint32_t user_spare;
};

// One part (known, or built by probing).
struct DeviceRecord {
    uint32_t width;              // bus width in bits
    uint8_t reserved;
    uint8_t uid_sequence;        // 0..5; 6 or more: none
    const MarkerTable *markers;
    char name[20];
    uint8_t id[8];
    uint32_t block_count;
    uint32_t pages_per_block;
    uint32_t page_size;
    uint32_t spare_size;
    uint32_t timing;
    uint32_t value255;
    uint32_t value1;
    uint8_t ecc_attr;            // bits 0..4 correctable bits per 512 bytes
    uint8_t flags1;
    uint8_t flags2;              // bits 2..3: the technology flag
    uint32_t attr2;
    uint32_t match_count;        // leading id bytes that must match
};

// ---- the controller layer (flash_hal.cpp) ---------------------------------------

// Operation statuses.
enum : uint32_t {
    kHalDone = 0,
    kHalFailed = 1,
    kHalControllerError = 2,
    kHalAllErased = 8,
    kHalNoWriteStatus = 9,
    kHalWrongCodeword = 10,
    kHalUncorrectable = 16,
    kHalErasedFlips = 17,
    kHalProtected = 18,
};

struct Hal {
    uint32_t kind;               // controller kind (3 here)
    uint32_t value;
    uint32_t cfg0, cfg1, ecc_cfg, ecc_buf_cfg, addl_cmd;  // initial words of the kind
    uint32_t page_size, spare_size, bus_width;
    uint32_t ecc_mode;           // 1 raw, 2 main, 3 main and spare
    uint32_t ecc_strength;       // 4, 8 or 16
    uint32_t codewords;
    uint32_t cw_size;
    uint32_t row_cycles, col_cycles;
    uint32_t version;            // 1 or 2
    uint32_t timing;             // the part's timing value
    uint32_t wait_count;
    // Computed by flash_hal_configure for the current mode.
    uint32_t cur_cfg0, cur_cfg1, cur_ecc_cfg;
    bool lists_ready;
    bool up;
    uint32_t last_status;
};

// A page operation's buffers: physical addresses and lengths.
struct HalPage {
    uint32_t page;               // device page
    uint32_t column;
    uint32_t main_pa, main_len;  // main bytes moved per page
    uint32_t spare_pa, spare_len;
};

extern Hal g_hal;

// The controller without ECC for the guard's life (marker bytes, raw
// parity checks), then back in the mode it was in.
class RawMode {
public:
    RawMode();
    ~RawMode();
    RawMode(const RawMode &) = delete;
    RawMode &operator=(const RawMode &) = delete;

private:
    uint32_t saved_;
};

void flash_hal_init(uint32_t kind, uint32_t value, uint32_t *status);
void flash_hal_shutdown();
void flash_hal_configure(Hal *h);
uint32_t hal_read_id(uint8_t id[4]);
uint32_t hal_read_at(uint32_t address, uint8_t out[4]);
uint32_t hal_read_param_page(uint32_t pa, uint32_t len);
uint32_t hal_read_page(const HalPage &p);
uint32_t hal_write_page(const HalPage &p);
uint32_t hal_erase(uint32_t page);
uint32_t hal_read_marker(uint32_t page, uint32_t column, uint32_t length, uint32_t pa);

// The BAM transfers of one operation (flash_bam_wrapper.cpp).
struct Desc {
    uint32_t pa;
    uint16_t size;
    uint16_t flags;
};
enum : uint16_t {
    kDescFirstCmd = 0x0C00,
    kDescCmd = 0x0800,
    kDescExec = 0x1800,
    kDescLastCmd = 0x8A00,
    kDescRead = 0x8000,
    kDescWrite = 0x4000,
};
bool bam_setup(uint32_t fifo_pa, uint8_t *fifo_va);
void bam_teardown();
// Forgets the pipes of an earlier system without touching them.
void bam_forget();
// Queues the lists on their pipes and polls each to its last descriptor;
// false (with an error message) when a transfer or the polling fails.
bool bam_run(const Desc *cmds, uint32_t ncmds, const Desc *reads, uint32_t nreads, const Desc *writes,
             uint32_t nwrites);

// ---- votes (flash_votes.cpp) -------------------------------------------------------
void flash_votes_init();
void flash_votes_release();
void flash_votes_on();
void flash_votes_off_later();

// ---- the driver ----------------------------------------------------------------------

// DMA memory of the driver (its own regions, in the chip's memory).
struct Dma {
    uint8_t *cmd_va;             // command elements and lists (3072 bytes)
    uint32_t cmd_pa;
    uint8_t *page_va;            // page data (4320 bytes)
    uint32_t page_pa;
    uint8_t *fifo_va;            // the three descriptor rings (368 bytes)
    uint32_t fifo_pa;
};
extern Dma g_dma;

struct DeviceCtx;
struct ClientCtx;

// The driver's operation table (the framework's slots 10 on).
struct DriverOps {
    dal_result (*open_partition)(ClientCtx *c, const char *name);
    dal_result (*get_info)(ClientCtx *c, uint32_t flag, flash_info *info);
    dal_result (*erase_blocks)(ClientCtx *c, flash_erase_req *reqs, uint32_t count);
    dal_result (*block_set_state)(ClientCtx *c, uint32_t block, uint32_t state);
    dal_result (*block_get_state)(ClientCtx *c, uint32_t block, uint32_t *state);
    dal_result (*write_pages)(ClientCtx *c, uint32_t kind, flash_buffers *b, const flash_page_req *p);
    dal_result (*read_pages)(ClientCtx *c, uint32_t kind, flash_buffers *b, const flash_page_req *p);
    dal_result (*copy_pages)(ClientCtx *c, const flash_copy_req *reqs, uint32_t count);
    dal_result (*read_unique_id)(ClientCtx *c, void *buffer, uint32_t length, uint32_t *out_length);
};

constexpr uint32_t kTablePage = 2048;

struct DeviceCtx {
    dal_device_ctx base;         // the framework's record first
    zvrt_mutex lock;
    bool lock_made;
    const DriverOps *ops;
    const char *name;
    uint32_t type;
    uint32_t tech;
    uint32_t width;
    uint32_t one;
    uint32_t maker_id, device_id, version_id;
    uint32_t block_count, pages_per_block, page_size, total_page_size;
    uint32_t ecc_attr, attr2;
    int32_t mibib[2];
    uint32_t mibib_age;
    uint8_t table[kTablePage];   // copy of the partition table
    bool table_valid;
    bool probed;
    DeviceRecord record;
    MarkerTable probed_markers;  // of a part built by probing
    bool by_onfi;
    int32_t last_result;
};

struct WorkRecord {
    uint32_t word;
    flash_buffers buffers;
};

struct ClientCtx {
    dal_client_ctx client;       // embeds the handle (0xDA1FDA1F first word of it)
    ClientCtx *next;
    DeviceCtx *dev;
    uint32_t hal_index;
    const DeviceRecord *record;
    uint32_t block_count;        // of the partition
    uint32_t pages_per_block;
    uint32_t page_size;
    uint32_t total_page_size;
    uint32_t log2_ppb;
    uint32_t ecc_mode;
    char partition[FLASH_NAME_LEN];
    uint32_t attributes;
    uint32_t first_block, end_block;
    WorkRecord *work;
};

// ---- configuration and probes (flash_dal_config.cpp) ------------------------------------
using ProbeFn = dal_result (*)(DeviceCtx *dev);
struct ProbeList {
    uint32_t count;
    const ProbeFn *probes;       // null entries are skipped
};
// The probe list of a device id; null for none (an invalid table).
const ProbeList *flash_probe_list_for(uint32_t device_id);
// The partition check, once: 2 (EFS2 named), 3 (valid table without it, or
// no table), 0 (a table that is not one).
uint32_t flash_dal_config();
void flash_dal_config_reset();

// ---- the NAND layer -------------------------------------------------------------------------
dal_result flash_nand_probe(DeviceCtx *dev);           // flash_nand_entry.cpp
void flash_nand_release(DeviceCtx *dev);
extern const DriverOps k_nand_ops;
int32_t flash_nand_identify(DeviceCtx *dev);           // flash_nand_core.cpp
int32_t flash_nand_configure(DeviceCtx *dev, const DeviceRecord *rec);
void flash_client_setup(ClientCtx *c);
const uint8_t *flash_partition_find(const uint8_t *table, const char *name);
uint32_t flash_block_marker_get(ClientCtx *c, uint32_t block);
int32_t flash_block_marker_set(ClientCtx *c, uint32_t block);
// A page read's status as a result: 0, -5 (erased, also with a few
// disturbed bits), -1; controller faults are fatal.
int32_t flash_read_result(ClientCtx *c, uint32_t status, uint32_t page);
int32_t flash_unique_id_read(ClientCtx *c, void *buffer, uint32_t length, uint32_t *out_length);


}  // namespace flash
