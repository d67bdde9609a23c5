// Host bytes in a multiplexed port, as any bytes, in chunks the first byte
// chooses, with the DLCIs' N1 the second byte chooses: the decoder keeps
// its state across chunks, every frame it gives holds as many information
// octets as its length says, within its DLCI's N1, no input keeps it from
// the frame that follows a frame's worth of flags, and no item is leaked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ds_mux_utils.h"
#include "fuzz_kernel_thread.h"

namespace {

ds_mux_decoder g_decoder;

constexpr uint8_t kSabm0[] = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};

uint32_t n1_of(uint8_t dlci) {
    const uint16_t n1 = dlci < DS_MUX_DLCI_COUNT ? g_decoder.n1[dlci] : g_decoder.n1_other;
    return n1 != 0 ? n1 : DS_MUX_MAX_LEN;
}

// Feeds n bytes; the last frame decoded (its type and DLCI), -1 when none.
int feed(const uint8_t *bytes, size_t n) {
    int last = -1;
    dsm_item *p = DSM_BYTES_TO_PACKET(bytes, uint32_t(n));
    if (p == nullptr) return last;
    ds_mux_util_decode_input(&p, &g_decoder);
    if (p != nullptr) __builtin_trap();
    while (ds_mux_frame *f = ds_mux_util_next_frame(&g_decoder)) {
        const uint32_t have = f->information == nullptr ? 0 : dsm_length_packet(f->information);
        if (have != f->length || f->length > DS_MUX_MAX_LEN || f->length > n1_of(f->dlci) || f->dlci > 63 ||
            f->frame_type == DS_MUX_FRAME_INVALID || f->frame_type > DS_MUX_FRAME_UI)
            __builtin_trap();
        last = f->frame_type << 8 | f->dlci;
        ds_mux_util_free_frame(f);
    }
    return last;
}

void receive(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const size_t chunk = size_t(data[0] & 0x3F) + 1;
    // N1 from 1 to 256 per DLCI (0: the codec's own bound for DLCI 0)
    for (uint8_t d = 0; d <= DS_MUX_DLCI_COUNT; ++d)
        ds_mux_util_set_n1(&g_decoder, d == DS_MUX_DLCI_COUNT ? 63 : d, uint16_t(d == 0 && (data[1] & 0x80) ? 0
                                                                        : ((data[1] * (d + 1)) & 0xFF) + 1));
    for (size_t at = 2; at < size; at += chunk) feed(data + at, size - at < chunk ? size - at : chunk);
    // A frame's worth of flags (every DLCI's N1 here, unless DLCI 0 has
    // none) ends whatever frame the input left open; a SABM then decodes.
    if (g_decoder.n1[0] != 0) {
        static uint8_t flags[256 + 4];
        memset(flags, DS_MUX_FLAG, sizeof flags);
        feed(flags, sizeof flags);
        if (feed(kSabm0, sizeof kSabm0) != (DS_MUX_FRAME_SABM << 8 | 0)) __builtin_trap();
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
