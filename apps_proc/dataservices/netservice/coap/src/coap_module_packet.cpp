// The message record in a module's memory, and back.
#include "coap_module_packet.h"

#include <cstddef>
#include <cstring>

#include "coap_internal.h"
#include "memheap.h"
#include "zvrt_mem.h"

using namespace coap_impl;

// The module's view is the interface: its offsets must not move.
static_assert(sizeof(coap_module_packet) == 160);
// Records cross the boundary as raw bytes, so these checks stop the build if a field shifts,
// instead of letting both sides read different fields from the same bytes.
static_assert(offsetof(coap_module_packet, msg_id) == 8);
static_assert(offsetof(coap_module_packet, option_map) == 10);
static_assert(offsetof(coap_module_packet, content_format) == 18);
static_assert(offsetof(coap_module_packet, max_age) == 20);
static_assert(offsetof(coap_module_packet, proxy_uri) == 28);
static_assert(offsetof(coap_module_packet, etag) == 33);
static_assert(offsetof(coap_module_packet, uri_host_len) == 44);
static_assert(offsetof(coap_module_packet, location_path) == 52);
static_assert(offsetof(coap_module_packet, uri_port) == 56);
static_assert(offsetof(coap_module_packet, location_query_len) == 60);
static_assert(offsetof(coap_module_packet, uri_path) == 68);
static_assert(offsetof(coap_module_packet, observe) == 72);
static_assert(offsetof(coap_module_packet, token_len) == 76);
static_assert(offsetof(coap_module_packet, token) == 77);
static_assert(offsetof(coap_module_packet, accept_count) == 85);
static_assert(offsetof(coap_module_packet, accept) == 86);
static_assert(offsetof(coap_module_packet, if_match_len) == 90);
static_assert(offsetof(coap_module_packet, block2_num) == 100);
static_assert(offsetof(coap_module_packet, block2_size) == 106);
static_assert(offsetof(coap_module_packet, block1_num) == 112);
static_assert(offsetof(coap_module_packet, block1_offset) == 120);
static_assert(offsetof(coap_module_packet, size2) == 124);
static_assert(offsetof(coap_module_packet, uri_query) == 132);
static_assert(offsetof(coap_module_packet, if_none_match) == 136);
static_assert(offsetof(coap_module_packet, payload_len) == 138);
static_assert(offsetof(coap_module_packet, payload) == 140);
static_assert(offsetof(coap_module_packet, raw_len) == 144);
static_assert(offsetof(coap_module_packet, option_order_count) == 146);
static_assert(offsetof(coap_module_packet, option_order) == 148);
static_assert(offsetof(coap_module_packet, unknown_count) == 152);
static_assert(offsetof(coap_module_packet, unknown_options) == 156);
// List nodes are copied as whole blocks too, so their sizes and offsets are pinned in the same way
// as the record's.
static_assert(sizeof(coap_module_multi_option) == 12 && offsetof(coap_module_multi_option, value) == 8);
static_assert(sizeof(coap_module_option_order) == 8 && offsetof(coap_module_option_order, number) == 4);
static_assert(sizeof(coap_module_unknown_option) == 12 && offsetof(coap_module_unknown_option, len) == 6);

namespace {

// Cap for each list walked in module memory. 255 nodes are accepted and a 256th fails, so a list
// that loops back on itself ends in an error instead of running forever.
constexpr uint32_t kMaxNodes = 255;

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// Lays a record out from base: counts (buf null) or writes; one walk for
// both, so the size asked for is the size written.
class Layout {
public:
    // buf and base name the same point from two sides: byte 0 of buf is what the module will see
    // at address base.
    Layout(uint8_t *buf, uint32_t base) : buf_(buf), base_(base) {}
    uint32_t used() const { return n_; }
    // Reserves n bytes; their module address (0 for none).
    uint32_t take(uint32_t n, const void *src = nullptr) {
        // An empty item takes no space and gets address 0, which the readers below treat as
        // absent.
        if (n == 0) return 0;
        const uint32_t at = n_;
        if (buf_ != nullptr && src != nullptr) std::memcpy(buf_ + at, src, n);
        // The position advances by the rounded size, so each item starts on a 4-byte step from
        // base. Pad bytes are not written here; they keep what the buffer already held.
        n_ += align4(n);
        return base_ + at;
    }
    template <typename T>
    void put(uint32_t addr, const T &v) {
        // Turns a module address back into a buffer offset, so addr must come from take on this
        // same Layout. It is used to fill in blocks once the addresses they hold are known.
        if (buf_ != nullptr) std::memcpy(buf_ + (addr - base_), &v, sizeof v);
    }

private:
    uint8_t *buf_;
    uint32_t base_;
    uint32_t n_ = 0;
};

// The fields both records hold by value, under the same names.
template <typename From, typename To>
void copy_values(const From &f, To &t) {
    // Copied field by field because the two records are laid out differently; this serves both
    // directions. Pointers, the lengths that go with them and the list counts are left to the
    // callers, since those need translating.
    t.version = f.version;
    t.type = f.type;
    t.code = f.code;
    t.msg_id = f.msg_id;
    std::memcpy(t.option_map, f.option_map, sizeof t.option_map);
    t.content_format = f.content_format;
    t.max_age = f.max_age;
    t.etag_len = f.etag_len;
    std::memcpy(t.etag, f.etag, sizeof t.etag);
    t.uri_port = f.uri_port;
    t.observe = f.observe;
    t.token_len = f.token_len;
    std::memcpy(t.token, f.token, sizeof t.token);
    t.accept_count = f.accept_count;
    std::memcpy(t.accept, f.accept, sizeof t.accept);
    t.if_match_len = f.if_match_len;
    std::memcpy(t.if_match, f.if_match, sizeof t.if_match);
    t.block2_num = f.block2_num;
    t.block2_more = f.block2_more;
    t.block2_size = f.block2_size;
    t.block2_offset = f.block2_offset;
    t.block1_num = f.block1_num;
    t.block1_more = f.block1_more;
    t.block1_size = f.block1_size;
    t.block1_offset = f.block1_offset;
    t.size2 = f.size2;
    t.size1 = f.size1;
    t.if_none_match = f.if_none_match;
    t.raw_len = f.raw_len;
}

// Writes one list and returns the address of its first node, or 0 for an empty list. Each value
// follows its node: with base 0x1000 and nothing between record and list, the first node is at
// 0x10A0, a 3-byte value at 0x10AC and the next node at 0x10B0.
uint32_t lay_elements(Layout &l, const coap_multi_option *e) {
    uint32_t first = 0, prev = 0;
    for (; e != nullptr; e = e->next) {
        const uint32_t node = l.take(sizeof(coap_module_multi_option));
        coap_module_multi_option m{};
        // A null value is written with length 0, so a node never pairs a length with address 0.
        m.len = e->value != nullptr ? e->len : 0;
        m.value = l.take(m.len, e->value);
        l.put(node, m);
        // A node's address is known only after its take, so the link is patched into the previous
        // node afterwards. The last node keeps the zero next it was created with.
        if (prev != 0) l.put(prev + offsetof(coap_module_multi_option, next), node);
        else first = node;
        prev = node;
    }
    return first;
}

uint32_t lay(const zvapi_Coap_Packet_t &m, uint8_t *buf, uint32_t base) {
    Layout l(buf, base);
    // The record must be taken first. It sits at base itself, and when measuring with base 0 it
    // uses up offset 0, so no list node gets address 0 and is mistaken for the end of a list.
    const uint32_t rec = l.take(sizeof(coap_module_packet));
    coap_module_packet p{};
    copy_values(m, p);
    p.proxy_uri_len = m.proxy_uri != nullptr ? m.proxy_uri_len : 0;
    p.proxy_uri = l.take(p.proxy_uri_len, m.proxy_uri);
    p.uri_host_len = m.uri_host != nullptr ? m.uri_host_len : 0;
    p.uri_host = l.take(p.uri_host_len, m.uri_host);
    p.location_path = lay_elements(l, m.location_path);
    p.location_query_len = m.location_query != nullptr ? m.location_query_len : 0;
    p.location_query = l.take(p.location_query_len, m.location_query);
    p.uri_path = lay_elements(l, m.uri_path);
    p.uri_query = lay_elements(l, m.uri_query);
    p.payload_len = m.payload != nullptr ? m.payload_len : 0;
    p.payload = l.take(p.payload_len, m.payload);
    p.option_order_count = m.option_order_count;
    uint32_t prev = 0;
    for (const coap_option_order *o = m.option_order; o != nullptr; o = o->next) {
        const uint32_t node = l.take(sizeof(coap_module_option_order));
        l.put(node, coap_module_option_order{0, o->number});
        if (prev != 0) l.put(prev, node);   // next is the first word
        else p.option_order = node;
        prev = node;
    }
    p.unknown_count = m.unknown_count;
    prev = 0;
    for (const coap_unknown_option *u = m.unknown_options; u != nullptr; u = u->next) {
        const uint32_t node = l.take(sizeof(coap_module_unknown_option));
        const uint32_t value = u->value != nullptr ? l.take(u->len, u->value) : 0;
        l.put(node, coap_module_unknown_option{0, u->number, u->value != nullptr ? u->len : uint16_t(0), value});
        if (prev != 0) l.put(prev, node);
        else p.unknown_options = node;
        prev = node;
    }
    // The record is written last, although its space comes first, because its pointers are only
    // known once everything behind it is placed.
    l.put(rec, p);
    return l.used();
}

// ---- reading a module's record --------------------------------------------

bool read_user(void *dst, uint32_t src, uint32_t n) {
    // A zero-length read succeeds without touching either address; any other read from address 0
    // fails before the copy is tried.
    return n == 0 || (src != 0 && zvrt_copy_from_user(dst, n, src, n) == ZVRT_EOK);
}

// A copy of a module text in the record's own memory.
bool read_text(uint32_t src, uint32_t len, uint8_t *&held, const uint8_t *&text, uint32_t &text_len,
               TX_BYTE_POOL *pool) {
    if (len == 0) return true;
    if (len > UINT16_MAX) return false;
    // held is stored in the message before the copy can fail, so the block stays reachable for
    // clean-up. text is only a second pointer to that block, not another allocation.
    held = static_cast<uint8_t *>(coap_mem_alloc(pool, len));
    if (held == nullptr || !read_user(held, src, len)) return false;
    text = held;
    text_len = len;
    return true;
}

bool read_elements(uint32_t addr, coap_multi_option **list, TX_BYTE_POOL *pool) {
    // One buffer serves the whole list and is gone on return, so append_element has to keep its
    // own copy of the value.
    uint8_t value[UINT8_MAX];
    for (uint32_t k = 0; addr != 0; ++k) {
        coap_module_multi_option node{};
        // The node is copied in once and only that copy is used, so its length and links cannot
        // change between the check and the use.
        if (k == kMaxNodes || !read_user(&node, addr, sizeof node)) return false;
        if (node.len > 0 && !read_user(value, node.value, node.len)) return false;
        if (!append_element(list, value, node.len, pool)) return false;
        addr = node.next;
    }
    return true;
}

bool read_order(uint32_t addr, zvapi_Coap_Packet_t &m, TX_BYTE_POOL *pool) {
    for (uint32_t k = 0; addr != 0; ++k) {
        coap_module_option_order node{};
        if (k == kMaxNodes || !read_user(&node, addr, sizeof node)) return false;
        // The list is rebuilt through the message's own add call. The count in the module's record
        // is not consulted, here or for unknown options.
        if (coap_message_add_option_order(&m, node.number, pool) != 0) return false;
        addr = node.next;
    }
    return true;
}

bool read_unknown(uint32_t addr, zvapi_Coap_Packet_t &m, TX_BYTE_POOL *pool) {
    for (uint32_t k = 0; addr != 0; ++k) {
        coap_module_unknown_option node{};
        if (k == kMaxNodes || !read_user(&node, addr, sizeof node)) return false;
        uint8_t *value = nullptr;
        if (node.len > 0) {
            // The length is a 16-bit field, so a value can reach 65535 bytes; it goes through the
            // heap instead of a stack buffer.
            value = static_cast<uint8_t *>(sys_malloc(node.len));
            if (value == nullptr || !read_user(value, node.value, node.len)) {
                sys_free(value);
                return false;
            }
        }
        const int rc = coap_message_add_unknown_option(&m, node.number, value, node.len, pool);
        // The temporary is released before rc is tested, so success and failure both free it.
        sys_free(value);
        if (rc != 0) return false;
        addr = node.next;
    }
    return true;
}

bool read_record(const coap_module_packet &p, zvapi_Coap_Packet_t &m, TX_BYTE_POOL *pool) {
    // These lengths describe fixed arrays inside the record, so they are checked before
    // copy_values carries them into the message.
    if (p.token_len > COAP_MAX_TOKEN_LEN || p.etag_len > 8 || p.if_match_len > 8 || p.accept_count > 2)
        return false;
    copy_values(p, m);
    // The chain stops at the first failure and leaves m partly filled; the caller releases what
    // was already attached.
    if (!read_text(p.proxy_uri, p.proxy_uri_len, m.held_proxy_uri, m.proxy_uri, m.proxy_uri_len, pool) ||
        !read_text(p.uri_host, p.uri_host_len, m.held_uri_host, m.uri_host, m.uri_host_len, pool) ||
        !read_text(p.location_query, p.location_query_len, m.held_location_query, m.location_query,
                   m.location_query_len, pool) ||
        !read_elements(p.location_path, &m.location_path, pool) ||
        !read_elements(p.uri_path, &m.uri_path, pool) || !read_elements(p.uri_query, &m.uri_query, pool) ||
        !read_order(p.option_order, m, pool) || !read_unknown(p.unknown_options, m, pool))
        return false;
    if (p.payload_len > 0) {
        // Attached to m before the copy, so a failed read still leaves the block where
        // coap_message_from_module frees it.
        m.payload = static_cast<uint8_t *>(coap_mem_alloc(pool, p.payload_len));
        if (m.payload == nullptr) return false;
        m.payload_len = p.payload_len;
        if (!read_user(m.payload, p.payload, p.payload_len)) return false;
    }
    return true;
}

}  // namespace

extern "C" {

uint32_t coap_message_module_size(const zvapi_Coap_Packet_t *msg) {
    // The size does not depend on base, so 0 will do for measuring. A message with no variable
    // parts gives 160, the bare record.
    return msg != nullptr ? lay(*msg, nullptr, 0) : 0;
}

// Writes the image with addresses valid only once it sits at base. image needs room for
// coap_message_module_size bytes, as no size is passed to check against; a null image only counts.
uint32_t coap_message_module_image(const zvapi_Coap_Packet_t *msg, uint8_t *image, uint32_t base) {
    return msg != nullptr ? lay(*msg, image, base) : 0;
}

int32_t coap_message_to_module(const zvapi_Coap_Packet_t *msg, uint32_t dst, uint32_t size) {
    if (msg == nullptr || dst == 0) return -1;
    const uint32_t need = lay(*msg, nullptr, dst);
    // The byte count is returned as a signed value, so it must fit in int32_t. A destination that
    // is too small fails here with nothing written.
    if (need > size || need > uint32_t(INT32_MAX)) return -1;
    // Built whole on the kernel side, then one checked copy: a module
    // never sees a half-written record.
    auto *image = static_cast<uint8_t *>(sys_malloc(need));
    if (image == nullptr) return -1;
    // Clears the padding between items, which would otherwise carry old heap contents out to the
    // module.
    std::memset(image, 0, need);
    // Must walk the same, unchanged message as the measuring pass, because the buffer is exactly
    // need bytes long.
    lay(*msg, image, dst);
    const bool ok = zvrt_copy_to_user(dst, need, image, need) == ZVRT_EOK;
    sys_free(image);
    return ok ? int32_t(need) : -1;
}

// On success *msg is overwritten without releasing what it held, so pass one that owns nothing. On
// failure it is left untouched.
int coap_message_from_module(zvapi_Coap_Packet_t *msg, uint32_t src, TX_BYTE_POOL *pool) {
    coap_module_packet p{};
    if (msg == nullptr || !read_user(&p, src, sizeof p) || src == 0) return -1;
    // Zeroed first, so that after an early failure the clean-up finds null for whatever was not
    // reached.
    zvapi_Coap_Packet_t m{};
    if (!read_record(p, m, pool)) {
        coap_message_free_options(&m, pool);
        // The payload is its own pool block and is released separately from the options.
        coap_mem_free(pool, m.payload);
        return -1;
    }
    *msg = m;
    // The assignment copied the pointers, so the blocks now belong to *msg and m must not be
    // freed.
    return 0;
}

}  // extern "C"
