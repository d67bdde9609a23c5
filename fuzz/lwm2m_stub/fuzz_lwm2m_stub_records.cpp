// The instance record files of the cellular-connectivity and APN-profile
// stubs as any bytes: files of any length, ids and valid bytes of any
// value, a cut last record. Loading takes exactly the whole valid records
// in ascending order; a store after it leaves a file of whole records in
// which the stored instance has its new record and the other whole records
// are kept.
//
// Input: bytes 0-1 the instance to store, byte 2 its valid byte; the rest
// is the file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "efs.h"
#include "fuzz_kernel_thread.h"
#include "std_obj_id_list.h"

namespace {

constexpr const char *kPath = "/stub_records";

std::string file() {
    std::string s;
    const int fd = efs_open(kPath, EFS_O_RDONLY, 0);
    if (fd < 0) abort();
    char b[512];
    for (int32_t n; (n = efs_read(fd, b, sizeof b)) > 0;) s.append(b, size_t(n));
    efs_close(fd);
    return s;
}

std::vector<uint16_t> listed(std_obj_id_node *head) {
    std::vector<uint16_t> ids;
    for (; head != nullptr; head = head->next) ids.push_back(head->id);
    return ids;
}

void handle(const uint8_t *data, size_t size) {
    if (size < 3) return;
    const uint16_t instance = uint16_t(data[0] | data[1] << 8);
    const uint8_t valid = data[2];
    const std::string bytes(reinterpret_cast<const char *>(data + 3), size - 3);
    if (efs_write_file(kPath, bytes.data(), uint32_t(bytes.size())) != 0) abort();

    std::vector<uint16_t> expected;
    const size_t whole = bytes.size() - bytes.size() % STUB_PERSIST_RECORD_SIZE;
    for (size_t at = 0; at < whole; at += STUB_PERSIST_RECORD_SIZE)
        if (bytes[at + 4] != 0) expected.push_back(uint16_t(uint8_t(bytes[at + 2]) | uint8_t(bytes[at + 3]) << 8));
    std_obj_id_node *head = nullptr;
    if (stub_persist_load(kPath, &head) != 0) abort();
    std::vector<uint16_t> got = listed(head);
    stub_persist_list_free(&head);
    if (got.size() != expected.size()) abort();
    for (size_t i = 1; i < got.size(); ++i)
        if (got[i - 1] > got[i]) abort();

    if (stub_persist_store(kPath, 11, instance, valid) != 0) abort();
    const std::string after = file();
    if (after.size() % STUB_PERSIST_RECORD_SIZE != 0) abort();
    // The first record of the instance was rewritten, or one added at the
    // end of the whole records; nothing else moved.
    size_t at = 0;
    while (at < whole && uint16_t(uint8_t(bytes[at + 2]) | uint8_t(bytes[at + 3]) << 8) != instance)
        at += STUB_PERSIST_RECORD_SIZE;
    if (after.compare(0, at, bytes, 0, at) != 0) abort();
    const char rec[] = {11, 0, char(instance), char(instance >> 8), char(valid), 0};
    if (after.compare(at, STUB_PERSIST_RECORD_SIZE, rec, STUB_PERSIST_RECORD_SIZE) != 0) abort();
    if (at < whole && after.compare(at + 6, std::string::npos, bytes, at + 6, whole - at - 6) != 0) abort();

    // The bytes alone, as the loader parses each chunk.
    std_obj_id_node *direct = nullptr;
    if (stub_persist_parse(data + 3, size - 3, &direct) != int(expected.size())) abort();
    stub_persist_list_free(&direct);
}

bool set_up() { return true; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
