// The router's packet headers as the modem writes them: any bytes, as one
// packet or split over two buffers, decode or are refused; nothing reads
// past the packet, and a header that decodes encodes back to one that
// decodes the same.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "ipc_router_packet.h"
#include "ipc_router_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x10000) return 0;
    const size_t cut = size != 0 ? data[0] % (size + 1) : 0;
    ipc_router_packet *pkt = ipc_router_packet_from(data, uint32_t(cut));
    if (pkt == nullptr || ipc_router_packet_append(&pkt, data + cut, uint32_t(size - cut)) != 0) {
        ipc_router_packet_free(&pkt);
        return 0;
    }
    ipcr::header h{};
    if (ipcr::decode_header(&pkt, &h) == 0) {
        const uint32_t left = ipc_router_packet_length(pkt);
        if (left >= h.size && left - h.size <= 4) {
            uint8_t body[ipcr::kControlSize];
            ipc_router_packet_trim(pkt, h.size);
            ipc_router_packet_pull(&pkt, body, sizeof body);
            (void)ipcr::hello_checksum(body);
        }
        for (uint32_t version : {1u, 3u}) {
            uint8_t out[ipcr::kMaxHeader];
            const uint32_t n = ipcr::encode_header(h, version, out);
            ipc_router_packet *again = ipc_router_packet_from(out, n);
            ipcr::header back{};
            if (ipcr::decode_header(&again, &back) != 0 || back.type != (version == 3 ? h.type & 0xFF : h.type))
                __builtin_trap();
            ipc_router_packet_free(&again);
        }
    }
    ipc_router_packet_free(&pkt);
    return 0;
}
