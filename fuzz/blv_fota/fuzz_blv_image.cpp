// Arbitrary partition or file contents given to the image-header scan: the
// input is the whole source (headers at any page, lengths 0, unaligned, past
// the end, wrapping, texts without NUL). The scan must never read outside
// the source, and a header it reports must be one: its data length the bytes
// before its page, its digest theirs. The first 260 bytes also go to the
// header check with and without a version.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blv_fota.h"

namespace {

struct Source {
    const uint8_t *data;
    size_t size;
};

int64_t read_source(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n) {
    const Source &s = *static_cast<Source *>(ctx);
    if (offset > s.size || n > s.size - offset) abort();    // a read past the end
    memcpy(buf, s.data + offset, n);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Source src{data, size};
    blv_image_header h;
    uint8_t image_md5[16];
    const int64_t at = blv_image_scan(read_source, &src, size, 0, nullptr, &h, image_md5);
    if (at >= 0) {
        if (uint64_t(at) % BLV_IMAGE_PAGE != 0 || h.data_length != uint64_t(at)) abort();
        md5_context c;
        uint8_t d[16];
        md5_init(&c);
        md5_update(&c, data, uint32_t(at));
        md5_final(d, &c);
        if (memcmp(d, h.data_md5, 16) != 0) abort();
    }
    if (size >= BLV_IMAGE_HEADER_SIZE) {
        blv_image_header raw;
        memcpy(&raw, data, sizeof raw);
        blv_image_header_check(&raw, nullptr, 0, nullptr, 0);
        blv_image_header_check(&raw, nullptr, uint32_t(size), nullptr, data[0]);
        blv_image_header_bootchain_check(&raw);
        // The version comparisons take texts: the fields as the firmware
        // hands them on, cut at the field's end.
        char t[4][BLV_IMAGE_TEXT + 1] = {};
        memcpy(t[0], raw.version, BLV_IMAGE_TEXT);
        memcpy(t[1], raw.base_version, BLV_IMAGE_TEXT);
        memcpy(t[2], raw.target_version, BLV_IMAGE_TEXT);
        memcpy(t[3], raw.bootchain_version, BLV_IMAGE_TEXT);
        blv_version_num_cmp(t[0], t[1]);
        blv_version_text_cmp(t[2], t[3]);
    }
    return 0;
}
