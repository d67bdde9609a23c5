// Register regions of the chip ("BaseMap"). Every region is reached at its
// physical address, so each carries a fixed address equal to it.
#include "dalconfig_tables.h"

namespace dalconfig {

namespace {

// The second value is an offset from the parent region's base, so PDM_WEB_PWM lies at 0x000C0000 +
// 0x4000 = 0x000C4000. The entry with a null name ends the list.
constexpr hwio_sub_region k_pdm_subs[] = {{"PDM_WEB_PWM", 0x4000, 0x1000}, {nullptr, 0, 0}};
// Both windows must stay inside the parent's 0x100000 bytes: the mutexes start at 0x01905000, the
// registers at 0x01937000, and the latter end at offset 0x58000.
constexpr hwio_sub_region k_top_csr_subs[] = {
    {"TCSR_TCSR_MUTEX", 0x5000, 0x20000},
    {"TOP_CSR_REGS", 0x37000, 0x21000},
    {nullptr, 0, 0},
};
// PS_HOLD fills the last 0x1000 bytes of its parent: 0xB000 + 0x1000 is exactly the 0xC000 that
// MPM2_MPM declares, so shrinking that region would leave this window outside it.
constexpr hwio_sub_region k_mpm_subs[] = {{"PS_HOLD", 0xB000, 0x1000}, {nullptr, 0, 0}};
// The two INTC windows come to 0x0B000000 and 0x0B002000, the same addresses that k_gic in
// intc_config.cpp gives by its own numbers, so a move has to be made in both places.
constexpr hwio_sub_region k_a7ss_subs[] = {
    {"INTC_DISTRIBUTOR", 0x0000, 0x1000},
    {"INTC_CPU_IF", 0x2000, 0x2000},
    {"APPS_IPC", 0x11000, 0x1000},
    {"APPS_WATCHDOG", 0x17000, 0x1000},
    {"TIMER_ACCESS", 0x20000, 0x1000},
    {"TIMER_FRAME0", 0x21000, 0x1000},
    {"TIMER_FRAME4", 0x25000, 0x1000},
    {nullptr, 0, 0},
};
// UART n sits at 0x2F000 + n * 0x1000, counting from 0, so UART1_DM is at 0x07880000 + 0x30000 =
// 0x078B0000. The serial engines follow the same step from 0x35000. SERIAL_DMA comes to
// 0x07884000, which is also the base of an entry in k_bam_targets.
constexpr hwio_sub_region k_blsp_subs[] = {
    {"SERIAL_DMA", 0x4000, 0x1F000},
    {"UART0_DM", 0x2F000, 0x1000},
    {"UART1_DM", 0x30000, 0x1000},
    {"UART2_DM", 0x31000, 0x1000},
    {"UART3_DM", 0x32000, 0x1000},
    {"SERIAL_ENGINE0", 0x35000, 0x1000},
    {"SERIAL_ENGINE1", 0x36000, 0x1000},
    {"SERIAL_ENGINE2", 0x37000, 0x1000},
    {"SERIAL_ENGINE3", 0x38000, 0x1000},
    {nullptr, 0, 0},
};

// Writing the address once and using it for both fields keeps the fixed address equal to the
// physical one.
#define REGION(name, phys, size) {name, phys, size, phys, nullptr}
// The sub-region array is stored as a bare pointer without its length, so each list needs its own
// null-name entry at the end.
#define REGION_SUBS(name, phys, size, subs) {name, phys, size, phys, subs}

}  // namespace

// 47 regions, low addresses first.
const hwio_region k_base_map[] = {
    REGION("RPM_SS_MSG_RAM_START_ADDRESS", 0x00060000, 0x00003000),
    REGION("SECURITY_CONTROL", 0x000A0000, 0x00010000),
    REGION_SUBS("PDM_PERPH_WEB", 0x000C0000, 0x00010000, k_pdm_subs),
    REGION("RANDOM_GEN", 0x000E0000, 0x00010000),
    REGION("BOOT_ROM", 0x00100000, 0x00100000),
    REGION("POWER_PROC", 0x00200000, 0x00089000),
    REGION("DDR_BUS", 0x00400000, 0x00040000),
    REGION_SUBS("MPM2_MPM", 0x004A0000, 0x0000C000, k_mpm_subs),
    REGION("DDR_SAVE_RESTORE", 0x004B0000, 0x00004000),
    REGION("PERIPH_BUS", 0x00500000, 0x00011000),
    REGION("SYSTEM_BUS", 0x00580000, 0x00014000),
    REGION("CRYPTO0", 0x00700000, 0x00040000),
    REGION("DEBUG_TRACE", 0x00800000, 0x00040000),
    REGION("TLMM", 0x01000000, 0x00300000),
    REGION("CLOCK_CTRL", 0x01800000, 0x00080000),
    REGION_SUBS("CORE_TOP_CSR", 0x01900000, 0x00100000, k_top_csr_subs),
    REGION("PMIC_ARB", 0x02000000, 0x01A00000),
    REGION("MODEM_TOP", 0x04000000, 0x00180000),
    REGION("AUDIO_CORE", 0x07700000, 0x00008000),
    REGION("USB_INTERCHIP", 0x07840000, 0x00040000),
    REGION_SUBS("BLSP1_BLSP", 0x07880000, 0x00040000, k_blsp_subs),
    REGION("NAND_CTRL", 0x07980000, 0x00040000),
    REGION("SD_CARD1", 0x07824000, 0x00001000),
    REGION("USB3_CTRL", 0x08A00000, 0x00100000),
    REGION("USB2_PHY", 0x07A00000, 0x00080000),
    REGION("PACKET_ACCEL", 0x07900000, 0x00080000),
    REGION("MODEM_MUX_DMA", 0x07A80000, 0x00020000),
    REGION("PERF_MONITOR", 0x00040000, 0x00006000),
    REGION("ONCHIP_MEM_CTRL", 0x08600000, 0x00028000),
    REGION("SHARED_IMEM", 0x08628000, 0x00001000),
    REGION("WIRELESS_CLOCK", 0x0A400000, 0x00010000),
    REGION_SUBS("A7SS", 0x0B000000, 0x00088000, k_a7ss_subs),
    REGION("APPS_CLOCK_CTRL", 0x0B088000, 0x00001000),
    REGION("APPS_POWER_CTRL", 0x0B089000, 0x00001000),
    REGION("APPS_L2_CACHE", 0x0B0A0000, 0x00010000),
    REGION("MODEM_CFG", 0x04180000, 0x00010000),
    REGION("WIRELESS_SS", 0x0A000000, 0x00400000),
    REGION("VIDEO_CODEC", 0x01D00000, 0x00100000),
    REGION("MULTIMEDIA_SS", 0x01E00000, 0x00100000),
    REGION("CAMERA_SS", 0x01B00000, 0x00100000),
    REGION("AUDIO_IF", 0x07708000, 0x00010000),
    REGION("NAND_EXT_BUS", 0x079C0000, 0x00010000),
    REGION("DDR_PHY_CFG", 0x00480000, 0x00020000),
    REGION("DDR_CTRL", 0x00440000, 0x00020000),
    REGION("CRYPTO1", 0x00740000, 0x00040000),
    REGION("DEBUG_TRACE_CTRL", 0x00840000, 0x00040000),
    REGION("RANDOM_GEN_PROTECT", 0x000F0000, 0x00001000),
    {nullptr, 0, 0, 0, nullptr},
};

// Adding or dropping a region stops the build until this number is updated as well. Only the row
// count is checked, not the addresses, the order or that the null entry comes last.
static_assert(sizeof k_base_map / sizeof k_base_map[0] == 48, "47 regions and the end entry");

}  // namespace dalconfig
