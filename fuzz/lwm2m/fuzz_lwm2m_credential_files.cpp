// Any bytes as the credential files under "/datatx/ssl/" (a client
// certificate's DER or PEM pair, a CA list, a server certificate, a
// factory pre-shared key), the first byte choosing which: each is stored
// and then gone, or refused and kept byte for byte. No fault, and the heap
// is back to its count.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_connection.h"

using fuzz_lwm2m::check;

namespace {

std::vector<uint8_t> read_back(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return {};
    std::vector<uint8_t> b(st.st_size);
    if (!b.empty()) check(efs_read_file(path, b.data(), uint32_t(b.size())) == 0);
    return b;
}

bool present(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    efs_pending_reset();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/ssl", 0755);
    const uint8_t pick = data[0] % 5;
    const std::vector<uint8_t> body(data + 1, data + size);
    // a certificate and its key share the input, split in its middle
    const std::vector<uint8_t> first(body.begin(), body.begin() + long(body.size() / 2));
    const std::vector<uint8_t> second(body.begin() + long(body.size() / 2), body.end());
    struct Choice {
        const char *file;
        const char *key;
        const char *name;
        int kind;
    };
    static const Choice kChoices[] = {
        {"/datatx/ssl/7_cert.der", "/datatx/ssl/7_cert_key.der", "7_cert", 1},
        {"/datatx/ssl/7_cert.pem", "/datatx/ssl/7_cert_key.pem", "7_cert", 1},
        {"/datatx/ssl/7_ca_list.pem", nullptr, "7_ca_list", 2},
        {"/datatx/ssl/7_server_cert.der", nullptr, "7_server_cert", 4},
        {"/datatx/ssl/7_server.psk", nullptr, "7_psk", 3},
    };
    const Choice &c = kChoices[pick];
    const std::vector<uint8_t> &main = c.key != nullptr ? first : body;
    if (efs_put(c.file, main.data(), uint32_t(main.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644) != 0) return 0;
    if (c.key != nullptr && efs_put(c.key, second.data(), uint32_t(second.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644) != 0)
        return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    const int rc = lwm2m_ssl_convert_and_store_from_file(c.kind, c.file, c.key, c.name);
    check(fuzz_lwm2m::heap_in_use() == before);
    if (rc == 0) {
        check(!present(c.file));
        check(c.key == nullptr || !present(c.key));
    } else {
        check(read_back(c.file) == main);
        check(c.key == nullptr || read_back(c.key) == second);
    }
    return 0;
}
