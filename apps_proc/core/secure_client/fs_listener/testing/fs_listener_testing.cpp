// For tests of the file-system listeners (see the header).
#include "fs_listener_testing.h"

#include "fs_listener_internal.h"

using namespace fs_listener;

extern "C" {

uint32_t fs_listener_testing_request(int file, const uint8_t *req, uint8_t *resp, int *end) {
    bool e = false;
    const uint32_t n = file ? file_request(req, kFileArea, resp, &e) : storage_request(req, kStorageArea, resp);
    if (end) *end = e;
    return n;
}

uint32_t fs_listener_testing_open_count(void) { return tokens_open_count(); }

void fs_listener_testing_forget(void) {
    tokens_forget();
    forget();
}

}  // extern "C"
