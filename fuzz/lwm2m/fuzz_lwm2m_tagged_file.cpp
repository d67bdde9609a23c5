// Any bytes as a state file of tagged records: every record is handed over
// whole and NUL-terminated, or the file is refused and deleted; every byte
// taken is given back.
#include <cstring>

#include "fuzz_lwm2m_object_file.h"
#include "lwm2m_object_common.h"

using fuzz_lwm2m::check;

namespace {
constexpr const char *kPath = "/datatx/lwm2m/device_obj_pr";

int take(void *arg, uint32_t tag, const uint8_t *value, uint8_t length) {
    check(value != nullptr && value[length] == 0);
    *static_cast<size_t *>(arg) += 5u + length;
    return tag < 30 ? 0 : 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_lwm2m::put_object_file(kPath, data, size)) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    size_t taken = 0;
    const int rc = lwm2m_obj_tagged_load(kPath, take, &taken);
    const size_t file_size = size > 0 ? size - 1 : 0;
    check((rc == 0 && taken == file_size) || (rc == -1 && taken < file_size));
    if (rc == -1) check(efs_open(kPath, EFS_O_RDONLY, 0) < 0);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
