// Private pieces of the module shim: kernel copies of module service objects.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "zvmi_idl.h"
#include "zvmi_shim.h"

namespace zvmi_shim {

// A module's service object with its message tables, type tables and
// encoded data copied into kernel memory, every module address replaced by
// the copy's. Immutable once made; the module's later writes do not reach it.
class ServiceCopy {
public:
    // 0; -9 when a table lies outside the calling module's memory; -47 when
    // a table is malformed (a count past its limit, a list without its end,
    // range checks, which would be module code) or absent; -15.
    static int32_t make(uint32_t module_va, std::unique_ptr<ServiceCopy> *out);
    const zvmi_idl_service_object *object() const { return root_; }
    uint32_t module_address() const { return va_; }

private:
    int32_t service(uint32_t va, uint32_t depth, const zvmi_idl_service_object **out);
    int32_t type_table(uint32_t va, uint32_t depth, const zvmi_idl_type_table_object **out);
    int32_t encoded(uint32_t va, bool tlv_list, const uint8_t **out);
    template <typename T>
    T *alloc(size_t n = 1);

    uint32_t va_ = 0;
    const zvmi_idl_service_object *root_ = nullptr;
    uint32_t budget_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    std::map<uint32_t, const zvmi_idl_type_table_object *> tables_;
    std::map<uint32_t, const uint8_t *> lists_;
};

// Copies of module memory for the calling module thread.
bool copy_in(void *dst, uint32_t va, uint32_t size);
bool copy_out(uint32_t va, const void *src, uint32_t size);
// True when [va, va + size) is the calling module's writable memory.
bool writable(uint32_t va, uint32_t size);

}  // namespace zvmi_shim
