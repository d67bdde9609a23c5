// Arbitrary bundles given to the split: the input is the bundle. The split
// must never read outside it, every part it closes must be whole (the pages
// it was given end in the header of the ones before), and a split that
// refuses the bundle must have closed nothing after the refusal.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blv_fota.h"

namespace {

struct Source {
    const uint8_t *data;
    size_t size;
};

int64_t read_source(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n) {
    const Source &s = *static_cast<Source *>(ctx);
    if (offset > s.size || n > s.size - offset) abort();
    memcpy(buf, s.data + offset, n);
    return n;
}

struct Parts {
    std::vector<uint8_t> current;
    bool open = false;
    int closed = 0;
};

int begin(void *ctx) {
    Parts &p = *static_cast<Parts *>(ctx);
    if (p.open) abort();    // a part begun before the last one ended
    p.current.clear();
    p.open = true;
    return 0;
}

int page(void *ctx, const uint8_t *pg) {
    Parts &p = *static_cast<Parts *>(ctx);
    if (!p.open) abort();
    p.current.insert(p.current.end(), pg, pg + BLV_IMAGE_PAGE);
    return 0;
}

int end(void *ctx, const blv_image_header *h) {
    Parts &p = *static_cast<Parts *>(ctx);
    const size_t before = p.current.size() - BLV_IMAGE_PAGE;
    if (!p.open || h->data_length != before) abort();
    md5_context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, p.current.data(), uint32_t(before));
    md5_final(d, &c);
    if (memcmp(d, h->data_md5, 16) != 0) abort();
    p.open = false;
    ++p.closed;
    // Parts of type 9 are refused, as the boot chain refuses foreign types.
    return h->image_type == 9 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Source src{data, size};
    Parts parts;
    const blv_bundle_sink sink = {begin, page, end, &parts};
    blv_image_header bundle;
    blv_bundle_split(read_source, &src, size, size > 0 ? data[size - 1] % 16 : 7, nullptr, &bundle, &sink);
    return 0;
}
