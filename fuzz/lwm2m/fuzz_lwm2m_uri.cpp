// Any bytes as a request's Uri-Path (segments split at "/", with and
// without an alternate path) and as a text path. What decodes is a
// well-formed URI (presence hierarchical, one kind), prints into a buffer of
// exactly its length, and its text parses back to the same URI. Nothing is
// read past the input and the heap is back to its count.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_data.h"
#include "lwm2m_uri.h"

using fuzz_lwm2m::check;

namespace {

void check_shape(const lwm2m_uri_t &u) {
    const uint32_t f = u.flag;
    check((f & ~0x7Fu) == 0);
    check(!(f & LWM2M_URI_HAS_INSTANCE) || (f & LWM2M_URI_HAS_OBJECT));
    check(!(f & LWM2M_URI_HAS_RESOURCE) || (f & LWM2M_URI_HAS_INSTANCE));
    check(!(f & LWM2M_URI_HAS_RES_INSTANCE) || (f & LWM2M_URI_HAS_RESOURCE));
    const uint32_t kind = f & LWM2M_URI_KIND_MASK;
    check(kind == 0 || kind == LWM2M_URI_KIND_ROOT || kind == LWM2M_URI_KIND_REGISTRATION ||
          kind == LWM2M_URI_KIND_BOOTSTRAP);
}

// The URI printed and read back as text gives the same ids (the resource
// instance is not printed).
void check_print(const lwm2m_uri_t &u) {
    if (!(u.flag & LWM2M_URI_HAS_OBJECT)) return;
    std::unique_ptr<uint8_t[]> big(new uint8_t[24]);
    const int n = uri_toString(&u, big.get(), 24, nullptr);
    check(n > 1);
    // Exactly the room the check needs (the text and one more): enough.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size_t(n) + 1]);
    check(uri_toString(&u, exact.get(), size_t(n) + 1, nullptr) == n);
    check(std::memcmp(exact.get(), big.get(), size_t(n)) == 0);
    lwm2m_uri_t back{};
    std::unique_ptr<char[]> text(new char[size_t(n)]);
    std::memcpy(text.get(), big.get(), size_t(n));
    check(lwm2m_stringToUri(text.get(), size_t(n), &back) == size_t(n));
    check(back.objectId == u.objectId);
    check((back.flag & LWM2M_URI_HAS_INSTANCE) == (u.flag & LWM2M_URI_HAS_INSTANCE));
    check(back.instanceId == u.instanceId && back.resourceId == u.resourceId);
}

void request(const uint8_t *data, size_t size, const char *alt) {
    const fuzz_lwm2m::Segments segs(data, size, '/');
    lwm2m_uri_t *u = uri_decode(alt, segs.head());
    if (u == nullptr) return;
    check_shape(*u);
    if ((u->flag & LWM2M_URI_KIND_MASK) == 0) check_print(*u);
    lwm2m_free(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    request(data, size, nullptr);
    request(data, size, "/lwm2m");

    std::unique_ptr<char[]> text(new char[size > 0 ? size : 1]);
    std::memcpy(text.get(), data, size);
    lwm2m_uri_t u{};
    const size_t used = lwm2m_stringToUri(text.get(), size, &u);
    check(used <= size);
    if (used > 0) {
        check_shape(u);
        check((u.flag & LWM2M_URI_KIND_MASK) == 0);
        check_print(u);
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
