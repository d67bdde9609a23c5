// The chip's BAM DMA engines ("/core/hwengines/bam", "bam_tgt_config").
#include "dalconfig_tables.h"

namespace dalconfig {

const bam_target_config k_bam_targets[] = {
    {0x01B04000, 0x020, 0xFFFFE004, 0, 0, 0x15000},  // USB
    // A client that finds its base through its own configuration.
    {0x07884000, 0x106, 0xFFFFF004, 0, 0, 0x2B000},
    {0x07984000, 0x206, 0xFFFFF004, 0, 0, 0x1A000},  // NAND controller
    {0x06064000, 0x000, 0xFFFFF004, 0, 0, 0x15000},  // debug-trace sink
    {0x04044000, 0x100, 0xFFFFF004, 0, 0, 0x19000},  // modem data path
    {0x00704000, 0x002, 0xFFFFF004, 1, 0, 0x20000},  // brought up by execution environment 1
    {0, 0, 0, 0, 0, 0},
};
const uint32_t k_bam_targets_size = sizeof k_bam_targets;

}  // namespace dalconfig
