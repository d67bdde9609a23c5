// The system's device-configuration database as constant tables: the
// image's database (dalconfig.cpp) and the test databases made from it
// (testing/) are built from the same sections.
#pragma once

#include <array>

#include "bam.h"
#include "clock_driver.h"
#include "chipinfo.h"
#include "chippower.h"
#include "flash.h"
#include "dal.h"
#include "dalconfig_tables.h"
#include "devcfg_builder.h"
#include "gpioint.h"
#include "hwio.h"
#include "i2c_api.h"
#include "spi_api.h"
#include "spmi_bus.h"
#include "intc.h"
#include "ipcint.h"
#include "platforminfo.h"
#include "pwm.h"
#include "timetick.h"
#include "tmc.h"
#include "zvdss_drivers.h"
#include "tsens_config.h"
#include "vadc_config.h"
#include "tlmm.h"
#include "tlmm_config.h"
#include "uart_config.h"
#include "vcs.h"

namespace dalconfig {

using devcfg::named;
using devcfg::number;
using devcfg::numbered;
using devcfg::structure;

// The UART property device ids without a driver yet (dalconfig_uart_pending.cpp):
// attach gives "not found" until their driver replaces the record.
extern const dal_driver_info k_uart_props;


// ---- device configuration -------------------------------------------------

// The I2C masters on serial engines 1..4 of the low-speed peripheral block:
// polled, without BAM, the input clock at 19.2 MHz.
inline constexpr uint32_t k_i2c_pin_cfg[] = {1, 0, 2};   // function, pull, drive
// The number is pasted into names with the # operator, so n must be a plain digit: 3 gives
// "gcc_blsp1_zvup3_i2c_apps_clk", while a constant's name would be pasted as it is spelled. The
// bus index counts from zero, so engine 3 is bus 2.
#define I2C_DEVICE_PROPS(n, irq, offset)                                              \
    number("CHIP_BUS_INDEX", (n) - 1), number("SW_USE_POLLING_MODE", 1),             \
        number("SW_DISABLE_PM", 1), number("CHIP_IRQ_ID", irq), number("CHIP_IRQ_TRIGGER_CFG", 2), \
        devcfg::string("CHIP_APP_CLK_NAME", "gcc_blsp1_zvup" #n "_i2c_apps_clk"),    \
        number("CHIP_APP_CLK_FREQ_KHZ", 19200), devcfg::string("CHIP_HCLK_NAME", "gcc_blsp1_ahb_clk"), \
        devcfg::string("GPIO_I2C_SDA_STR", "blsp_i2c_sda[" #n "]"),                  \
        devcfg::string("GPIO_I2C_SCL_STR", "blsp_i2c_scl[" #n "]"),                  \
        devcfg::numbers("I2CZVUP_GPIO_SDA_CFG", k_i2c_pin_cfg),                     \
        devcfg::numbers("I2CZVUP_GPIO_SCL_CFG", k_i2c_pin_cfg),                     \
        devcfg::string("CHIP_PERIPH_SS_BASE_NAME", "BLSP1_BLSP"), number("CHIP_BLOCK_OFFSET", offset), \
        number("SW_USE_BAM", 0), number("SW_BAM_THRESHOLD", 64), number("SW_ENABLE_DEVICE_LOGS", 1), \
        number("SW_LOGS_CALL_TRACE_LEVEL", 0), number("SW_LOGS_CALL_DATA_LEVEL", 0)
// The SPI masters on the same four serial engines: interrupt-driven, without
// BAM, with the peripheral bus's bandwidth vote.
#define SPI_DEVICE_PROPS(n, irq, offset)                                               \
    number("CHIP_BUS_INDEX", (n) - 1), number("SW_USE_POLLING_MODE", 0), number("SW_ENABLE_BAM", 0), \
        devcfg::string("CHIP_APP_CLK_NAME", "gcc_blsp1_zvup" #n "_spi_apps_clk"),    \
        devcfg::string("CHIP_HCLK_NAME", "gcc_blsp1_ahb_clk"), number("CHIP_PERIPH_SS_BASE", 0x7880000), \
        devcfg::string("CHIP_PERIPH_SS_BASE_NAME", "BLSP1_BLSP"), number("CHIP_BLOCK_OFFSET", offset), \
        number("TCR_INTERRUPT_REQUIRED", 0), devcfg::string("CHIP_TCSR_BASE_NAME", "CORE_TOP_CSR"), \
        number("CHIP_TCSR_BLOCK_OFFSET", 0x37000), number("CHIP_TCSR_ENABLE_MASK", 2),            \
        number("CHIP_TCSR_ENABLE_SHIFT", 1), number("USE_CMD_DESCRIPTORS", 0), number("PNOC_VOTE_ENABLE", 1), \
        number("PNOC_IB_VAL", 76400000), number("PNOC_AB_VAL", 76400000), number("PNOC_ARB_MASTER", 41), \
        number("PNOC_ARB_SLAVE", 0), number("BAM_BLOCK_OFFSET", 0x4000), number("BAM_INTRERRUPT_ID", 270), \
        number("BAM_TX_PIPE_NUM", 12), number("BAM_RX_PIPE_NUM", 13),                              \
        devcfg::string("gpio_spi_clk_str", "blsp_spi_clk[" #n "]"),                                 \
        devcfg::string("gpio_spi_cs_str", "blsp_spi_cs_n[" #n "]"),                                 \
        devcfg::string("gpio_spi_mosi_str", "blsp_spi_mosi[" #n "]"),                               \
        devcfg::string("gpio_spi_miso_str", "blsp_spi_miso[" #n "]"), number("CHIP_IRQ_ID", irq),   \
        number("CHIP_IRQ_TRIGGER_CFG", 2)
// Only the first engine's section carries num_devices, and its 4 is the number of SPI sections
// defined here. A fifth section would need it raised.
inline constexpr devcfg::prop k_spi1_props[] = {SPI_DEVICE_PROPS(1, 127, 0x35000), number("num_devices", 4)};
// Engine n has interrupt 126 + n and block offset 0x34000 + 0x1000 n. Engine 3 thus has interrupt
// 129 and, from the peripheral base 0x7880000, registers at 0x078B7000.
inline constexpr devcfg::prop k_spi2_props[] = {SPI_DEVICE_PROPS(2, 128, 0x36000)};
inline constexpr devcfg::prop k_spi3_props[] = {SPI_DEVICE_PROPS(3, 129, 0x37000)};
inline constexpr devcfg::prop k_spi4_props[] = {SPI_DEVICE_PROPS(4, 130, 0x38000)};
#undef SPI_DEVICE_PROPS
// The interrupts and block offsets are those of the SPI sections above: both sections of one
// number describe the same serial engine, so a change to either value belongs in both.
inline constexpr devcfg::prop k_i2c1_props[] = {I2C_DEVICE_PROPS(1, 127, 0x35000)};
inline constexpr devcfg::prop k_i2c2_props[] = {I2C_DEVICE_PROPS(2, 128, 0x36000)};
inline constexpr devcfg::prop k_i2c3_props[] = {I2C_DEVICE_PROPS(3, 129, 0x37000)};
inline constexpr devcfg::prop k_i2c4_props[] = {I2C_DEVICE_PROPS(4, 130, 0x38000)};
#undef I2C_DEVICE_PROPS

// Structure properties refer to a table by its number here, and k_structs gives the address and
// size under the same number. A new table needs an enumerator before k_struct_board_pins and a row
// in k_structs; without the row its entry stays zero, with no size and a null address. Inserting
// one shifts the later numbers, which is harmless as long as both sides use the names.
enum struct_index : uint32_t {
    k_struct_base_map = 0,
    k_struct_interrupt_config,
    k_struct_direct_connect,
    k_struct_tlmm_groups,
    k_struct_tlmm_default_group,
    k_struct_uart_tx_alts,
    k_struct_uart_rx_alts,
    k_struct_bam_targets,
    k_struct_cti_addrs,
    k_struct_hwevent_config,
    k_struct_hwevent_ranges,
    k_struct_tpda_list,
    k_struct_tpdm_attributes,
    k_struct_spmi_devices,
    k_struct_icb_buses,
    k_struct_icb_masters,
    k_struct_icb_slaves,
    k_struct_icb_routes,
    k_struct_icb_clocks,
    k_struct_clock_sources,
    k_struct_clock_domains,
    k_struct_clock_branches,
    k_struct_clock_power_domains,
    k_struct_clock_init_flags,
    k_struct_clock_log_defaults,
    k_struct_clock_uart,
    k_struct_vadc_bsp,
    k_struct_adc_bsp,
    k_struct_tsens_bsp,
    k_struct_vcs_bsp,
    k_struct_clock_image,
    // This must stay last. It is 31, and board pin i takes number 31 + i, so an enumerator added
    // after it would get 32, which already belongs to pin 1.
    k_struct_board_pins,   // one per named pin from here
};

// The first word is the same id that k_select in dalconfig.cpp pairs with this database.
inline constexpr uint32_t k_target_cfg[] = {0x2013, 0};

// Registered in k_devices under number 0, so these settings belong to the system as a whole and
// not to one device.
inline constexpr devcfg::prop k_global_props[] = {
    number("NumSysWorkLoops", 0),
    number("DalEnv", 0x20000001),
    devcfg::numbers("TargetCfg", k_target_cfg),
    number("GlbCtxtHWMutexNumber", 9),
};

// Each field is a mask and a shift that must agree: the value is the masked word shifted down. For
// a word 0x1ABCD0E1 the part number is 0xABCD, the version 1 and the maker 0xE0 >> 1 = 0x70. The
// major and minor masks cover some of the same bits, so they are meant for a different word.
// Register addresses are split into base and offset, as in 0x01900000 + 0x4D000 = 0x0194D000.
inline constexpr devcfg::prop k_chipinfo_props[] = {
    number("HWREVNUM_PHYS_ADDR", 0x01000000),
    number("HWREVNUM_OFFSET", 0x00110010),
    number("SOC_HW_VERSION_PHYS_ADDR", 0x01900000),
    number("SOC_HW_VERSION_OFFSET", 0x0004D000),
    number("PARTNUM_BMSK", 0x0FFFF000),
    number("PARTNUM_SHFT", 12),
    number("VERSION_ID_BMSK", 0xF0000000),
    number("VERSION_ID_SHFT", 28),
    number("TORVANE_MFG_ID_BMSK", 0x00000FFE),
    number("TORVANE_MFG_ID_SHFT", 1),
    number("MAJOR_VERSION_BMSK", 0xFF00),
    number("MAJOR_VERSION_SHFT", 8),
    number("MINOR_VERSION_BMSK", 0xFF),
    number("MINOR_VERSION_SHFT", 0),
    number("ChipIdOverride", CHIPINFO_CHIP_ID),
};

// The property carries only the table's number; the address and byte size of the region map come
// from k_structs.
inline constexpr devcfg::prop k_hwio_props[] = {structure("BaseMap", k_struct_base_map)};
inline constexpr devcfg::prop k_intc_props[] = {
    structure("INTERRUPT_CONFIG_DATA", k_struct_interrupt_config)};
// Base and offset together give the register at 0x0B011008, in the same block that holds the
// timer's registers below.
inline constexpr devcfg::prop k_ipcint_props[] = {
    number("SourceProc", IPCINT_PROC_APPS),
    number("IPCINT_PHYSICAL_ADDRESS", 0x0B000000),
    number("IPCINT_OFFSET", 0x11008),
};
// The two larger offsets count from ZVTIMER_BASE, giving 0x0B020000 and 0x0B021000.
inline constexpr devcfg::prop k_timetick_props[] = {
    number("ZVTIMER_BASE", 0x0B000000),
    number("ZVTIMER_AC_OFFSET", 0x20000),
    number("ZVTIMER_OFFSET", 0x21000),
    number("ZVTIMER_FRAME", 0),
    number("ZVTIMER_CNT_VIRTUAL_OFFSET", 0x8),
    number("ZVTIMER_CVAL_VIRTUAL_OFFSET", 0x10),
    number("ZVTIMER_INTVECTNUM", 38),
};

// Two device ids in k_devices share this section, so a change here reaches both. The count of 8 is
// written by hand, while the map's size in k_structs comes from sizeof; a change to the map's
// length has to be carried over to the count.
inline constexpr devcfg::prop k_gpioint_props[] = {
    number("PROCESSOR", 4),
    devcfg::string("XO_SHUTDOWN_RSRC", "/xo/cxo"),
    number("GPIOINT_PHYSICAL_ADDRESS", 0x01000000),
    number("INTERRUPT_PLATFORM", 1),
    number("NUMBER_OF_DIRECT_CONNECT_INTERRUPTS", 8),
    number("SUMMARY_INTR_ID", 240),
    structure("DIRECT_CONNECT_CONFIG_MAP", k_struct_direct_connect),
};

// Also shared by two device ids. With 63 pins the valid numbers run from 0 to 62. The default
// group is no separate table: k_structs points it at the first row of the platform groups.
inline constexpr devcfg::prop k_tlmm_props[] = {
    number("tlmm_base", 0x01000000),
    number("tlmm_offset", 0),
    number("tlmm_total_gpio", 63),
    number("IsRemotable", 1),
    structure("TLMMDefaultPlatformGroup", k_struct_tlmm_default_group),
    structure("TlmmPlatformGroups", k_struct_tlmm_groups),
    devcfg::numbers("tlmm_sleep", k_tlmm_sleep),
};
// The template argument is the number of the first pin's entry in k_structs. The loop at the end
// of k_structs fills those entries in the order of k_board_pins, so both must start from the same
// enumerator and walk the same array.
inline constexpr auto k_board_pin_props = pin_props<k_struct_board_pins>(k_board_pins);
// These names equal the GpioTxDataName and GpioRxDataName strings of k_uart1_props. Here, under
// "/tlmm/idpcfgs", each leads to a table of alternatives instead of a single pin entry, so the
// spelling must match, brackets included.
inline constexpr devcfg::prop k_board_alt_props[] = {
    structure("blsp_uart_tx[1]", k_struct_uart_tx_alts),
    structure("blsp_uart_rx[1]", k_struct_uart_rx_alts),
};

inline constexpr devcfg::prop k_pwm_props[] = {
    number("PWM_BASE", 0x000C0000),
    number("PWM_OFFSET", 0),
    number("PWM_TOTAL_INSTANCES", 2),
    devcfg::string("PWM_AHB_CLK", "gcc_pdm_ahb_clk"),
    devcfg::string("PWM_CLK", "gcc_pwm0_xo512_clk"),
    number("PWM_CLK_DIV", 1),
};

// Shared-state interrupts: only the modem (host 1) is wired to this
// processor on this chip.
inline constexpr uint8_t k_smsm_intr_enabled[] = {0, 1, 0, 0};
// The position is the host number and a 1 enables it, so only host 1 is on. This list has seven
// places where the SMSM one has four; the two are not interchangeable.
inline constexpr uint8_t k_smp2p_intr_enabled[] = {0, 1, 0, 0, 0, 0, 0};
inline constexpr devcfg::prop k_bam_props[] = {structure(BAM_TARGET_PROPERTY, k_struct_bam_targets)};
// The diagnostic service's settings: the image id of its subsystem
// commands. The access code that locks diagnostic access is not set here
// (property "diag_access_code", 8 bytes): without it access is open.
inline constexpr devcfg::prop k_tms_diag_props[] = {number("image_id", 2)};
// The F3 RAM trace: on, every level, arguments and time stamps.
inline constexpr devcfg::prop k_f3_trace_props[] = {number("diag_f3_trace_control", 1),
                                             number("diag_f3_trace_detail", 0xFF),
                                             number("f3trace_devcfg_version", 1)};
// SMD interrupts: the modem (host 1) and the power processor (host 6).
// The interconnect: the bus configuration driver's lists and the arbiter's
// route tree (one set of lists serves both).
inline constexpr devcfg::prop k_icb_props[] = {
    number("icb_cfg_bus_count", k_icb_bus_count),
    structure("icb_cfg_bus_list", k_struct_icb_buses),
    number("icb_cfg_master_count", k_icb_master_count),
    structure("icb_cfg_master_list", k_struct_icb_masters),
    number("icb_cfg_slave_count", k_icb_slave_count),
    structure("icb_cfg_slave_list", k_struct_icb_slaves),
    number("icb_cfg_clk_count", k_icb_clock_count),
    structure("icb_cfg_clock_node_list", k_struct_icb_clocks),
    structure("icb_arb_route_tree", k_struct_icb_routes),
    number("icb_arb_master_count", k_icb_master_count),
    structure("icb_arb_master_list", k_struct_icb_masters),
    number("icb_arb_slave_count", k_icb_slave_count),
    structure("icb_arb_slave_list", k_struct_icb_slaves),
    number("icb_arb_clk_count", k_icb_clock_count),
    structure("icb_arb_clock_node_list", k_struct_icb_clocks),
};
// Here the hosts are bits of one number, unlike the byte lists of the two sections below: 0x42 is
// bit 1 plus bit 6, hosts 1 and 6. Enabling another host h means adding 1 << h.
inline constexpr devcfg::prop k_smd_props[] = {number("smd_intr_enabled", 0x42)};
inline constexpr devcfg::prop k_smsm_props[] = {devcfg::bytes("smsm_intr_enabled", k_smsm_intr_enabled)};
inline constexpr devcfg::prop k_smp2p_props[] = {
    devcfg::bytes("smp2p_intr_enabled", k_smp2p_intr_enabled)};

// ---- the debug-trace blocks ----
inline constexpr devcfg::prop k_stm_props[] = {number("stm_claim_tag", 1), number("stm_phys_addr", 0x06002000)};
// The range covers ports 10240 to 11263, since 10240 + 1024 - 1 = 11263.
inline constexpr devcfg::prop k_stm_port_props[] = {number("stm_sp_base_addr", 0x09000000),
                                             number("stm_base_port", 10240), number("stm_num_ports", 1024)};
// A funnel's position in this array is the number the paths below use for it, so reordering the
// addresses would redirect every path.
inline constexpr uint32_t k_funnel_addrs[] = {0x06041000, 0x06042000, 0x06045000, 0x06005000};
// A source's path: {funnel, port} hops from the source towards the sink.
inline constexpr uint32_t k_path_rpm[] = {0, 0, 2, 0};
// Read in pairs: the trace enters funnel 0 at port 1, then funnel 2 at port 0. Funnel 0 feeds port
// 0 of funnel 2, which is why the sources on funnel 0 share that second hop and differ only in
// their first port.
inline constexpr uint32_t k_path_rpm_itm[] = {0, 1, 2, 0};
inline constexpr uint32_t k_path_peripheral_noc[] = {0, 3, 2, 0};
inline constexpr uint32_t k_path_ddrbus[] = {0, 5, 2, 0};
inline constexpr uint32_t k_path_stm[] = {0, 7, 2, 0};
// The modem and the application processor's trace come in through funnel 1, which feeds port 1 of
// funnel 2, so their last hop differs from that of the sources on funnel 0.
inline constexpr uint32_t k_path_mpss[] = {1, 4, 2, 1};
inline constexpr uint32_t k_path_apps_etm[] = {1, 3, 2, 1};
// The one path with three hops: funnel 3 port 0, then funnel 0 port 6, then funnel 2 port 0. It
// holds six words where the others hold four, so a path's length cannot be assumed.
inline constexpr uint32_t k_path_tpda[] = {3, 0, 0, 6, 2, 0};
// The count of 4 must equal the number of addresses in k_funnel_addrs. The property names are keys
// as well: k_tpda_list holds the string "port_tpda_zvdss", so renaming that property means
// changing the row there too.
inline constexpr devcfg::prop k_funnel_props[] = {
    number("num_tfunnels", 4),
    devcfg::numbers("tfunnel_phys_addrs", k_funnel_addrs),
    devcfg::numbers("port_rpm", k_path_rpm),
    devcfg::numbers("port_rpm_itm", k_path_rpm_itm),
    devcfg::numbers("port_peripheral_noc", k_path_peripheral_noc),
    devcfg::numbers("port_ddrbus", k_path_ddrbus),
    devcfg::numbers("port_stm", k_path_stm),
    devcfg::numbers("port_mpss", k_path_mpss),
    devcfg::numbers("port_apps_etm", k_path_apps_etm),
    devcfg::numbers("port_tpda_zvdss", k_path_tpda),
};
// Blocks cti0 to cti8 sit 0x1000 apart from 0x06010000, while the processors' own blocks have
// unrelated addresses and cannot be computed from an index.
inline constexpr zvdss_cti_addr_row k_cti_addrs[] = {
    {"cti0", 0x06010000}, {"cti1", 0x06011000}, {"cti2", 0x06012000}, {"cti3", 0x06013000},
    {"cti4", 0x06014000}, {"cti5", 0x06015000}, {"cti6", 0x06016000}, {"cti7", 0x06017000},
    {"cti8", 0x06018000}, {"cpu0", 0x06043000}, {"modem-cpu0", 0x06038000}, {"rpm-cpu0", 0x0603C000},
};
// The length of 12 is typed in and must match the rows of k_cti_addrs, four on each of its three
// lines.
inline constexpr devcfg::prop k_cti_props[] = {
    number("num_channels", 4), number("num_triggers", 8), number("cti_phys_addrs_len", 12),
    structure("cti_phys_addrs", k_struct_cti_addrs)};
inline constexpr zvdss_hwevent_config_pair k_hwevent_config[] = {{0, 0}};
// Each row gives a first and a last address, the last one included: a single register is written
// with both equal, as at 0x0606CFB0. The row from 0x06001020 to 0x0600102C therefore covers four
// 32-bit registers.
inline constexpr zvdss_hwevent_range k_hwevent_ranges[] = {
    {0x0606C000, 0x0606C13C, 0x55}, {0x0606CFB0, 0x0606CFB0, 0}, {0x06001020, 0x0600102C, 0x55},
    {0x06001FB0, 0x06001FB0, 0}, {0, 0, 0}};
// Both sizes are row counts, not bytes. The 5 includes the all-zero row that closes
// k_hwevent_ranges, so four real ranges make five.
inline constexpr devcfg::prop k_hwevent_props[] = {
    structure("hwevent_config", k_struct_hwevent_config), number("hwevent_config_size", 1),
    structure("hwevent_addr_check", k_struct_hwevent_ranges), number("hwevent_addr_check_size", 5)};

inline constexpr zvdss_tpda_monitor k_tpda_monitors[] = {{"zvdss", 10}};
// The row ties three tables together: the string "port_tpda_zvdss" is a property of the funnel
// section, the pointer leads to the monitor list, and the closing 1 is that list's length.
inline constexpr zvdss_tpda_row k_tpda_list[] = {{0x06004000, "zvdss", 65, 0, "port_tpda_zvdss", k_tpda_monitors, 1}};
inline constexpr devcfg::prop k_tpda_props[] = {structure("tpda_device_list", k_struct_tpda_list),
                                         number("tpda_device_list_len", 1)};
// The name "zvdss" is also the monitor's name in k_tpda_monitors, so it should be changed in both
// places together.
inline constexpr zvdss_tpdm_row k_tpdm_attributes[] = {{0x06C28000, "zvdss", "zvdss", 0x02}};
inline constexpr devcfg::prop k_tpdm_props[] = {structure("tpdm_device_attributes", k_struct_tpdm_attributes),
                                         number("tpdm_device_attributes_len", 1)};

// The SPMI bus: one bus behind the PMIC arbiter, 128 channels (the last
// reserved), its interrupt 222; this processor is owner 0.
inline constexpr spmi_bus_resources k_spmi_resources = {"PMIC_ARB", 222, "gcc_spmi_ser_clk", "gcc_spmi_ahb_clk"};
inline constexpr spmi_bus_geometry k_spmi_geometry = {128, 4};
// The bus record reaches its geometry and resources by pointer, and k_spmi_table reaches this
// array the same way. The size recorded in k_structs covers only the top table, and these objects
// stay valid because they have static storage.
inline constexpr spmi_bus_record k_spmi_buses[] = {{127, 1, &k_spmi_geometry, &k_spmi_resources}};
// The leading 1 is the number of rows in k_spmi_buses and must grow with it.
inline constexpr spmi_devices_table k_spmi_table = {1, k_spmi_buses};
inline constexpr devcfg::prop k_vadc_props[] = {structure("VADC_BSP", k_struct_vadc_bsp)};
inline constexpr devcfg::prop k_adc_props[] = {structure("ADC_BSP", k_struct_adc_bsp)};
inline constexpr devcfg::prop k_tsens_props[] = {structure("TSENS_BSP", k_struct_tsens_bsp)};
inline constexpr devcfg::prop k_spmi_props[] = {structure("spmi_devices", k_struct_spmi_devices), number("owner", 0)};

// The clock driver's board tables.
inline constexpr devcfg::prop k_clock_props[] = {
    structure("ClockSources", k_struct_clock_sources),
    structure("ClockDomains", k_struct_clock_domains),
    structure("ClockBranches", k_struct_clock_branches),
    structure("ClockPowerDomains", k_struct_clock_power_domains),
    structure("ClockInitFlags", k_struct_clock_init_flags),
    structure("ClockLogDefaults", k_struct_clock_log_defaults),
    structure("UARTClockConfig", k_struct_clock_uart),
    structure("ClockImageBSP", k_struct_clock_image),
};
// The rails' board table; not stubbed out on any platform.
inline constexpr devcfg::prop k_vcs_props[] = {structure("VCSBSPConfig", k_struct_vcs_bsp), number("VCSStubConfig", 0)};

// The PMIC drivers' property sets: each property is named by its decimal
// id and holds words. The common set gives register layouts {first base,
// stride}; the model set (PMIC model 36) counts per PMIC index 0..6 and the
// power key's long press in ms.
inline constexpr uint32_t k_pm_clk_layout[] = {0x5000, 0x100};
// Block n, counted from 1, lies at base + (n - 1) * stride, so the second SMPS is at 0x1400 +
// 0x300 = 0x1700.
inline constexpr uint32_t k_pm_smps_layout[] = {0x1400, 0x300};
// The model set counts seven LDOs, which puts the last one at 0x4000 + 6 * 0x100 = 0x4600.
inline constexpr uint32_t k_pm_ldo_layout[] = {0x4000, 0x100};
inline constexpr uint32_t k_pm_gpio_layout[] = {0xC000, 0x100};
inline constexpr uint32_t k_pm_mpp_layout[] = {0xA000, 0x100};
// One word only: there is no stride, as the model set counts a single RTC.
inline constexpr uint32_t k_pm_rtc_layout[] = {0x6000};
inline constexpr uint32_t k_pm_vbus_layout[] = {0x0D00};
// The ids are strings, not numbers, and are matched as text.
inline constexpr devcfg::prop k_pmic_common_props[] = {
    devcfg::numbers("1", k_pm_clk_layout),   devcfg::numbers("2", k_pm_smps_layout),
    devcfg::numbers("3", k_pm_ldo_layout),   devcfg::numbers("18", k_pm_gpio_layout),
    devcfg::numbers("19", k_pm_mpp_layout),  devcfg::numbers("20", k_pm_rtc_layout),
    devcfg::numbers("26", k_pm_vbus_layout),
};
inline constexpr uint32_t k_pwa4_pwrkey_ms[] = {1000};
// The position is the PMIC index and the word its number of blocks: two SMPS on PMIC 0 and none on
// the other six. The count and GPIO lists beside it are read the same way.
inline constexpr uint32_t k_pwa4_smps[] = {2, 0, 0, 0, 0, 0, 0};
inline constexpr uint32_t k_pwa4_ldo[] = {7, 0, 0, 0, 0, 0, 0};
inline constexpr uint32_t k_pwa4_gpio[] = {4, 0, 0, 0, 0, 0, 0};
// All zero, so this model has no MPP blocks although the common set still gives their layout. The
// VBUS list is the same case.
inline constexpr uint32_t k_pwa4_mpp[] = {0, 0, 0, 0, 0, 0, 0};
inline constexpr uint32_t k_pwa4_rtc[] = {1, 0, 0, 0, 0, 0, 0};
inline constexpr uint32_t k_pwa4_vbus[] = {0, 0, 0, 0, 0, 0, 0};
// The ids here cannot be derived from those of the common set: the LDO layout is "3" there and the
// LDO counts are "104" here, while GPIO goes from "18" to "107".
inline constexpr devcfg::prop k_pwa4_props[] = {
    devcfg::numbers("23", k_pwa4_pwrkey_ms), devcfg::numbers("102", k_pwa4_smps),
    devcfg::numbers("104", k_pwa4_ldo),      devcfg::numbers("107", k_pwa4_gpio),
    devcfg::numbers("108", k_pwa4_mpp),      devcfg::numbers("110", k_pwa4_rtc),
    devcfg::numbers("126", k_pwa4_vbus),
};

// One entry per section, found by number or by name. Some named entries also give their driver;
// others, such as the "/core/mproc" ones, only hold properties, and the TMC entry has a driver and
// no properties. Several entries share one section: the three TLMMPlatformIO names all get the
// same board pins. The array's length is deduced, but the array is a template argument of
// system_db, so every section in it must be a constant expression.
inline constexpr std::array k_devices = {
    numbered(0, k_global_props),
    numbered(DAL_DEVICE_ID_CLOCK, k_clock_props),
    numbered(DAL_DEVICE_ID_CHIP_INFO, k_chipinfo_props),
    numbered(DAL_DEVICE_ID_HWIO, k_hwio_props),
    numbered(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, k_intc_props),
    numbered(DAL_DEVICE_ID_IPC_INT, k_ipcint_props),
    numbered(DAL_DEVICE_ID_GPIOINT, k_gpioint_props),
    numbered(DAL_DEVICE_ID_GPIOINT_ALT, k_gpioint_props),
    numbered(DAL_DEVICE_ID_TLMM, k_tlmm_props),
    numbered(DAL_DEVICE_ID_TLMM_ALT, k_tlmm_props),
    numbered(ZVDSS_DEVICE_ID_STM, k_stm_props),
    numbered(ZVDSS_DEVICE_ID_STM_PORTS, k_stm_port_props),
    numbered(ZVDSS_DEVICE_ID_FUNNEL, k_funnel_props),
    numbered(DAL_DEVICE_ID_ADC, k_adc_props),
    numbered(DAL_DEVICE_ID_TSENS, k_tsens_props),
    numbered(0x2000021, k_i2c1_props),
    numbered(0x2000022, k_i2c2_props),
    numbered(0x2000023, k_i2c3_props),
    numbered(0x2000024, k_i2c4_props),
    numbered(0x2000048, k_spi1_props),
    numbered(0x20000B9, k_spi2_props),
    numbered(0x20000BA, k_spi3_props),
    numbered(0x20000BB, k_spi4_props),
    named(SPMI_DEVICE_NAME, k_spmi_props, &dal_spmi_driver_info),
    named("uart_build_props", k_uart_build_props, &k_uart_props),
    named("zvapi_uart_props", k_zvapi_uart_props, &k_uart_props),
    numbered(k_uart_app0, k_uart0_props),
    numbered(k_uart_main, k_uart1_props),
    numbered(k_uart_console, k_uart2_props),
    numbered(k_uart_app1, k_uart3_props),
    named("tms_eic"),
    named("tms_sys_m"),
    named("tms_diag", k_tms_diag_props),
    named(ZVDSS_CTI_DEVICE_NAME, k_cti_props, &zvdss_cti_driver_info),
    named(ZVDSS_HWEVENT_DEVICE_NAME, k_hwevent_props, &zvdss_hwevent_driver_info),
    named(TMC_DEVICE_NAME, &dal_tmc_driver_info),
    named(ZVDSS_TPDA_DEVICE_NAME, k_tpda_props, &zvdss_tpda_driver_info),
    named(ZVDSS_TPDM_DEVICE_NAME, k_tpdm_props, &zvdss_tpdm_driver_info),
    named(VADC_DEVICE_NAME, k_vadc_props, &dal_vadc_driver_info),
    named(BAM_TARGET_DEVICE, k_bam_props),
    named("/core/mproc/smd", k_smd_props),
    named("/core/mproc/smp2p", k_smp2p_props),
    named("/core/mproc/smsm", k_smsm_props),
    named("diag_f3_trace", k_f3_trace_props),
    named("/core/buses/icb/arb", k_icb_props),
    named("/apps/pmic/common", k_pmic_common_props),
    named("/apps/pwa4", k_pwa4_props),
    named(PWM_DEVICE_NAME, k_pwm_props, &dal_pwm_driver_info),
    named(TIMETICK_DEVICE_NAME, k_timetick_props, &dal_timetick_driver_info),
    named("TLMMPlatformIO_IDP", k_board_pin_props, &dal_tlmm_driver_info),
    named("TLMMPlatformIO_CDP", k_board_pin_props, &dal_tlmm_driver_info),
    named("TLMMPlatformIO_QRD", k_board_pin_props, &dal_tlmm_driver_info),
    named("/tlmm/idpcfgs", k_board_alt_props),
    named(VCS_DEVICE_NAME, k_vcs_props, &dal_vcs_driver_info),
};

using system_db = devcfg::database<k_devices>;

// The counterpart of struct_index. The array starts zeroed and is filled by enumerator, so the
// order of the lines does not matter. Its length is 31 fixed tables plus one entry for each board
// pin. dalconfig.cpp hands its data pointer to the database.
inline const auto k_structs = [] {
    std::array<dal_prop_struct_entry, k_struct_board_pins + k_board_pin_count> a{};
    // The row count is written out as 48, so it has to be kept in step with k_base_map by hand.
    a[k_struct_base_map] = {48 * sizeof(hwio_region), k_base_map};
    a[k_struct_interrupt_config] = {sizeof(intc_config_data), &k_interrupt_config};
    a[k_struct_direct_connect] = {sizeof k_direct_connect_map, k_direct_connect_map};
    a[k_struct_tlmm_groups] = {sizeof k_tlmm_groups, k_tlmm_groups};
    // Only the first group, so whichever row stands first in k_tlmm_groups becomes the default;
    // sorting that table would change it.
    a[k_struct_tlmm_default_group] = {sizeof k_tlmm_groups[0], &k_tlmm_groups[0]};
    a[k_struct_uart_tx_alts] = {sizeof k_uart_tx_alts, k_uart_tx_alts};
    a[k_struct_uart_rx_alts] = {sizeof k_uart_rx_alts, k_uart_rx_alts};
    a[k_struct_bam_targets] = {k_bam_targets_size, k_bam_targets};
    a[k_struct_cti_addrs] = {sizeof k_cti_addrs, k_cti_addrs};
    a[k_struct_hwevent_config] = {sizeof k_hwevent_config, k_hwevent_config};
    a[k_struct_hwevent_ranges] = {sizeof k_hwevent_ranges, k_hwevent_ranges};
    a[k_struct_tpda_list] = {sizeof k_tpda_list, k_tpda_list};
    a[k_struct_tpdm_attributes] = {sizeof k_tpdm_attributes, k_tpdm_attributes};
    a[k_struct_spmi_devices] = {sizeof k_spmi_table, &k_spmi_table};
    a[k_struct_vadc_bsp] = {sizeof k_vadc_bsp, &k_vadc_bsp};
    a[k_struct_adc_bsp] = {sizeof k_adc_bsp, &k_adc_bsp};
    a[k_struct_tsens_bsp] = {sizeof k_tsens_bsp, &k_tsens_bsp};
    // The interconnect tables are entered once, yet each list is used under two property names,
    // "icb_cfg_" and "icb_arb_", so a change to one of them shows in both views.
    a[k_struct_icb_buses] = {sizeof k_icb_buses, k_icb_buses};
    a[k_struct_icb_masters] = {sizeof k_icb_masters, k_icb_masters};
    a[k_struct_icb_slaves] = {sizeof k_icb_slaves, k_icb_slaves};
    a[k_struct_icb_routes] = {sizeof k_icb_routes, &k_icb_routes};
    a[k_struct_icb_clocks] = {sizeof k_icb_clocks, k_icb_clocks};
    // For the clock lists the size is that of one row, not of the whole table, so it does not tell
    // a reader how many rows follow. The log defaults and the image table are single objects and
    // give their full size.
    a[k_struct_clock_sources] = {sizeof(ClockSourceDef), k_clock_sources};
    a[k_struct_clock_domains] = {sizeof(ClockDomainDef), k_clock_domains};
    a[k_struct_clock_branches] = {sizeof(ClockBranchDef), k_clock_branches};
    a[k_struct_clock_power_domains] = {sizeof(ClockPowerDomainDef), k_clock_power_domains};
    a[k_struct_clock_init_flags] = {sizeof(ClockInitFlag), k_clock_init_flags};
    a[k_struct_clock_log_defaults] = {sizeof k_clock_log_defaults, &k_clock_log_defaults};
    a[k_struct_clock_uart] = {sizeof(ClockUARTConfig), k_clock_uart};
    a[k_struct_vcs_bsp] = {sizeof k_vcs_bsp, &k_vcs_bsp};
    a[k_struct_clock_image] = {sizeof k_clock_image, &k_clock_image};
    // Pin i goes to number 31 + i, so pin 2 is at 33. The entry points into k_board_pins at the
    // entry member only, so that array must stay in place for as long as the database is used.
    for (size_t i = 0; i < k_board_pin_count; ++i)
        a[k_struct_board_pins + i] = {sizeof(tlmm_pin_entry), &k_board_pins[i].entry};
    return a;
}();

}  // namespace dalconfig
