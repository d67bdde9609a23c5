/*
 * Memory shared between the processors of the chip.
 *
 * The shared-memory block and the power processor's message RAM live in one
 * host file (the run directory's "smem.bin") that apps_image and modem_sim
 * both map, so each side sees the other's stores as it would on the chip.
 * Unit tests use anonymous mappings of the same type.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Physical placement of the shared regions. The shared-memory block's base
 * is not fixed by the firmware (it reads it from the target-information
 * record), so 1 MB at 0x87C00000, above the application processor's DDR, is
 * our choice. The message RAM is the 12 KB the firmware uses directly. */
#define SIM_SMEM_BASE 0x87C00000u
#define SIM_SMEM_SIZE 0x00100000u
#define SIM_MSGRAM_BASE 0x00060000u
#define SIM_MSGRAM_SIZE 0x00003000u

/* Layout of the shared file: page-aligned so each region maps on its own.
 * The page after the message RAM holds the lock words of the TCSR hardware mutexes (one u32
 * per mutex, SIM_TCSR_MUTEX_COUNT of them): the mutexes are registers of the
 * chip that every processor sees alike, so both processes keep them here and
 * change them only with atomic operations. */
#define SIM_SHM_FILE_SMEM_OFFSET 0x00000000u
#define SIM_SHM_FILE_MSGRAM_OFFSET 0x00100000u
#define SIM_SHM_FILE_MUTEX_OFFSET 0x00103000u
#define SIM_SHM_FILE_MUTEX_SIZE 0x00001000u
/* The modem data path's frame rings (sim_dmux_ring.h), after the mutex page:
 * the peripheral end of the multiplexer's pipes and modem_sim share them;
 * the firmware never maps them. */
#define SIM_SHM_FILE_DMUX_OFFSET 0x00104000u
#define SIM_SHM_FILE_DMUX_SIZE 0x00040000u
/* The system counter's page (sim_system_counter.h), last: the chip publishes
 * where the counter starts on the host's monotonic clock, so that the other
 * processors read the counter the image reads. */
#define SIM_SHM_FILE_COUNTER_OFFSET 0x00144000u
#define SIM_SHM_FILE_COUNTER_SIZE 0x00001000u
#define SIM_SHM_FILE_SIZE 0x00145000u
#define SIM_TCSR_MUTEX_COUNT 32u

#ifdef __cplusplus

/* One mapped region: a window of a shared file, or anonymous memory. */
class SimSharedRegion {
public:
    SimSharedRegion() = default;
    ~SimSharedRegion() { close(); }
    SimSharedRegion(const SimSharedRegion &) = delete;
    SimSharedRegion &operator=(const SimSharedRegion &) = delete;

    /* Maps [offset, offset + size) of the file at path, creating the file
     * (and growing it to file_size) when it is shorter. 0, or -errno with a
     * message on stderr. Either kind of window lies between two
     * inaccessible pages: an access past its first or last page faults. */
    int open_file(const char *path, uint32_t offset, uint32_t size, uint32_t file_size);
    /* Zero-filled private memory of size bytes. 0 or -errno. */
    int open_anonymous(uint32_t size);
    void close();

    uint8_t *data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
};

#endif
