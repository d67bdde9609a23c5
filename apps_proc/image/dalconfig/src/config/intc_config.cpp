// Interrupts of this processor: priorities and names ("INTERRUPT_CONFIG_DATA").
#include "dalconfig_tables.h"

namespace dalconfig {

namespace {

// On a GIC a lower value is more urgent, so this level yields to the others used here: 0x80 and
// 0x88 for the watchdog, and k_rpm.
constexpr uint8_t k_normal = 0xA0;
// One step of 8 more urgent than k_normal. Keeping 0x80, 0x88, 0x98 and 0xA0 all distinct takes
// the top five priority bits; with four, 0x88 would read as 0x80.
constexpr uint8_t k_rpm = 0x98;

constexpr intc_config_irq k_irqs[] = {
    {18, 0x80, "APCS_sysWdogBiteInt[0]"},
    {19, 0x88, "WDT_barkInt"},
    {38, k_normal, "timer_frame0_virt_irq"},
    {39, k_normal, "timer_frame0_phys_irq"},
    {40, k_normal, "timer_frame1_phys_irq"},
    {42, k_normal, "timer_frame4_phys_irq"},
    {57, k_normal, "mss_to_apps_irq[0]"},
    {58, k_normal, "mss_to_apps_irq[1]"},
    {59, k_normal, "mss_to_apps_irq[2]"},
    {60, k_normal, "mss_to_apps_irq[3]"},
    {61, k_normal, "mss_a2_bam_irq"},
    {107, k_normal, "uart_irq[0]"},
    {108, k_normal, "uart_irq[1]"},
    {109, k_normal, "uart_irq[2]"},
    {110, k_normal, "uart_irq[3]"},
    {160, k_normal, "nand_ctrl_done_irq"},
    {161, k_normal, "nand_ctrl_dma_irq"},
    {175, k_normal, "usb_dma_irq[0]"},
    {176, k_normal, "usb_dma_irq[1]"},
    {177, k_normal, "usb_dma_irq[2]"},
    {178, k_normal, "usb_dma_irq[3]"},
    {179, k_normal, "usb_dma_irq[4]"},
    {180, k_normal, "usb_dma_irq[5]"},
    {181, k_normal, "usb_dma_irq[6]"},
    {182, k_normal, "usb_dma_irq[7]"},
    {200, k_rpm, "rpm_ipc[4]"},
    {201, k_rpm, "rpm_ipc[5]"},
    {202, k_rpm, "rpm_ipc[6]"},
    {203, k_rpm, "rpm_ipc[7]"},
    {204, k_rpm, "rpm_ipc[8]"},
    {205, k_rpm, "rpm_ipc[9]"},
    {206, k_rpm, "rpm_ipc[10]"},
    {207, k_rpm, "rpm_ipc[11]"},
    {240, k_normal, "summary_irq_apss"},
    {241, k_normal, "dir_conn_irq_apss[7]"},
    {242, k_normal, "dir_conn_irq_apss[6]"},
    {243, k_normal, "dir_conn_irq_apss[5]"},
    {244, k_normal, "dir_conn_irq_apss[4]"},
    {245, k_normal, "dir_conn_irq_apss[3]"},
    {246, k_normal, "dir_conn_irq_apss[2]"},
    {247, k_normal, "dir_conn_irq_apss[1]"},
    {248, k_normal, "dir_conn_irq_apss[0]"},
    {258, k_rpm, "rpm_ipc[28]"},
    {259, k_rpm, "rpm_ipc[29]"},
    {275, k_rpm, "rpm_ipc[30]"},
    {276, k_rpm, "rpm_ipc[31]"},
    {INTC_INVALID_ID, 0, nullptr},
};

// The first value is the base and the next two are offsets from it: the distributor at 0x0B000000
// and the CPU interface at 0x0B002000, matching the A7SS sub-regions of the register map.
constexpr intc_controller_desc k_gic = {0x0B000000, 0x0, 0x2000, 0x1000, 0x4000};

}  // namespace

// No interrupt grouping: everything is group 0 on this processor.
const intc_config_data k_interrupt_config = {0, 282, k_irqs, &k_gic};

}  // namespace dalconfig

namespace dalconfig {

// Line k is interrupt 248 - k; all free until GPIOs are registered.
const gpioint_direct_connect k_direct_connect_map[8] = {
    {GPIOINT_LINE_FREE, 0, 248}, {GPIOINT_LINE_FREE, 1, 247}, {GPIOINT_LINE_FREE, 2, 246},
    {GPIOINT_LINE_FREE, 3, 245}, {GPIOINT_LINE_FREE, 4, 244}, {GPIOINT_LINE_FREE, 5, 243},
    {GPIOINT_LINE_FREE, 6, 242}, {GPIOINT_LINE_FREE, 7, 241},
};

}  // namespace dalconfig
