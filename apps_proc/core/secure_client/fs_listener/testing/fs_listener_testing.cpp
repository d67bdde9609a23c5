// For tests of the file-system listeners (see the header).
#include "fs_listener_testing.h"

#include <vector>

#include "efs.h"
#include "fs_listener.h"
#include "fs_listener_internal.h"
#include "scm.h"
#include "scm_testing.h"
#include "sim_tz.h"
#include "zvseecom_testing.h"
#include "zvtee_invoke.h"

using namespace fs_listener;

extern "C" {

// Lets tests call the request handlers directly, without a listener thread, and starts or ends the
// simulated secure environment around them. Starting drops the state of an earlier chip first,
// then stores the signed common library, and only then runs zvseecom_init; two registered
// listeners count as success.
uint32_t fs_listener_testing_request(int file, const uint8_t *req, uint8_t *resp, int *end) {
    bool e = false;
    const uint32_t n = file ? file_request(req, kFileArea, resp, &e) : storage_request(req, kStorageArea, resp);
    if (end) *end = e;
    return n;
}

uint32_t fs_listener_testing_open_count(void) { return tokens_open_count(); }

// Closes through the live file system, so it suits a chip that keeps running.
void fs_listener_testing_reset(void) {
    tokens_reset();
    last_error_set(0);
}

// Closes nothing: the old descriptors belong to a chip that is gone.
void fs_listener_testing_forget(void) {
    tokens_forget();
    forget();
}

}  // extern "C"

namespace fs_listener_test {

namespace {

bool write_file(const char *path, const std::vector<uint8_t> &data) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = efs_write(fd, data.data(), uint32_t(data.size())) == int32_t(data.size());
    // The close comes first in the condition so that it also runs after a short write.
    return efs_close(fd) == 0 && ok;
}

}  // namespace

bool secure_environment_up() {
    scm_testing_forget();
    zvseecom_testing_forget();
    fs_listener_testing_forget();
    efs_mkdir("/firmware", 0755);
    efs_mkdir("/firmware/image", 0755);
    const std::vector<uint8_t> lib =
        zvseecom_test::signed_image("commonlib", sim_tz::ImageKind::common_library, std::vector<uint8_t>(64, 1));
    if (scm_init() != 0 || !write_file("/firmware/image/commonlib.sec", lib)) return false;
    zvseecom_init();
    return sim_tz::listeners().size() == 2;
}

void secure_environment_down() {
    // The listeners stop first, while the driver state they use still exists.
    fs_listener_stop();
    zvtee_invoke_deinit();
    zvseecom_testing_forget();
}

}  // namespace fs_listener_test
