/*
 * The chip's temperature sensors as the model keeps them, for tests and the
 * control socket.
 *
 * The sensor block of five sensors sits at MPM2_MPM + 0x8000 (the window
 * SIM_TSENS_BASE..+0x1100): 0x9000 threshold interrupt enable (1 on),
 * 0x9004 + 4n sensor n's thresholds (bits 9..0 lower code, 19..10 upper
 * code, bit 20 lower masked, bit 21 upper masked), 0x9030 + 4n its status
 * (bits 9..0 the last code), 0x905C bit 0 temperature ready. While enabled,
 * a code at or above an unmasked upper threshold, or at or below an
 * unmasked lower one, holds interrupt 216 high.
 *
 * A free sensor (not held) follows a model on the chip's counter: it moves
 * towards the ambient temperature plus the processor's heat (its clock rate
 * from the clock model times its share of time not idle, times the heat per
 * MHz) with a time constant. Setting the ambient temperature or freeing a
 * sensor settles it at the ambient at once (the chip put in new
 * surroundings); the heat then moves it. While threshold interrupts are on,
 * the model steps every 10 ms so that a crossing raises the line.
 *
 * The calibration fuses are three words at SECURITY_CONTROL + 0x4258; the
 * sensors' codes follow the line the fuses describe (two points at 30 and
 * 120 degrees in mode 3, one point and the typical slope in mode 4, the
 * typical part otherwise), so that a calibrated driver reads the
 * temperature back.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_TSENS_BASE 0x004A8000u
#define SIM_TSENS_SIZE 0x1100u
#define SIM_TSENS_IRQ 216u
#define SIM_TSENS_SENSORS 5u
#define SIM_TSENS_FUSE_ADDR 0x000A4258u

/* A sensor's temperature in thousandths of a degree: held at that value, or
 * free again (it follows the ambient temperature). */
void sim_tsens_set(uint32_t sensor, int32_t millidegrees);
void sim_tsens_free(uint32_t sensor);
void sim_tsens_ambient(int32_t millidegrees);
int32_t sim_tsens_get(uint32_t sensor, int *held);
int32_t sim_tsens_ambient_get(void);
/* The model's heat per MHz of processor clock at full load (thousandths of
 * a degree; 30 at power-on) and its time constant (ms; 2000 at power-on). */
#define SIM_TSENS_HEAT_PER_MHZ 30
#define SIM_TSENS_TIME_CONSTANT_MS 2000u
void sim_tsens_model(int32_t heat_mdeg_per_mhz, uint32_t time_constant_ms);
/* The code the sensor reads now. */
uint32_t sim_tsens_code(uint32_t sensor);
/* The fuse words (read by the driver at Init). As blown at the factory:
 * two-point calibration, 480 + 4n at 30 degrees and 712 + 8n at 120 for
 * sensor n (bases 120 and 178, offsets n and 2n). */
#define SIM_TSENS_FUSE_W0 0x08100078u
#define SIM_TSENS_FUSE_W1 0x00183102u
#define SIM_TSENS_FUSE_W2 0x003B2204u
void sim_tsens_fuses(uint32_t w0, uint32_t w1, uint32_t w2);

#ifdef __cplusplus
}
#endif
