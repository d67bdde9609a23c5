// The file transfers' state for tests.
#pragma once

#include <cstdint>
#include <vector>

// The sizes of the file writes of downloads, in order.
struct blv_file_testing_writes {
    std::vector<uint32_t> sizes;
};
const blv_file_testing_writes &blv_http_file_testing_writes();
// Forgets the threads, counters and writes (their kernel went with the last chip).
void blv_http_file_testing_forget();
