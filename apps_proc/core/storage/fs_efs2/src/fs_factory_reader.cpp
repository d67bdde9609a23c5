// The factory-image reader over the buffer layer and its page manager.
#include "fs_factory_reader.h"

#include <string.h>

#include "byteorder.h"
#include "err.h"
#include "fs_malloc.h"
#include "msg.h"

// Streams the partition as a factory image, one piece of output per call: a header, zero padding
// up to a full page, then the pages in use. Setup must run first with the page size, because each
// step relies on the geometry and page buffer in g_stream. The request carries only a state and a
// counter, while g_stream is shared, so two images cannot be streamed interleaved.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr uint32_t kImageVersion = FS_FACTORY_VERSION;
constexpr uint32_t kWriterSuperVersion = FS_SUPER_VERSION;

constexpr uint32_t kNoPage = 0xFFFFFFFFu;

// The page being streamed into the image and how it is cut into chunks.
struct PageStream {
    uint8_t *page;
    uint32_t page_size;
    uint32_t chunks;        // c: chunks of a page
    uint32_t chunk_shift;   // s = log2 c
    uint32_t loaded;        // the logical page in page, or kNoPage
};

PageStream g_stream = {.page = nullptr, .page_size = 0, .chunks = 1, .chunk_shift = 0, .loaded = kNoPage};

void header(uint8_t *out, fs_buffer *b) {
    fs_device_t dev = b->pm->dev;
    memset(out, 0, FS_FACTORY_CHUNK);
    le32_put(out + FS_FACTORY_OFF_MAGIC1, FS_FACTORY_MAGIC1);
    le32_put(out + FS_FACTORY_OFF_MAGIC2, FS_FACTORY_MAGIC2);
    le16_put(out + FS_FACTORY_OFF_VERSION, kImageVersion);
    le16_put(out + FS_FACTORY_OFF_SUPER_VERSION, kWriterSuperVersion);
    le32_put(out + FS_FACTORY_OFF_PPB, fs_device_pages_per_block(dev));
    le32_put(out + FS_FACTORY_OFF_PAGE_SIZE, fs_device_page_size(dev));
    le32_put(out + FS_FACTORY_OFF_BLOCKS, fs_device_block_count(dev));
    le32_put(out + FS_FACTORY_OFF_TOTAL, b->ops->get_special(b, FS_SPECIAL_TOTAL));
    for (uint32_t i = 0; i < FS_FACTORY_SPECIALS; ++i)
        le32_put(out + FS_FACTORY_OFF_SPECIALS + 4 * i, b->ops->get_special(b, i));
}

}  // namespace

extern "C" {

void fs_factory_reader_setup(uint32_t page_size) {
    uint8_t *page = g_stream.page;
    if (page == nullptr || g_stream.page_size < page_size)
        page = static_cast<uint8_t *>(fs_align_malloc(page_size));
    uint32_t chunks = page_size / FS_FACTORY_CHUNK;
    if (chunks == 0) chunks = 1;
    // Finds the smallest shift with 2^shift >= chunks, so 4 chunks give 2. The masks in the read
    // step need a power of two.
    uint32_t shift = 0;
    while ((1u << shift) < chunks) ++shift;
    g_stream = {.page = page, .page_size = page_size, .chunks = chunks, .chunk_shift = shift,
                .loaded = kNoPage};
}

int32_t fs_factory_read_step(fs_factory_request *r, uint8_t *out, fs_buffer *b) {
    switch (r->state) {
    case FS_FACTORY_HEADER:
        header(out, b);
        r->state = g_stream.chunks >= 2 ? FS_FACTORY_PADDING : FS_FACTORY_PAGES;
        r->counter = 1;
        // Forgets the cached page, so a new image rereads pages that changed since the last one.
        g_stream.loaded = kNoPage;
        return 0;
    case FS_FACTORY_PADDING:
        memset(out, 0, FS_FACTORY_CHUNK);
        if (++r->counter >= g_stream.chunks) {
            r->state = FS_FACTORY_PAGES;
            // Header and padding fill the place of page 0, so the data starts at page 1: with 4
            // chunks the counter becomes 4, page 1 chunk 0.
            r->counter = 1u << g_stream.chunk_shift;
        }
        return 0;
    case FS_FACTORY_PAGES: {
        const uint32_t total = b->ops->get_special(b, FS_SPECIAL_TOTAL);
        uint32_t page = r->counter >> g_stream.chunk_shift;
        // Free pages are skipped only at a page boundary, so a page once started is finished.
        if ((r->counter & (g_stream.chunks - 1)) == 0 || g_stream.chunks < 2) {
            while (page < total && fs_buffer_page_is_free(b, page)) ++page;
            r->counter = page << g_stream.chunk_shift;
        }
        if (page >= total) {
            // The end also returns 0 and leaves out unwritten; the caller recognises it by the
            // state being back at the header.
            r->state = FS_FACTORY_HEADER;
            r->counter = 0;
            return 0;
        }
        // The device is read once per page; the page's remaining chunks come from the buffer.
        if (g_stream.loaded != page) {
            b->pm->ops->read(b->pm, page, g_stream.page);
            g_stream.loaded = page;
        }
        if (g_stream.chunks < 2) {
            memcpy(out, g_stream.page, g_stream.page_size);
        } else {
            const uint32_t chunk = r->counter & (g_stream.chunks - 1);
            memcpy(out, g_stream.page + FS_FACTORY_CHUNK * chunk, FS_FACTORY_CHUNK);
        }
        ++r->counter;
        return 0;
    }
    default:
        MSG_LOG(MSG_LVL_ERROR, "factory image reader: unknown state %d", r->state);
        return -5;
    }
}

}  // extern "C"
