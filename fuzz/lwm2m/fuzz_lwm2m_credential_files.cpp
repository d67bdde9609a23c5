// Any bytes as a credential file under "/datatx/ssl/": read back whole and
// exactly, with four zero bytes after them, and the file kept; a record of
// a kind the store does not know is refused before the store is asked. The
// heap is back to its count. (Storing needs the secure world: the hand-over
// with the store runs in lwm2m_connection_test.)
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_connection.h"
#include "net_ssl.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    efs_pending_reset();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/ssl", 0755);
    const char *path = "/datatx/ssl/7_cert.der";
    if (efs_put(path, data, uint32_t(size), EFS_O_CREAT | EFS_O_TRUNC, 0644) != 0) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    uint8_t *got = nullptr;
    uint32_t len = 0;
    check(m2m_cert_read_from_EFS_file(path, &got, &len) == 0);
    check(got != nullptr && len == size && std::memcmp(got, data, size) == 0);
    for (int i = 0; i < 4; i++) check(got[len + i] == 0);
    net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
    info.type = uint8_t(size > 0 && data[0] > 4 ? data[0] : 9);
    info.info.di.di_Buf = got;
    info.info.di.di_Size = len;
    check(lwm2m_ssl_convert_and_store("7_cert", &info) == -1);
    std::free(got);
    check(m2m_cert_read_from_EFS_file("/datatx/ssl/missing.der", &got, &len) == -1 && got == nullptr);
    efs_stat_info st{};
    check(efs_stat(path, &st) == 0 && st.st_size == size);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
