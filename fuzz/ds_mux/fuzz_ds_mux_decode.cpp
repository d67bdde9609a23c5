// Host bytes in a multiplexed port, as any bytes, in chunks the first byte
// chooses: the decoder keeps its state across chunks, every frame it gives
// holds as many information octets as its length says, within the
// standard's bound, and no item is leaked.
#include <stddef.h>
#include <stdint.h>

#include "ds_mux_utils.h"
#include "fuzz_kernel_thread.h"

namespace {

ds_mux_decoder g_decoder;

void receive(const uint8_t *data, size_t size) {
    if (size == 0) return;
    const size_t chunk = size_t(data[0] & 0x3F) + 1;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        dsm_item *p = DSM_BYTES_TO_PACKET(data + at, uint32_t(n));
        if (p == nullptr) continue;
        ds_mux_util_decode_input(&p, &g_decoder);
        if (p != nullptr) __builtin_trap();
        while (ds_mux_frame *f = ds_mux_util_next_frame(&g_decoder)) {
            const uint32_t have = f->information == nullptr ? 0 : dsm_length_packet(f->information);
            if (have != f->length || f->length > DS_MUX_MAX_LEN || f->dlci > 63 ||
                f->frame_type == DS_MUX_FRAME_INVALID || f->frame_type > DS_MUX_FRAME_UI)
                __builtin_trap();
            ds_mux_util_free_frame(f);
        }
    }
    // A new input starts with a fresh decoder: nothing may stay behind.
    ds_mux_util_decoder_reset(&g_decoder);
    for (dsm_pool *pool : {&dsm_small_item_pool, &dsm_large_item_pool})
        if (pool->free_count != pool->item_count) __builtin_trap();
}

bool set_up() {
    dsm_init();
    ds_mux_util_decoder_init(&g_decoder);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, receive); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
