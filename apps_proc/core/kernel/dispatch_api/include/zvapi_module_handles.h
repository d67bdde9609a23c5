/*
 * Handles a service gives user modules: a module sees a number 1..N, valid
 * only for the address space that opened it, never the kernel's handle.
 * Header only; its users link the memory map and the OS layer.
 */
#pragma once

#ifdef __cplusplus

#include <stdint.h>

#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

namespace zvapi {

template <typename Handle, uint32_t N>
class ModuleHandles {
public:
    // The calling module's address space; false for a kernel caller.
    static bool caller(uint32_t *asid) {
        zvrt_user_space space{};
        const bool module = zvrt_caller_user_space(&space) == 1;
        *asid = space.asid;
        return module;
    }

    // The kernel handle behind number, when the calling module opened it.
    Handle find(uint32_t number) {
        uint32_t asid = 0;
        if (!caller(&asid) || number == 0 || number > N) return Handle{};
        zvrt::MutexGuard g(mu_.get());
        const Slot &s = slots_[number - 1];
        return s.used && s.asid == asid ? s.h : Handle{};
    }

    // Gives h a number for the calling module and writes it to out_va in the
    // module's memory: the number, or 0 (none free, or out_va not the
    // module's), h then not kept.
    uint32_t add(Handle h, uint32_t out_va) {
        uint32_t asid = 0;
        if (!caller(&asid)) return 0;
        uint32_t number = 0;
        {
            zvrt::MutexGuard g(mu_.get());
            for (uint32_t i = 0; i < N && number == 0; ++i) {
                if (!slots_[i].used) {
                    slots_[i] = Slot{h, asid, true};
                    number = i + 1;
                }
            }
        }
        if (number != 0 && zvrt_copy_to_user(out_va, sizeof number, &number, sizeof number) != 0) {
            remove(number);
            number = 0;
        }
        return number;
    }

    void remove(uint32_t number) {
        if (number == 0 || number > N) return;
        zvrt::MutexGuard g(mu_.get());
        slots_[number - 1] = Slot{};
    }

    void forget() { *this = ModuleHandles{}; }

private:
    struct Slot {
        Handle h;
        uint32_t asid;
        bool used;
    };
    zvrt::LazyMutex mu_{};
    Slot slots_[N]{};
};

}  // namespace zvapi

#endif
