// Test support for the secure environment's driver (see the header).
#include "zvseecom_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "diag_test_util.h"
#include "zvseecom_internal.h"
#include "zvtee_invoke.h"

using namespace zvseecom;

extern "C" {

// Assigning a fresh Driver replaces the whole state at once, so fields added later are reset too.
// The callback server lives in the invocation layer, outside g_drv, and so has to be cleared
// separately.
void zvseecom_testing_forget(void) {
    g_drv = Driver{};
    zvtee_callback_server_set(nullptr);
}

int32_t zvseecom_testing_app_refs(uint32_t app_id) {
    const App *a = app_find(app_id);
    return a ? int32_t(a->refs) : -1;
}

void zvseecom_testing_set_whitelist(int on) { g_drv.whitelist = on != 0; }

uint32_t zvseecom_testing_pool_bytes(void) {
    // Rounds up to whole 4096-byte pages: 0 stays 0, 1 becomes 4096, 4096 stays 4096 and 4097
    // becomes 8192. Each buffer is rounded on its own before it is added, not the sum.
    auto pages = [](uint32_t n) { return (n + 4095) / 4096 * 4096; };
    uint32_t total = pages(g_drv.log.size) + pages(g_drv.tables.size);
    // Held to the end of the function, so the listener array stays put during the walk; entries
    // may be null or have no buffer yet.
    zvrt::MutexGuard g(g_drv.list_mutex.get());
    for (const Listener *l : g_drv.listeners)
        if (l != nullptr && l->buf != nullptr) total += pages(l->buf->mem.size);
    return total;
}

}  // extern "C"

namespace zvseecom_test {

namespace {

// Returns void because ASSERT_EQ can only leave a void function. A failure is recorded here, but
// signed_image still runs on. If either key file is absent both are made again, since one half
// alone is of no use.
void key_pair() {
    struct stat st;
    const std::string priv = sim_tz::image_private_key_path();
    if (stat(priv.c_str(), &st) == 0 && stat(sim_tz::image_public_key_path().c_str(), &st) == 0) return;
    std::string why;
    ASSERT_EQ(sim_tz::make_key_pair(priv, sim_tz::image_public_key_path(), &why), 0) << why;
}

}  // namespace

std::vector<uint8_t> signed_image(const std::string &name, sim_tz::ImageKind kind,
                                  const std::vector<uint8_t> &body) {
    key_pair();
    std::vector<uint8_t> img;
    std::string why;
    EXPECT_EQ(sim_tz::make_image(sim_tz::image_private_key_path(), name, kind, body, img, &why), 0) << why;
    return img;
}

int32_t load(const std::vector<uint8_t> &image, const char *name, int32_t *handle, uint32_t *app_id) {
    int32_t h = -1;
    int32_t r = zvseecom_ioctl(ZVSEECOM_IOCTL_OPEN_HANDLE, 0, &h, sizeof h);
    if (r != 0) return r;
    zvseecom_shared_buffer_req buf{nullptr, uint32_t(image.size()), ZVSEECOM_POOL_DEFAULT, -1};
    r = zvseecom_ioctl(ZVSEECOM_IOCTL_ALLOC_BUFFER, 0, &buf, sizeof buf);
    if (r != 0) return r;
    std::memcpy(buf.address, image.data(), image.size());
    zvseecom_load_app_req req{};
    // The first part is as long as the image, so the whole image goes over in one piece.
    req.first_part_len = uint32_t(image.size());
    req.image_len = uint32_t(image.size());
    req.buffer_handle = buf.handle;
    std::strncpy(req.name, name, sizeof req.name);
    r = zvseecom_ioctl(ZVSEECOM_IOCTL_LOAD_APP, h, &req, sizeof req);
    // The buffer is freed whether or not the load succeeded, and the load's result in r is what
    // the caller gets.
    zvseecom_ioctl(ZVSEECOM_IOCTL_FREE_BUFFER, buf.handle, nullptr, 0);
    *handle = h;
    if (app_id) *app_id = req.app_id;
    return r;
}

std::vector<std::string> f3_texts() { return diag_test::drain_texts(); }

size_t calls_of(uint32_t call) {
    size_t n = 0;
    for (const sim_tz::Call &c : sim_tz::calls())
        if (!c.buffer_based && (c.id & ~0xC0000000u) == call) ++n;
    return n;
}

size_t buffer_commands_of(uint32_t command) {
    size_t n = 0;
    for (const sim_tz::Call &c : sim_tz::calls()) {
        uint32_t cmd = 0;
        // The command is the first four bytes of the request. A shorter request leaves cmd at 0
        // and so counts as command 0.
        if (c.request.size() >= 4) std::memcpy(&cmd, c.request.data(), 4);
        if (c.buffer_based && c.service == 252 && c.command == 1 && cmd == command) ++n;
    }
    return n;
}

}  // namespace zvseecom_test
