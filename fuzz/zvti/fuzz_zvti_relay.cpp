// The relay's framing check and endpoint rewrites on any bytes, as the
// host or the modem may send them: the first byte picks the direction and
// the endpoint the host named before, the rest is the packet. What is
// rewritten passes the framing check itself, keeps the packet's first
// octets but the lengths, and rewrites again to the same bytes. Nothing
// reads or writes outside its buffers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "zvti.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > ZVTI_MSG_MAX + 1) return 0;
    const bool to_modem = (data[0] & 1) != 0;
    zvti_ep_info eps = {{5, 8}, {5, 8}, {2, uint32_t(data[0] >> 1)}};
    const uint8_t *packet = data + 1;
    const uint32_t n = uint32_t(size - 1);
    // An exact-size copy, so that a read past the packet is caught.
    std::vector<uint8_t> in(packet, packet + n);
    const int32_t framed = zvti_frame_check(in.data(), n);
    if (framed != 0 && framed != -1 && framed != -2) __builtin_trap();
    std::vector<uint8_t> out(ZVTI_MSG_MAX), again(ZVTI_MSG_MAX);
    uint32_t len = 0, len2 = 0;
    const int32_t rc = to_modem
                           ? zvti_rmnet_ep_info_translation_req(&eps, in.data(), n, out.data(), ZVTI_MSG_MAX, &len)
                           : zvti_rmnet_ep_info_translation_resp(&eps, in.data(), n, out.data(), ZVTI_MSG_MAX, &len);
    if (framed != 0 && rc != ZVTI_REWRITE_FAILED) __builtin_trap();
    if (rc != ZVTI_REWRITE_DONE) return 0;
    if (len < ZVTI_HDR_LEN || len > ZVTI_MSG_MAX || zvti_frame_check(out.data(), len) != 0) __builtin_trap();
    if (out[0] != in[0] || memcmp(out.data() + 3, in.data() + 3, 8) != 0) __builtin_trap();
    const zvti_ep_info before = eps;
    const int32_t rc2 = to_modem
                            ? zvti_rmnet_ep_info_translation_req(&eps, out.data(), len, again.data(), ZVTI_MSG_MAX, &len2)
                            : zvti_rmnet_ep_info_translation_resp(&eps, out.data(), len, again.data(), ZVTI_MSG_MAX,
                                                                  &len2);
    if (rc2 != ZVTI_REWRITE_DONE || len2 != len || memcmp(again.data(), out.data(), len) != 0) __builtin_trap();
    if (memcmp(&before, &eps, sizeof eps) != 0 && !to_modem) __builtin_trap();
    return 0;
}
