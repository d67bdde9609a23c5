// Reads the trace from physical memory, the way a dump collector reads it
// after a crash: nothing of the firmware's state is asked.
#include "f3_trace_dump.h"

#include <stdio.h>

#include "f3_trace.h"
#include "hw_io.h"

bool f3_trace_dump_write(const std::string &run_dir) {
    const void *ring = sim_phys_to_virt(F3_TRACE_RING_PHYS);
    if (ring == nullptr || run_dir.empty()) return false;
    const std::string path = run_dir + "/f3trace.bin";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    const size_t n = F3_TRACE_RING_SIZE + F3_TRACE_HEADER_SIZE;
    const bool ok = fwrite(ring, 1, n, f) == n;
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "apps_image: %s not written\n", path.c_str());
        return false;
    }
    return true;
}
