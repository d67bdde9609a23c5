// Kernel copies of the service objects that modules pass: the object, its
// message-id tables, its type-table objects (their type and message entries
// and the encoded lists behind them) and its parent, each copied from the
// calling module's memory through the ownership checks and bounded.
#include <cstddef>
#include <cstring>
#include <new>

#include "zvmi_shim_internal.h"
#include "zvrt_mem.h"

namespace zvmi_shim {

namespace {

constexpr uint32_t kMaxEntries = 4096;        // messages per kind, types or messages per table
constexpr uint32_t kMaxList = 4096;           // bytes of one encoded list
constexpr uint32_t kBudget = 512 * 1024;      // bytes copied for one service object
constexpr uint32_t kMaxDepth = 4;             // parents and referenced tables deep
constexpr uint32_t kReferences = 16;          // a reference names table 0-15
constexpr int32_t kBad = ZVMI_IDL_LIB_PARAMETER_ERROR;

// Bytes of the module's encoded list, read a byte at a time through a
// small window (a list may end near the end of the module's memory).
class ModuleBytes {
public:
    explicit ModuleBytes(uint32_t va) : va_(va) {}
    bool get(uint32_t at, uint8_t *b) {
        if (at >= kMaxList) return false;
        if (at < base_ || at >= base_ + have_) {
            base_ = at;
            have_ = 0;
            for (uint32_t n = sizeof window_; n != 0 && have_ == 0; n /= 2)
                if (copy_in(window_, va_ + at, n)) have_ = n;
            if (have_ == 0) return false;
        }
        *b = window_[at - base_];
        return true;
    }

private:
    uint32_t va_;
    uint32_t base_ = 0, have_ = 0;
    uint8_t window_[64];
};

// Length of one field descriptor at `at`, as the engine reads it; 0 when
// the bytes run out.
uint32_t field_len(ModuleBytes &m, uint32_t at) {
    uint8_t b = 0;
    uint32_t p = at;
    if (!m.get(p++, &b)) return 0;
    uint32_t flags = b;
    if (flags & ZVMI_IDL_F_SECOND_BYTE) {
        if (!m.get(p++, &b)) return 0;
        flags |= uint32_t(b) << 8;
        if (flags & ZVMI_IDL_F_THIRD_BYTE) {
            if (!m.get(p++, &b)) return 0;
            flags |= uint32_t(b) << 16;
        }
    }
    p += 1;   // offset
    if (flags & ZVMI_IDL_F_OFFSET_16) p += 1;
    else if (flags & ZVMI_IDL_F_OFFSET_24) p += 2;
    if (flags & ZVMI_IDL_F_ARRAY) {
        p += 1;
        if (flags & (ZVMI_IDL_F_SZ_IS_16 | ZVMI_IDL_F_SZ_IS_32)) p += 1;
        if (flags & ZVMI_IDL_F_SZ_IS_32) p += 2;
    }
    const uint32_t type = flags & ZVMI_IDL_F_TYPE_MASK;
    const bool string = type == ZVMI_IDL_T_STRING || (flags & ZVMI_IDL_F_WIDE_STRING);
    if ((flags & ZVMI_IDL_F_VAR_LEN) && !string) p += 1;
    if (type == ZVMI_IDL_T_AGGREGATE) p += 2;
    if (flags & ZVMI_IDL_F_RANGE_CHECK) return 0;   // range checks are module code
    // Every byte of the descriptor must be there.
    if (!m.get(p - 1, &b)) return 0;
    return p - at;
}

// Length of a message's TLV list or of an aggregate's field list; 0 when it
// has no end within the limit.
uint32_t list_len(ModuleBytes &m, bool tlv_list) {
    uint32_t p = 0;
    for (;;) {
        uint8_t b = 0;
        if (!m.get(p, &b)) return 0;
        if (!tlv_list && b == ZVMI_IDL_FIELD_END) return p + 1;
        if (tlv_list) {
            p += (b & ZVMI_IDL_TLV_OPTIONAL) ? 2 : 1;
        }
        const uint32_t n = field_len(m, p);
        if (n == 0) return 0;
        p += n;
        if (tlv_list && (b & ZVMI_IDL_TLV_LAST)) return p;
    }
}

}  // namespace

bool copy_in(void *dst, uint32_t va, uint32_t size) {
    return size == 0 || zvrt_copy_from_user(dst, size, va, size) == ZVRT_EOK;
}

bool copy_out(uint32_t va, const void *src, uint32_t size) {
    return size == 0 || zvrt_copy_to_user(va, size, src, size) == ZVRT_EOK;
}

bool writable(uint32_t va, uint32_t size) { return size == 0 || zvrt_user_range_host(va, size) != nullptr; }

template <typename T>
T *ServiceCopy::alloc(size_t n) {
    const size_t bytes = sizeof(T) * n;
    if (bytes > kBudget - budget_) return nullptr;
    budget_ += uint32_t(bytes);
    auto block = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes + alignof(T)]());
    if (!block) return nullptr;
    void *p = block.get();
    size_t space = bytes + alignof(T);
    std::align(alignof(T), bytes, p, space);
    blocks_.push_back(std::move(block));
    return static_cast<T *>(p);
}

int32_t ServiceCopy::make(uint32_t module_va, std::unique_ptr<ServiceCopy> *out) {
    if (module_va == 0) return kBad;
    std::unique_ptr<ServiceCopy> c(new (std::nothrow) ServiceCopy);
    if (!c) return ZVMI_SHIM_ERR_NO_MEMORY;
    c->va_ = module_va;
    if (int32_t r = c->service(module_va, 0, &c->root_)) return r;
    *out = std::move(c);
    return 0;
}

int32_t ServiceCopy::encoded(uint32_t va, bool tlv_list, const uint8_t **out) {
    *out = nullptr;
    if (va == 0) return 0;
    if (auto it = lists_.find(va); it != lists_.end()) {
        *out = it->second;
        return 0;
    }
    ModuleBytes m(va);
    const uint32_t n = list_len(m, tlv_list);
    if (n == 0) return kBad;
    auto *bytes = alloc<uint8_t>(n);
    if (bytes == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
    if (!copy_in(bytes, va, n)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    lists_[va] = bytes;
    *out = bytes;
    return 0;
}

int32_t ServiceCopy::type_table(uint32_t va, uint32_t depth, const zvmi_idl_type_table_object **out) {
    *out = nullptr;
    if (va == 0) return 0;
    if (auto it = tables_.find(va); it != tables_.end()) {
        *out = it->second;
        return 0;
    }
    if (depth > kMaxDepth) return kBad;
    zvmi_shim_module_type_table mt{};
    if (!copy_in(&mt, va, sizeof mt)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    if (mt.n_types > kMaxEntries || mt.n_messages > kMaxEntries || mt.p_ranges != 0) return kBad;
    auto *t = alloc<zvmi_idl_type_table_object>();
    if (t == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
    // Known before its entries, so that a table naming itself finds this copy.
    tables_[va] = t;
    t->n_types = mt.n_types;
    t->n_messages = mt.n_messages;
    t->n_type_table_objects = mt.n_type_table_objects;
    t->p_ranges = nullptr;
    struct Entry {
        uint32_t size;
        uint32_t data;
    };
    static_assert(sizeof(Entry) == 8);
    for (int which = 0; which < 2; ++which) {
        const uint32_t n = which == 0 ? mt.n_types : mt.n_messages;
        const uint32_t at = which == 0 ? mt.p_types : mt.p_messages;
        if (n == 0) continue;
        if (at == 0) return kBad;
        std::vector<Entry> module_entries(n);
        if (!copy_in(module_entries.data(), at, n * uint32_t(sizeof(Entry)))) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        if (which == 0) {
            auto *e = alloc<zvmi_idl_type_table_entry>(n);
            if (e == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
            for (uint32_t i = 0; i < n; ++i) {
                e[i].c_struct_sz = module_entries[i].size;
                if (int32_t r = encoded(module_entries[i].data, false, &e[i].p_encoded_type_data)) return r;
            }
            t->p_types = e;
        } else {
            auto *e = alloc<zvmi_idl_message_table_entry>(n);
            if (e == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
            for (uint32_t i = 0; i < n; ++i) {
                e[i].c_struct_sz = module_entries[i].size;
                if (int32_t r = encoded(module_entries[i].data, true, &e[i].p_encoded_tlv_data)) return r;
            }
            t->p_messages = e;
        }
    }
    if (mt.p_referenced_tables != 0) {
        // The list's length is not recorded: every word up to the sixteenth
        // that the module's memory holds and that names a table is taken;
        // the others stay empty.
        auto *refs = alloc<const zvmi_idl_type_table_object *>(kReferences);
        if (refs == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
        for (uint32_t i = 0; i < kReferences; ++i) {
            uint32_t word = 0;
            if (!copy_in(&word, mt.p_referenced_tables + 4 * i, 4)) break;
            const zvmi_idl_type_table_object *ref = nullptr;
            const int32_t r = type_table(word, depth + 1, &ref);
            if (r == ZVMI_SHIM_ERR_NO_MEMORY) return r;
            refs[i] = r == 0 ? ref : nullptr;
        }
        t->p_referenced_tables = refs;
    }
    *out = t;
    return 0;
}

int32_t ServiceCopy::service(uint32_t va, uint32_t depth, const zvmi_idl_service_object **out) {
    if (depth > kMaxDepth) return kBad;
    zvmi_shim_module_service_object ms{};
    if (!copy_in(&ms, va, offsetof(zvmi_shim_module_service_object, idl_minor_version)))
        return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    if (ms.library_version >= 5 &&
        !copy_in(&ms.idl_minor_version, va + offsetof(zvmi_shim_module_service_object, idl_minor_version), 8))
        return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    auto *s = alloc<zvmi_idl_service_object>();
    if (s == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
    s->library_version = ms.library_version;
    s->idl_version = ms.idl_version;
    s->service_id = ms.service_id;
    s->max_msg_len = ms.max_msg_len;
    for (int k = 0; k < 3; ++k) {
        const uint32_t n = ms.n_msgs[k];
        s->n_msgs[k] = uint16_t(n);
        s->msgid_to_msg[k] = nullptr;
        if (n == 0) continue;
        if (n > kMaxEntries || ms.msgid_to_msg[k] == 0) return kBad;
        auto *e = alloc<zvmi_idl_service_message_table_entry>(n);
        if (e == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
        static_assert(sizeof(zvmi_idl_service_message_table_entry) == 6);
        if (!copy_in(e, ms.msgid_to_msg[k], n * 6)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        s->msgid_to_msg[k] = e;
    }
    if (int32_t r = type_table(ms.p_type_table, depth, &s->p_type_table)) return r;
    s->idl_minor_version = ms.library_version >= 5 ? ms.idl_minor_version : 0;
    s->parent_service_obj = nullptr;
    if (ms.library_version >= 5 && ms.parent_service_obj != 0) {
        if (ms.parent_service_obj == va) return kBad;
        if (int32_t r = service(ms.parent_service_obj, depth + 1, &s->parent_service_obj)) return r;
    }
    *out = s;
    return 0;
}

}  // namespace zvmi_shim
