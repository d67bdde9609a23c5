/*
 * The clock controller, as far as device models need it: the core clock of
 * each UART controller, which sets the rate its baud-clock divisor divides.
 *
 * Each clock has three registers: control (bit 0 enables it; bit 31 reads 1
 * while it runs, which it does when enabled and out of reset), the frequency
 * in Hz its root generator puts out (the clock driver programs the generator;
 * this model keeps the result), and reset (bit 0 holds the clock in reset).
 * At power-on every clock is off, out of reset, at 0 Hz.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_CLK_CTL_BASE 0x01800000u
#define SIM_CLK_CTL_SIZE 0x00080000u

/* The UART core clocks, one per controller (sim_uart.h). */
#define SIM_CLK_UART_CORE(n) (SIM_CLK_CTL_BASE + 0x2000u + 0x100u * (n))
#define SIM_CLK_UART_CLOCKS 4u
#define SIM_CLK_CONTROL 0x0u
#define SIM_CLK_FREQUENCY 0x4u
#define SIM_CLK_RESET 0x8u
#define SIM_CLK_ENABLE 0x1u
#define SIM_CLK_ON 0x80000000u

/* A UART core clock as it runs: 1 and its frequency when on, else 0 (its
 * block above, else its branch of the clock tree). */
int sim_clk_uart_core(uint32_t n, uint32_t *hz);

/* The clock tree the clock driver programs (layout in clock_regs.h). */
/* A branch clock's rate while it runs, 0 while it is off. */
uint32_t sim_clk_branch_hz(uint32_t branch);
/* The processor's clock (for the models that follow its rate). */
uint32_t sim_clk_cpu_hz(void);
/* The frequency measurement reads this many Hz off (0 at power-on). */
void sim_clk_set_measure_error(int32_t hz);
/* A branch clock stays off whatever it is told (until told otherwise). */
void sim_clk_branch_stuck_off(uint32_t branch, int stuck);
/* A domain keeps its configuration update pending while held. */
void sim_clk_hold_update(uint32_t domain, int hold);

#ifdef __cplusplus
}
#endif
