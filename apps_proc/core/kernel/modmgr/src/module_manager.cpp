// Module manager: instances, loading from an image reader, address spaces,
// start, stop, unload and the module-fault path.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "hw_io.h"
#include "modmgr_internal.h"
#include "zvrt.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace modmgr {

// Takes a module from image to running threads and back. An instance is loaded into a block of the
// manager's pool, mapped at the address its preamble asks for, started with a start thread and a
// callback thread, stopped, and finally unloaded, which returns its memory. State and id in the
// instance say which step is allowed next. The manager's mutex serialises load, start, stop and
// unload, the interrupt lock guards the instance list, and a separate mutex guards the fault
// table. A module fault stops the module, runs its registered handler and unloads it.
State g_mm;

namespace {

constexpr uint32_t kElfHeaderSize = 52;
constexpr uint32_t kPhdrSize = 32;
constexpr uint32_t kMaxPhdrs = 32;
constexpr uint32_t kTimeSlice = 4;
constexpr uint32_t kCache = ZVRT_CACHE_WRITEBACK;

// Holds the manager's mutex for a scope, so early returns release it. Where fault_mutex is needed
// as well, this one is taken first; the reverse order could deadlock against unload.
struct Lock {
    Lock() { tx_mutex_get(&g_mm.mutex, TX_WAIT_FOREVER); }
    ~Lock() { tx_mutex_put(&g_mm.mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// True before the scheduler runs, when there is no thread that could wait for a mutex.
bool in_init() {
    const uint32_t s = tx_thread_system_state();
    return s == TX_INITIALIZE_IN_PROGRESS || s == TX_INITIALIZE_ALMOST_DONE;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// a + b, false on 32-bit overflow.
bool add(uint32_t a, uint32_t b, uint32_t &out) {
    const uint64_t s = uint64_t{a} + b;
    if (s > 0xFFFFFFFFull) return false;
    out = uint32_t(s);
    return true;
}
// Rounds up to a power of two: 0x1001 to 0x1000 gives 0x2000. Other values of to would break the
// mask. On overflow out is left as it was.
bool round_up(uint32_t v, uint32_t to, uint32_t &out) {
    if (!add(v, to - 1, out)) return false;
    out &= ~(to - 1);
    return true;
}

// Does not wait for memory: a full pool gives null at once, so the manager's mutex is not held
// while waiting for a release that may itself need it.
void *pool_alloc(uint32_t size) {
    void *p = nullptr;
    return tx_byte_allocate(&g_mm.pool, &p, size, TX_NO_WAIT) == TX_SUCCESS ? p : nullptr;
}

// Splits a read into the reader's chunk size: 10000 bytes in chunks of 4096 become 4096, 4096 and
// 1808. A chunk of 0 means no limit, and a length of 0 succeeds without calling the reader.
int read_image(const txm_module_reader *r, uint32_t offset, void *buf, uint32_t len) {
    auto *to = static_cast<uint8_t *>(buf);
    while (len) {
        const uint32_t n = r->chunk ? std::min(len, r->chunk) : len;
        if (r->read(r->ctx, offset, to, n) != 0) return -1;
        to += n;
        offset += n;
        len -= n;
    }
    return 0;
}

// An entry word of the preamble as a module address.
uint32_t relocate(uint32_t word, uint32_t position, uint32_t base, uint32_t properties) {
    // The top byte of the properties picks the form: already absolute, relative to the base, or
    // relative to the word's own place in the preamble. In the last form a word of 0x100 at offset
    // 24 with base 0x40000000 gives 0x40000118.
    switch (properties >> 24) {
    case 0x04: return word;
    case 0x01: return word + base;
    default: return word + position + base;
    }
}

// Uses the interrupt lock although callers hold the mutex, because txm_module_list walks the list
// under the interrupt lock alone.
void link(txm_module_instance *m) {
    const uint32_t saved = zvrt_intlock_save();
    m->next = nullptr;
    m->prev = g_mm.tail;
    if (g_mm.tail) g_mm.tail->next = m;
    else g_mm.head = m;
    g_mm.tail = m;
    zvrt_intlock_restore(saved);
}

void unlink(txm_module_instance *m) {
    const uint32_t saved = zvrt_intlock_save();
    if (m->prev) m->prev->next = m->next;
    else if (g_mm.head == m) g_mm.head = m->next;
    if (m->next) m->next->prev = m->prev;
    else if (g_mm.tail == m) g_mm.tail = m->prev;
    m->next = m->prev = nullptr;
    zvrt_intlock_restore(saved);
}

// Tells the user-space layer which addresses belong to the thread's module. Returns 0 for a thread
// without one; the shared range stays empty until txm_module_heap_get has made the heap.
int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    tx_module *k = tx_module_of_thread(thread);
    if (k == nullptr || k->id != TX_MODULE_ID || k->owner == nullptr) return 0;
    const auto *m = static_cast<const txm_module_instance *>(k->owner);
    *out = {m->code_start, m->code_end,  m->data_start, m->data_end,
            m->shared_base, m->shared_size, m->asid};
    return 1;
}

// load_source is set before a load, so it has to outlive the wipe at the start of a load and after
// a failed one. Clearing id is what makes the instance loadable again.
void clear_instance(txm_module_instance *m) {
    const uint32_t source = m->load_source;
    std::memset(static_cast<void *>(m), 0, sizeof *m);
    m->load_source = source;
}

// Holds what classify learns, before anything is allocated. For a raw image load_offset stays 0,
// so the preamble is read from the very start.
struct Image {
    uint32_t kind = TXM_IMAGE_INVALID;
    uint8_t header[kElfHeaderSize] = {};
    uint8_t phdrs[kMaxPhdrs * kPhdrSize] = {};
    uint32_t phdr_count = 0, phdr_offset = 0;
    uint32_t load_offset = 0, load_memsz = 0;
    uint32_t hash_offset = 0, hash_size = 0;
    bool hash = false;
};

// Step 1: header and, for ELF, program headers. 0 or a load result.
int32_t classify(const txm_module_reader *r, Image &img) {
    if (read_image(r, 0, img.header, 4) != 0) return int32_t(TXM_MODULE_LOAD_ERROR);
    const uint8_t *h = img.header;
    if (h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
        if (read_image(r, 0, img.header, kElfHeaderSize) != 0) return ZVRT_EKERNEL;
        if (h[4] != 1 && h[4] != 2) return int32_t(TXM_MODULE_INVALID);
        img.kind = TXM_IMAGE_ELF;
        img.phdr_offset = le32(h + 28);
        img.phdr_count = le16(h + 44);
        // The count is bounded before the read because phdrs has room for 32 entries of 32 bytes.
        if (le16(h + 42) != kPhdrSize || img.phdr_count == 0 || img.phdr_count > kMaxPhdrs)
            return int32_t(TXM_MODULE_INVALID);
        if (read_image(r, img.phdr_offset, img.phdrs, img.phdr_count * kPhdrSize) != 0)
            return ZVRT_EKERNEL;
        bool load = false;
        for (uint32_t i = 0; i < img.phdr_count; ++i) {
            const uint8_t *p = img.phdrs + i * kPhdrSize;
            const uint32_t type = le32(p), flags = le32(p + 24);
            // The first loadable segment is the module; later ones are not loaded. The fields are
            // those of a 32-bit ELF program header: offset at 4, file size at 16, memory size at
            // 20, flags at 24.
            if (type == 1 && !load) {
                load = true;
                img.load_offset = le32(p + 4);
                img.load_memsz = le32(p + 20);
            } else if (((flags >> 24) & 7u) == 2u && !img.hash) {
                img.hash = true;
                img.hash_offset = le32(p + 4);
                img.hash_size = le32(p + 16);
            }
        }
        return load ? 0 : int32_t(TXM_MODULE_INVALID);
    }
    if (le32(h) == TXM_MODULE_ID) {
        img.kind = TXM_IMAGE_RAW;
        return 0;
    }
    return int32_t(TXM_MODULE_INVALID);
}

// Checks everything the preamble claims before the instance or the pool is touched, so an early
// refusal leaves both unchanged. After that, failures go through fail, which undoes the
// allocation. The caller holds the manager's mutex.
int32_t load_locked(txm_module_instance *m, const char *name, const txm_module_reader *r) {
    Image img;
    if (int32_t c = classify(r, img); c != 0) return c;
    uint8_t pre[TXM_MODULE_PREAMBLE_SIZE];
    if (read_image(r, img.load_offset, pre, sizeof pre) != 0) return int32_t(TXM_MODULE_LOAD_ERROR);
    auto w = [&](uint32_t off) { return le32(pre + off); };
    const uint32_t props = w(20);
    if (w(0) != TXM_MODULE_ID) return int32_t(TXM_MODULE_INVALID);
    // Refuses a low property byte with a bit outside the permitted set, and properties lacking one
    // of the mandatory bits.
    if ((props & 0xFFu & ~kPermittedProperties) || (props & kMandatoryProperties) != kMandatoryProperties)
        return int32_t(TXM_MODULE_INVALID_PROPERTIES);
    const uint32_t base = w(64);
    if (w(24) == 0 || w(28) == 0 || w(56) == 0 || w(60) == 0 || w(40) == 0 || w(52) == 0 ||
        base == 0 || (base & (kPage - 1)))
        return int32_t(TXM_MODULE_INVALID);

    // Sizes: code and data areas, each rounded to 4 KB, every sum checked.
    uint32_t code = 0, data = 0, t = 0, end = 0;
    if (!round_up(w(56), kPage, code)) return TX_SIZE_ERROR;
    // The data area has to hold both thread stacks, words 40 and 52, besides words 60 and 68. With
    // 0x800, 0x100, 0x400 and 0x400 the sum is 0x1100, so data becomes 0x2000.
    if (!add(w(60), w(68), t) || !add(t, w(40), t) || !add(t, w(52), t) || !round_up(t, 4, t) ||
        !round_up(t, kPage, data))
        return TX_SIZE_ERROR;
    uint32_t whole = 0, loaded = 0;
    // Also proves that whole plus a page cannot wrap, as the allocation below relies on it. The
    // bytes read, words 56 and 68 together, fit the block because the first is within code and the
    // second within data.
    if (!add(code, data, whole) || !add(base, whole, end) || !add(whole, kPage, t) ||
        !add(w(56), w(68), loaded))
        return TX_SIZE_ERROR;
    // The kernel-call page is mapped into the module's address space at a fixed address, so the
    // module's own range must not cover it.
    if (base <= TXM_KERNEL_CALL_PAGE && TXM_KERNEL_CALL_PAGE < end) return int32_t(TXM_MODULE_INVALID);

    clear_instance(m);
    // The extra page leaves room to start on a page boundary wherever the pool places the block.
    m->block = pool_alloc(whole + kPage);
    if (m->block == nullptr) return TX_NO_MEMORY;
    std::memset(m->block, 0, whole + kPage);
    auto *host = static_cast<uint8_t *>(m->block);
    const uint32_t phys_block = pool_phys(host);
    // A block at 0x80001230 gives 0x80002000, and code_host moves up by the same 0xDD0. The
    // unaligned block pointer is kept for the release.
    const uint32_t phys = (phys_block + kPage - 1) & ~(kPage - 1);
    uint8_t *code_host = host + (phys - phys_block);

    // Frees the block but knows nothing of the secure record, so the failures below release the
    // record and its metadata themselves before calling it.
    auto fail = [&](int32_t code_) {
        tx_byte_release(m->block);
        clear_instance(m);
        return code_;
    };
    // Flash reads land behind the data cache's back.
    if (r->raw_flash) zvrt_mem_cache_clean(phys, loaded, ZVRT_CACHE_OP_INVALIDATE, ZVRT_CACHE_DATA);
    if (read_image(r, img.load_offset, code_host, loaded) != 0) return fail(int32_t(TXM_MODULE_LOAD_ERROR));

    if (img.kind == TXM_IMAGE_ELF) {
        auto *s = static_cast<txm_module_secure_record *>(pool_alloc(sizeof(txm_module_secure_record)));
        if (s == nullptr) return fail(TX_NO_MEMORY);
        std::memset(s, 0, sizeof *s);
        s->kind = TXM_IMAGE_ELF;
        s->elf_class = img.header[4];
        s->header_size = kElfHeaderSize;
        s->phdr_count = img.phdr_count;
        s->phdr_offset = img.phdr_offset;
        s->phdr_entry_size = kPhdrSize;
        s->load_offset = img.load_offset;
        s->hash_offset = img.hash_offset;
        s->hash_size = img.hash_size;
        s->segment_size = img.load_memsz;
        round_up(img.load_memsz, kPage, s->segment_size_4k);
        s->segment_address = phys;
        const uint32_t phdr_bytes = img.phdr_count * kPhdrSize;
        // The 1 MB limit also keeps the metadata size below from overflowing.
        if (img.hash_size > 0x100000u) {
            tx_byte_release(s);
            return fail(int32_t(TXM_MODULE_INVALID));
        }
        // Header, program headers and hash lie one after the other: three headers and a hash of
        // 6000 bytes take 52 + 96 + 6000 = 6148.
        s->metadata_size = kElfHeaderSize + phdr_bytes + img.hash_size;
        s->metadata = static_cast<uint8_t *>(pool_alloc(s->metadata_size));
        if (s->metadata == nullptr) {
            tx_byte_release(s);
            return fail(TX_NO_MEMORY);
        }
        s->metadata_address = pool_phys(s->metadata);
        std::memcpy(s->metadata, img.header, kElfHeaderSize);
        std::memcpy(s->metadata + kElfHeaderSize, img.phdrs, phdr_bytes);
        if (img.hash_size &&
            read_image(r, img.hash_offset, s->metadata + kElfHeaderSize + phdr_bytes, img.hash_size) != 0) {
            tx_byte_release(s->metadata);
            tx_byte_release(s);
            return fail(int32_t(TXM_MODULE_LOAD_ERROR));
        }
        s->state = 1;
        // Attached once complete, so the instance does not point to a half-built record.
        m->secure = s;
    }

    // The last byte stays zero from the wipe, so a long name is cut but still terminated.
    std::strncpy(m->name, name ? name : "", TXM_MODULE_NAME_LEN - 1);
    m->properties = props;
    m->physical = phys;
    m->code_size = code;
    m->data_size = data;
    m->code_start = base;
    // Both end addresses are inclusive: with base 0x40000000 and 0x3000 of code the code ends at
    // 0x40002FFF and the data starts at 0x40003000.
    m->code_end = base + code - 1;
    m->data_start = base + code;
    m->data_end = base + code + data - 1;
    m->callback_stack_size = w(52);
    // The stacks sit at the top of the data area, the start stack below the callback stack, both
    // aligned down to 8. With data ending at 0x40004FFF and 0x400 for each, they begin at
    // 0x40004C00 and 0x40004800.
    m->callback_stack = (m->data_end + 1 - w(52)) & ~7u;
    m->start_stack_size = w(40);
    m->start_stack = (m->callback_stack - w(40)) & ~7u;
    m->application_id = w(16);
    m->shell_entry = relocate(w(24), 24, base, props);
    m->start_function = relocate(w(28), 28, base, props);
    m->stop_function = w(32) ? relocate(w(32), 32, base, props) : 0;
    m->callback_entry = relocate(w(44), 44, base, props);
    m->start_priority = w(36);
    m->callback_priority = w(48);
    // Points back into the instance, at its name and as its owner, so an instance must not be
    // moved or copied while it is loaded.
    m->kernel_view = tx_module{TX_MODULE_ID, m->name, 0, 0, m->code_start, m->code_end,
                               m->data_start, m->data_end, m};
    m->state = TXM_MODULE_LOADED;
    // Set after the other fields, since the public functions take an instance with this id as
    // loaded.
    m->id = TXM_MODULE_ID;
    link(m);
    return 0;
}

// Also serves a start that failed halfway: bits 1 and 2 say which threads exist. A thread must be
// terminated before ThreadX will delete it, and the queue goes last so that no module thread is
// still using it.
void delete_threads(txm_module_instance *m) {
    if (m->threads_created & 1u) {
        tx_thread_terminate(&m->start_thread);
        tx_thread_delete(&m->start_thread);
    }
    if (m->threads_created & 2u) {
        tx_thread_terminate(&m->callback_thread);
        tx_thread_delete(&m->callback_thread);
    }
    m->threads_created = 0;
    if (m->queue_created) {
        tx_queue_delete(&m->callback_queue);
        m->queue_created = 0;
    }
}

}  // namespace

// Hooks outlive a kernel, as the dispatcher does: services add them once.
txm_module_stop_hook g_stop_hooks[8];

// The pool is one contiguous range, so the offset from its start is the same in both views. The
// pointer must lie inside the pool.
uint32_t pool_phys(const void *host) {
    return g_mm.pool_physical + uint32_t(static_cast<const uint8_t *>(host) - g_mm.pool_host);
}

// The debug stub's calls (null while there is none).
std::atomic<const txm_module_debug_hooks *> g_debug_hooks{nullptr};

uint32_t stop_locked(txm_module_instance *m) {
    if (m == nullptr || m->id != TXM_MODULE_ID) return TX_PTR_ERROR;
    if (m->state != TXM_MODULE_STARTED) return TX_START_ERROR;
    // Set before the queue goes away: a trampoline called from here on finds the owner not started
    // and sends nothing to a deleted queue.
    m->state = TXM_MODULE_STOPPING;
    if (const txm_module_debug_hooks *d = g_debug_hooks.load()) d->list_update(m, 0);
    // Threads go first, so no module code runs while its stacks, callbacks and objects are taken
    // back. The caller must therefore not be one of the two threads deleted here.
    delete_threads(m);
    release_stacks_of(m);
    callbacks_release_module(m);
    objects_release_module(m);
    for (txm_module_stop_hook hook : g_stop_hooks)
        if (hook != nullptr) hook(m);
    m->state = TXM_MODULE_STOPPED;
    return TX_SUCCESS;
}

// The module's threads are deleted on the way, so info->thread is read before the stop and not
// afterwards.
void on_module_fault(const tx_exception_info *info) {
    tx_module *k = tx_module_of_thread(info->thread);
    auto *m = k ? static_cast<txm_module_instance *>(k->owner) : nullptr;
    if (m == nullptr || m->id != TXM_MODULE_ID) return;
    FaultEntry entry{};
    bool have = false;
    tx_mutex_get(&g_mm.fault_mutex, TX_WAIT_FOREVER);
    for (FaultEntry &f : g_mm.faults) {
        if (f.module != m) continue;
        const char *tn = info->thread->name ? info->thread->name : "";
        // A name that exactly fills the field is stored without a terminator; for a longer one no
        // record is written, though the handler still runs.
        if (std::strlen(tn) <= sizeof f.record.thread_name) {
            f.record = zvrt_module_fault_record{};
            f.record.exception_state = info->cause;
            f.record.fault_address = info->address;
            std::memcpy(f.record.thread_name, tn, std::strlen(tn));
            f.record.cause = uint8_t(info->cause);
            f.recorded = 1;
        }
        // The handler is called from this copy, so the table's mutex need not be held while it
        // runs.
        entry = f;
        have = true;
    }
    tx_mutex_put(&g_mm.fault_mutex);
    {
        // The scope ends before the handler is called, so the handler does not run with the
        // manager locked.
        Lock l;
        stop_locked(m);
    }
    if (have && entry.handler) {
        TX_THREAD *self = tx_thread_identify();
        uint32_t old = 0;
        // Raises this thread to the highest priority for the handler and restores the old one
        // after it.
        tx_thread_priority_change(self, 0, &old);
        entry.handler(entry.words[0], entry.words[1], entry.words[2], entry.words[3]);
        tx_thread_priority_change(self, old, &old);
    }
    // Also clears the module's fault entry, so the handler is the last point at which the record
    // can be relied on to be there.
    txm_module_manager_unload(m);
}

}  // namespace modmgr

using namespace modmgr;

extern "C" {

uint32_t txm_module_manager_initialize(uint32_t pool_physical, uint32_t pool_size) {
    if (in_init()) return TX_CALLER_ERROR;
    // Once per boot (a kernel's objects are its own, so a new kernel starts
    // from nothing).
    auto *host = static_cast<uint8_t *>(sim_phys_to_virt(pool_physical));
    if (host == nullptr || pool_size < 4 * kPage) return TX_PTR_ERROR;
    // Forgets every instance and fault entry at once; nothing is released, because the old pool
    // and kernel objects are treated as gone.
    g_mm = State{};
    g_mm.pool_host = host;
    g_mm.pool_physical = pool_physical;
    g_mm.pool_size = pool_size;
    if (tx_mutex_create(&g_mm.mutex, "Module Manager Protection Mutex", TX_INHERIT) != TX_SUCCESS ||
        tx_mutex_create(&g_mm.fault_mutex, "Module Fault Table Mutex", TX_INHERIT) != TX_SUCCESS ||
        tx_byte_pool_create(&g_mm.pool, "Module Manager Byte Pool", host, pool_size) != TX_SUCCESS)
        return TX_POOL_ERROR;
    // The kernel-call page: one page of the pool, mapped into every module.
    void *page = pool_alloc(2 * kPage);
    if (page == nullptr) return TX_NO_MEMORY;
    g_mm.page_physical = (pool_phys(page) + kPage - 1) & ~(kPage - 1);
    callbacks_init();
    objects_init();
    zvrt_user_space_resolver_set(resolve);
    tx_module_fault_handler_set(on_module_fault);
    tx_module_kernel_call_set(TXM_KERNEL_CALL_PAGE, txm_kernel_call_page);
    // Set last, as the other entry points take it as proof that the mutexes, pool and callbacks
    // exist.
    g_mm.ready = true;
    return TX_SUCCESS;
}

int txm_module_manager_ready(void) { return g_mm.ready ? 1 : 0; }

// A hook already present counts as added. The compare-and-swap claims an empty entry without a
// lock, so two callers cannot take the same one. With all eight taken the call fails.
int32_t txm_module_stop_hook_add(txm_module_stop_hook hook) {
    if (hook == nullptr) return ZVRT_EINVALID;
    for (txm_module_stop_hook h : g_stop_hooks)
        if (h == hook) return 0;
    for (txm_module_stop_hook &h : g_stop_hooks)
        if (__sync_bool_compare_and_swap(&h, nullptr, hook)) return 0;
    return ZVRT_EKERNEL;
}

int32_t txm_module_set_load_source(txm_module_instance *m, uint32_t value) {
    if (m == nullptr) return ZVRT_ENOTFOUND_MEM;
    m->load_source = value;
    return 0;
}

int32_t txm_module_get_load_source(txm_module_instance *m) {
    return m == nullptr ? ZVRT_ENOTFOUND_MEM : int32_t(m->load_source);
}

int32_t txm_module_manager_image_load(txm_module_instance *m, const char *name,
                                      const txm_module_reader *reader) {
    if (in_init()) return TX_CALLER_ERROR;
    if (!g_mm.ready) return TX_NOT_AVAILABLE;
    if (m == nullptr) return TX_PTR_ERROR;
    if (reader == nullptr || reader->read == nullptr) return int32_t(TXM_MODULE_LOAD_ERROR);
    Lock l;
    // Reads the instance before it has been loaded, so a caller has to pass one that is zeroed or
    // was unloaded, not raw memory.
    if (m->id == TXM_MODULE_ID) return int32_t(TXM_MODULE_ALREADY_LOADED);
    return load_locked(m, name, reader);
}

// Gives the instance an address space with the kernel's mappings and the kernel-call page in it.
// If either step fails, the table is cleared and the asid returned, and the instance is left
// unchanged.
int32_t zvrt_txm_module_manager_setup_module_mmu(txm_module_instance *m) {
    if (m == nullptr || m->id != TXM_MODULE_ID) return ZVRT_EINVALID;
    const int asid = zvrt_asid_alloc();
    // Zero is refused along with errors because an asid of 0 in the instance means that it has no
    // address space.
    if (asid <= 0) return ZVRT_EKERNEL;
    if (zvrt_pgtable_copy_kernel(uint32_t(asid)) != 0 ||
        zvrt_mapping_create_with_asid(TXM_KERNEL_CALL_PAGE, g_mm.page_physical, kPage, 14,
                                      ZVRT_PERM_EXECUTE, uint32_t(asid)) != 0) {
        zvrt_pgtable_clear(uint32_t(asid));
        zvrt_asid_free(uint32_t(asid));
        return ZVRT_EKERNEL;
    }
    m->asid = uint32_t(asid);
    m->kernel_view.asid = m->asid;
    m->kernel_view.table_base = zvrt_pgtable_table_addr(m->asid);
    return 0;
}

int32_t zvrt_txm_module_map_memory(txm_module_instance *m) {
    if (m == nullptr || m->id != TXM_MODULE_ID) return ZVRT_EINVALID;
    m->load_source = 0;
    if (zvrt_txm_module_manager_setup_module_mmu(m) != 0) return ZVRT_EKERNEL;
    // Code and data lie together in one physical run, so a single mapping covers both.
    const uint32_t size = m->code_size + m->data_size;
    // Property bit 0 decides whether the module is mapped under its own asid as well; the mapping
    // without an asid is made in either case. zvrt_txm_module_unmap_memory tests the same bit.
    if (m->properties & 1u) {
        if (zvrt_mapping_create_with_asid(m->code_start, m->physical, size, kCache, 7, m->asid) != 0) {
            zvrt_pgtable_clear(m->asid);
            zvrt_asid_free(m->asid);
            m->asid = 0;
            return ZVRT_EKERNEL;
        }
    }
    if (zvrt_mapping_create(m->code_start, m->physical, size, kCache, 7) != 0) {
        if (m->properties & 1u) zvrt_mapping_remove_with_asid(m->code_start, m->physical, size, m->asid);
        zvrt_pgtable_clear(m->asid);
        zvrt_asid_free(m->asid);
        m->asid = 0;
        return ZVRT_EKERNEL;
    }
    return 0;
}

// Carries on after a failed removal, so the asid is freed in any case, and reports the failure at
// the end.
int32_t zvrt_txm_module_unmap_memory(txm_module_instance *m) {
    if (m == nullptr) return ZVRT_EINVALID;
    if (m->asid == 0) return ZVRT_EKERNEL;
    const uint32_t size = m->code_size + m->data_size;
    int32_t r = 0;
    if ((m->properties & 1u) &&
        zvrt_mapping_remove_with_asid(m->code_start, m->physical, size, m->asid) != 0)
        r = ZVRT_EKERNEL;
    if (zvrt_mapping_remove(m->code_start, m->physical, size) != 0) r = ZVRT_EKERNEL;
    zvrt_pgtable_clear(m->asid);
    zvrt_asid_free(m->asid);
    m->asid = 0;
    m->kernel_view.asid = 0;
    m->kernel_view.table_base = 0;
    return r;
}

// Builds the queue and both threads suspended, marks the module started, then lets the threads
// run. A stopped module can be started again, but the image is not read anew, so its memory is not
// put back to the loaded contents.
uint32_t txm_module_manager_start(txm_module_instance *m) {
    if (!g_mm.ready) return TX_NOT_AVAILABLE;
    if (m == nullptr || m->id != TXM_MODULE_ID) return TX_PTR_ERROR;
    Lock l;
    if (m->state != TXM_MODULE_LOADED && m->state != TXM_MODULE_STOPPED) return TX_START_ERROR;
    if (tx_queue_create(&m->callback_queue, "Module Callback Request Queue",
                        TXM_CALLBACK_MESSAGE_WORDS, m->callback_queue_area,
                        sizeof m->callback_queue_area) != TX_SUCCESS)
        return TX_START_ERROR;
    m->queue_created = 1;
    // A restart begins with equal counts; calls dropped by the last stop would otherwise keep them
    // apart for good.
    m->callbacks_requested = m->callbacks_completed = 0;
    auto *host = static_cast<uint8_t *>(sim_phys_to_virt(m->physical));
    uint32_t r = tx_module_thread_create(&m->start_thread, "Module Start Thread", &m->kernel_view,
                                         m->shell_entry, m->application_id,
                                         host + (m->start_stack - m->code_start), m->start_stack_size,
                                         m->start_priority, m->start_priority, kTimeSlice, TX_DONT_START);
    if (r == TX_SUCCESS) {
        m->threads_created |= 1u;
        r = tx_module_thread_create(&m->callback_thread, "Module Callback Request Thread",
                                    &m->kernel_view, m->callback_entry, 0,
                                    host + (m->callback_stack - m->code_start),
                                    m->callback_stack_size, m->callback_priority,
                                    m->callback_priority, TX_NO_TIME_SLICE, TX_DONT_START);
        if (r == TX_SUCCESS) m->threads_created |= 2u;
    }
    if (r != TX_SUCCESS) {
        // Removes whatever was made, and state is still loaded or stopped, so the start can be
        // tried again.
        delete_threads(m);
        return r;
    }
    // Has to precede the resumes: zvrt_callback_object_set turns away a module that is not
    // started, and the module may register callbacks as soon as it runs.
    m->state = TXM_MODULE_STARTED;
    if (const txm_module_debug_hooks *d = g_debug_hooks.load()) {
        d->list_update(m, 1);
        uint32_t stop_at_start = 0;
        // The word is taken from the loaded image, and just while a debug stub is present. The
        // threads are still suspended, so the break is arranged before module code runs.
        std::memcpy(&stop_at_start, host + TXM_PREAMBLE_STOP_AT_START, sizeof stop_at_start);
        if (stop_at_start == 1) d->start_break(m);
    }
    tx_thread_resume(&m->callback_thread);
    tx_thread_resume(&m->start_thread);
    return TX_SUCCESS;
}

void txm_module_debug_hooks_set(const txm_module_debug_hooks *hooks) { g_debug_hooks.store(hooks); }

uint32_t txm_module_manager_start_entry(txm_module_instance *m) { return txm_module_manager_start(m); }

uint32_t txm_module_manager_stop(txm_module_instance *m) {
    if (m == nullptr || m->id != TXM_MODULE_ID) return TX_PTR_ERROR;
    Lock l;
    return stop_locked(m);
}

// The heap begins right after the data area: 0x40000000 with 0x3000 of code and 0x2000 of data
// gives 0x40005000.
static uint32_t heap_va(const txm_module_instance *m) { return m->code_start + m->code_size + m->data_size; }

// Needs the asid for the first removal, so unload calls it before the address space is taken down.
// The mappings go before the block returns to the pool.
static void heap_release(txm_module_instance *m) {
    if (m->heap_block == nullptr) return;
    const uint32_t va = heap_va(m);
    if (m->asid) zvrt_mapping_remove_with_asid(va, m->heap_physical, TXM_MODULE_HEAP_SIZE, m->asid);
    zvrt_mapping_remove(va, m->heap_physical, TXM_MODULE_HEAP_SIZE);
    m->shared_base = m->shared_size = 0;
    tx_byte_release(m->heap_block);
    m->heap_block = nullptr;
    m->heap_physical = 0;
}

// Makes the heap on the first call and gives the same one afterwards. The module must have been
// mapped, and the heap lasts through a stop and restart until unload.
int32_t txm_module_heap_get(txm_module_instance *m, uint32_t *va_out, uint32_t *size_out) {
    if (m == nullptr || va_out == nullptr || size_out == nullptr || m->id != TXM_MODULE_ID || m->asid == 0)
        return ZVRT_ENOTFOUND_MEM;
    Lock l;
    if (m->heap_block == nullptr) {
        uint32_t end = 0;
        // The load checked the module's range but not the heap behind it, so the end is tested for
        // overflow here.
        if (!add(heap_va(m), TXM_MODULE_HEAP_SIZE, end)) return ZVRT_EKERNEL;
        void *block = pool_alloc(TXM_MODULE_HEAP_SIZE + kPage);
        if (block == nullptr) return ZVRT_EKERNEL;
        const uint32_t phys = (pool_phys(block) + kPage - 1) & ~(kPage - 1);
        const uint32_t va = heap_va(m);
        constexpr uint32_t kReadWrite = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
        if (zvrt_mapping_create_with_asid(va, phys, TXM_MODULE_HEAP_SIZE, kCache, kReadWrite, m->asid) != 0) {
            tx_byte_release(block);
            return ZVRT_EKERNEL;
        }
        if (zvrt_mapping_create(va, phys, TXM_MODULE_HEAP_SIZE, kCache, kReadWrite) != 0) {
            zvrt_mapping_remove_with_asid(va, phys, TXM_MODULE_HEAP_SIZE, m->asid);
            tx_byte_release(block);
            return ZVRT_EKERNEL;
        }
        // Cleared before the instance shows the heap, so the module does not see what an earlier
        // user of the memory left.
        std::memset(sim_phys_to_virt(phys), 0, TXM_MODULE_HEAP_SIZE);
        m->heap_block = block;
        m->heap_physical = phys;
        m->shared_size = TXM_MODULE_HEAP_SIZE;
        m->shared_base = va;
    }
    *va_out = m->shared_base;
    *size_out = m->shared_size;
    return 0;
}

// Refuses a module that is running or stopping, so stop comes first. Mappings are taken down
// before the block they point to is released, and the instance is wiped last because the steps
// before it still need its fields.
uint32_t txm_module_manager_unload(txm_module_instance *m) {
    if (m == nullptr || m->id != TXM_MODULE_ID) return TX_PTR_ERROR;
    Lock l;
    if (m->state == TXM_MODULE_STARTED || m->state == TXM_MODULE_STOPPING) return TX_START_ERROR;
    heap_release(m);
    if (m->asid) zvrt_txm_module_unmap_memory(m);
    txm_module_secure_record_free(m);
    unlink(m);
    tx_mutex_get(&g_mm.fault_mutex, TX_WAIT_FOREVER);
    for (FaultEntry &f : g_mm.faults)
        if (f.module == m) f = FaultEntry{};
    tx_mutex_put(&g_mm.fault_mutex);
    if (m->block) tx_byte_release(m->block);
    clear_instance(m);
    return TX_SUCCESS;
}

// The pointer is cleared, so a second call, such as the one in unload after an early release, does
// nothing.
void txm_module_secure_record_free(txm_module_instance *m) {
    if (m == nullptr || m->secure == nullptr) return;
    if (m->secure->metadata) tx_byte_release(m->secure->metadata);
    tx_byte_release(m->secure);
    m->secure = nullptr;
}

// A module has at most one entry. Registering again replaces the handler and its words and
// discards a fault already recorded; a full table gives ZVRT_EKERNEL.
int32_t zvrt_module_fault_handler_register(txm_module_instance *m, zvrt_module_fault_handler handler,
                                           uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    if (m == nullptr || m->id != TXM_MODULE_ID || handler == nullptr || !g_mm.ready)
        return ZVRT_EINVALID;
    // The handler runs in the kernel: it may not be module code.
    if (tx_module_of_current() != nullptr) return ZVRT_EINVALID;
    tx_mutex_get(&g_mm.fault_mutex, TX_WAIT_FOREVER);
    FaultEntry *slot = nullptr;
    // The module's own entry is looked for first, and a free one is taken just when there is none;
    // a single pass could stop at a free entry and leave two for one module.
    for (FaultEntry &f : g_mm.faults)
        if (f.module == m) slot = &f;
    for (FaultEntry &f : g_mm.faults)
        if (slot == nullptr && f.module == nullptr) slot = &f;
    int32_t r = ZVRT_EKERNEL;
    if (slot) {
        *slot = FaultEntry{m, handler, 0, {a, b, c, d}, {}};
        r = 0;
    }
    tx_mutex_put(&g_mm.fault_mutex);
    return r;
}

// Leaves out untouched and fails when no fault has been recorded. Takes just the fault table's
// mutex, so it works from within the fault handler.
int32_t zvrt_module_fault_record_get(txm_module_instance *m, zvrt_module_fault_record *out) {
    if (m == nullptr || out == nullptr || !g_mm.ready) return ZVRT_EINVALID;
    int32_t r = ZVRT_EKERNEL;
    tx_mutex_get(&g_mm.fault_mutex, TX_WAIT_FOREVER);
    for (FaultEntry &f : g_mm.faults) {
        if (f.module == m && f.recorded) {
            *out = f.record;
            r = 0;
        }
    }
    tx_mutex_put(&g_mm.fault_mutex);
    return r;
}

// Returns how many modules are loaded, which can exceed max: with 6 loaded and max 4, it fills 4
// and returns 6. A null out merely counts. The pointers are not held, so a module may be unloaded
// once the lock is released.
uint32_t txm_module_list(txm_module_instance **out, uint32_t max) {
    const uint32_t saved = zvrt_intlock_save();
    uint32_t n = 0;
    for (txm_module_instance *m = g_mm.head; m; m = m->next) {
        if (out && n < max) out[n] = m;
        ++n;
    }
    zvrt_intlock_restore(saved);
    return n;
}

// Null when a kernel thread is running; zvrt_callback_object_set relies on this to find the owner
// of a new registration.
txm_module_instance *txm_module_current(void) {
    tx_module *k = tx_module_of_current();
    return k && k->id == TX_MODULE_ID ? static_cast<txm_module_instance *>(k->owner) : nullptr;
}

}  // extern "C"

// A change to a field of the record has to keep its size at 96 bytes, or the build stops here.
static_assert(sizeof(zvrt_module_fault_record) == 96);
