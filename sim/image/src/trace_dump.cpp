// Reads the capture from the trace sink's model, as a debugger reads the
// buffer: nothing of the firmware's state is asked.
#include "trace_dump.h"

#include <stdio.h>

#include <vector>

#include "sim_trace.h"

bool trace_dump_write(const std::string &run_dir, size_t *bytes) {
    if (run_dir.empty()) return false;
    const std::vector<uint32_t> words = sim_trace::capture();
    std::vector<uint8_t> out;
    out.reserve(words.size() * 4);
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    const std::string path = run_dir + "/trace.bin";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    // An empty capture still makes an empty file (fwrite is not given the
    // null pointer of an empty vector).
    const bool ok = out.empty() || fwrite(out.data(), 1, out.size(), f) == out.size();
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "apps_image: %s not written\n", path.c_str());
        return false;
    }
    if (bytes) *bytes = out.size();
    return true;
}

void add_trace_commands(SimControlSocket &ctl, const std::string *run_dir) {
    ctl.add("trace-dump", "write the trace capture to trace.bin in the run directory",
            [run_dir](std::string &out) {
                size_t bytes = 0;
                if (!trace_dump_write(*run_dir, &bytes)) {
                    out += "trace.bin not written\n";
                    return false;
                }
                out += "trace.bin " + std::to_string(bytes) + " bytes\n";
                return true;
            });
}
