/*
 * The simulated bus, for device models and host-side tools.
 *
 * A device model is a C++ object mapped at a physical range. Accesses are
 * split into aligned 32-bit words: read32/write32 get the offset of the word
 * inside the model's range. A narrower write reaches write_lanes with the
 * byte lanes it covers; the default merges it into the word's current value,
 * which suits plain registers. Models whose registers act on writes of ones
 * (set/clear bit arrays) or whose reads have side effects override it.
 *
 * Models are called on kernel threads (firmware accesses) and on host
 * threads (alarms, bus readers), so each guards its own state. A model
 * must never call back into the bus while holding its lock.
 */
#pragma once

#include <stdint.h>

class SimDevice {
public:
    virtual ~SimDevice() = default;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    /* value holds the written bytes in their lanes; lanes is e.g. 0x0000FF00
     * for a byte write to offset + 1. */
    virtual void write_lanes(uint32_t offset, uint32_t value, uint32_t lanes) {
        write32(offset, (read32(offset) & ~lanes) | (value & lanes));
    }
};

/* Maps a model at [base, base + size) (both multiples of 4). -1 when the
 * range is empty, wraps or overlaps anything mapped; 0 otherwise. The model
 * stays owned by the caller and must outlive its mapping. */
int sim_hw_map_device(uint32_t base, uint32_t size, SimDevice *device);
/* Removes every mapping of the model. */
void sim_hw_unmap_device(SimDevice *device);
/* Removes the device mapping that starts at base (a test replacing one of
 * the chip's models with its own); nothing when none starts there. */
void sim_hw_unmap_at(uint32_t base);
/* Removes every device mapping that overlaps [base, base + size). */
void sim_hw_unmap_devices_in(uint32_t base, uint32_t size);
/* Maps host memory as physical memory at [base, base + size). -1 as above. */
int sim_hw_map_memory(uint32_t base, uint32_t size, void *host);
void sim_hw_unmap_memory(uint32_t base);
/* Host address of [pa, pa + len) when all of it lies in one memory region;
 * null otherwise (registers included). For models that move data (DMA). */
void *sim_phys_range(uint32_t pa, uint32_t len);

/* Where a reset keeps its reason (the run directory; null or "": not kept). */
void sim_chip_set_reset_dir(const char *dir);
/* Runs once at a chip reset or power-off, before the reason is printed: the
 * image flushes what it still holds for the host (its F3 text) here. */
void sim_chip_set_reset_hook(void (*hook)(void));
/* Powers the chip off (the PMIC, when PS_HOLD drops with its reset type at
 * shutdown): prints "chip power off", keeps "power off" as the reason and
 * ends the image with SIM_EXIT_POWER_OFF. */
[[noreturn]] void sim_chip_power_off(void);
/* Exit status of the image after a reset into download mode: the launcher
 * stops. */
#define SIM_EXIT_DOWNLOAD 6
/* The chip resets into the boot loader's download mode: reason "download
 * mode", exit status SIM_EXIT_DOWNLOAD; the launcher does not restart it
 * (no download host exists). */
[[noreturn]] void sim_chip_download_mode(void);

/* Bus accesses for host-side threads (control socket, tools): the same
 * routing as in_dword/out_dword, without the kernel preemption point. */
uint32_t sim_bus_read32(uint32_t addr);
void sim_bus_write32(uint32_t addr, uint32_t value);
/* As sim_bus_write32, but an address where nothing is mapped is no bus
 * error: false, nothing written. For models writing where software told
 * them to (a DMA engine's peer register). */
bool sim_bus_try_write32(uint32_t addr, uint32_t value);
