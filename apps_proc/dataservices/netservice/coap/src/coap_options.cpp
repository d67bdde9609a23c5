// The message record's memory, its lists and the option accessors.
#include <atomic>
#include <cstring>

#include "coap_internal.h"
#include "memheap.h"

using namespace coap_impl;

namespace coap_impl {

// Builds, reads and releases the heap parts of a CoAP message record: the lists of repeated
// options, the sorted list of option numbers, the unknown options and the held text copies. Memory
// comes from a ThreadX byte pool when one is given and from the system heap when the pool is null,
// so a record must be released with the same choice it was built with. List nodes are filled
// before they are linked, which leaves a record unchanged when an allocation fails. Lookups of
// variables in a query or payload return pointers into the caller's text rather than copies.
bool known_option(uint16_t n) {
    switch (n) {
    case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 11: case 12: case 14: case 15:
    case 17: case 20: case 23: case 27: case 28: case 35: case 60:
        return true;
    default:
        return false;
    }
}

// Returns the address of the head pointer, not the head itself, so that append_element and
// free_elements can change the record's list in place. Other option numbers have no element list
// and give null.
coap_multi_option **element_list(zvapi_Coap_Packet_t &m, uint16_t n) {
    switch (n) {
    case ZVAPI_COAP_OPTION_LOCATION_PATH: return &m.location_path;
    case ZVAPI_COAP_OPTION_URI_PATH: return &m.uri_path;
    case ZVAPI_COAP_OPTION_URI_QUERY: return &m.uri_query;
    default: return nullptr;
    }
}

const coap_multi_option *element_list(const zvapi_Coap_Packet_t &m, uint16_t n) {
    // The result of the other overload is dereferenced untested, so n must be one of the three
    // numbers it handles.
    return *element_list(const_cast<zvapi_Coap_Packet_t &>(m), n);
}

// Adds a copy of the value at the tail, so path segments and queries keep the order in which they
// were added. A zero length leaves the value pointer null. On false the list is as it was.
bool append_element(coap_multi_option **list, const uint8_t *value, uint8_t len, TX_BYTE_POOL *pool) {
    auto *e = static_cast<coap_multi_option *>(coap_mem_alloc(pool, sizeof(coap_multi_option)));
    if (e == nullptr) return false;
    *e = {};
    e->len = len;
    if (len > 0) {
        e->value = static_cast<uint8_t *>(coap_mem_alloc(pool, len));
        if (e->value == nullptr) {
            // The node is not linked yet, so it has to be freed here or nothing would reach it
            // again.
            coap_mem_free(pool, e);
            return false;
        }
        std::memcpy(e->value, value, len);
    }
    while (*list != nullptr) list = &(*list)->next;
    *list = e;
    return true;
}

void free_elements(coap_multi_option **list, TX_BYTE_POOL *pool) {
    for (coap_multi_option *e = *list; e != nullptr;) {
        coap_multi_option *next = e->next;
        // A by_ref element only borrows its value, so just the node is released for it.
        if (!e->by_ref && e->value != nullptr) coap_mem_free(pool, e->value);
        coap_mem_free(pool, e);
        e = next;
    }
    *list = nullptr;
}

}  // namespace coap_impl

namespace {
// Releases the record's own copy of a text option. The text pointer is cleared only if it still
// points at that copy; one that was set to other storage since then is left as it is, with its
// length.
void drop_held(uint8_t *&held, const uint8_t *&text, uint32_t &len, TX_BYTE_POOL *pool) {
    if (held == nullptr) return;
    if (text == held) {
        text = nullptr;
        len = 0;
    }
    coap_mem_free(pool, held);
    held = nullptr;
}
}  // namespace

extern "C" {

void *coap_mem_alloc(TX_BYTE_POOL *pool, size_t size) {
    // With at least one byte asked for, a null result means failure and not an empty request.
    if (size == 0) size = 1;
    if (pool == nullptr) return sys_malloc(size);
    // The pool call is given a 32-bit size, so a larger one is refused here instead of being cut
    // down by the cast.
    if (size > UINT32_MAX) return nullptr;
    void *p = nullptr;
    // TX_NO_WAIT makes an exhausted pool fail at once instead of suspending the calling thread.
    return tx_byte_allocate(pool, &p, uint32_t(size), TX_NO_WAIT) == TX_SUCCESS ? p : nullptr;
}

void coap_mem_free(TX_BYTE_POOL *pool, void *ptr) {
    if (ptr == nullptr) return;
    // The pool argument only selects the allocator. ThreadX finds the owning pool from the block
    // itself, but a null here for a pool block would send it to the wrong heap.
    if (pool == nullptr)
        sys_free(ptr);
    else
        tx_byte_release(ptr);
}

// Overwrites the whole record without freeing anything, so lists a used record still holds must go
// through coap_message_free_options first.
void coap_message_init(zvapi_Coap_Packet_t *msg, uint8_t type, uint8_t code, uint16_t msg_id) {
    if (msg == nullptr) return;
    *msg = {};
    msg->type = type;
    msg->code = code;
    msg->msg_id = msg_id;
}

// Releases what the options own and resets heads and counts, so the record can be filled again or
// passed here twice. The payload and the record itself are left to coap_message_free.
void coap_message_free_options(zvapi_Coap_Packet_t *msg, TX_BYTE_POOL *pool) {
    if (msg == nullptr) return;
    free_elements(&msg->uri_path, pool);
    free_elements(&msg->uri_query, pool);
    free_elements(&msg->location_path, pool);
    for (coap_option_order *o = msg->option_order; o != nullptr;) {
        coap_option_order *next = o->next;
        coap_mem_free(pool, o);
        o = next;
    }
    msg->option_order = nullptr;
    msg->option_order_count = 0;
    coap_unknown_options_free(msg->unknown_options, pool);
    msg->unknown_options = nullptr;
    msg->unknown_count = 0;
    // Texts that pointed at the record's own copies go with them.
    drop_held(msg->held_uri_host, msg->uri_host, msg->uri_host_len, pool);
    drop_held(msg->held_location_query, msg->location_query, msg->location_query_len, pool);
    drop_held(msg->held_proxy_uri, msg->proxy_uri, msg->proxy_uri_len, pool);
}

// Keeps the list ascending by option number, with equal numbers in the order they were added:
// adding 11, 11 and 3 gives 3, 11, 11. The count is eight bits wide, so the 256th entry is
// refused.
int coap_message_add_option_order(zvapi_Coap_Packet_t *msg, uint16_t number, TX_BYTE_POOL *pool) {
    if (msg == nullptr || msg->option_order_count == UINT8_MAX) return -1;
    auto *node = static_cast<coap_option_order *>(coap_mem_alloc(pool, sizeof(coap_option_order)));
    if (node == nullptr) return -1;
    node->number = number;
    coap_option_order **at = &msg->option_order;
    while (*at != nullptr && (*at)->number <= number) at = &(*at)->next;
    node->next = *at;
    *at = node;
    ++msg->option_order_count;
    return 0;
}

// Stores a copy of the value, sorted by number like the option order. A null value is accepted
// only with length 0. A failure returns -1 with list and count untouched.
int coap_message_add_unknown_option(zvapi_Coap_Packet_t *msg, uint16_t number, const uint8_t *value,
                                    uint16_t length, TX_BYTE_POOL *pool) {
    if (msg == nullptr || (value == nullptr && length > 0) || msg->unknown_count == UINT8_MAX) return -1;
    auto *node = static_cast<coap_unknown_option *>(coap_mem_alloc(pool, sizeof(coap_unknown_option)));
    if (node == nullptr) return -1;
    *node = {};
    node->number = number;
    node->len = length;
    if (length > 0) {
        node->value = static_cast<uint8_t *>(coap_mem_alloc(pool, length));
        if (node->value == nullptr) {
            coap_mem_free(pool, node);
            return -1;
        }
        std::memcpy(node->value, value, length);
    }
    coap_unknown_option **at = &msg->unknown_options;
    while (*at != nullptr && (*at)->number <= number) at = &(*at)->next;
    node->next = *at;
    *at = node;
    ++msg->unknown_count;
    return 0;
}

// Works on a bare list, so it serves both a record's own options and the copies from
// coap_message_get_unknown_options. It cannot reset the owner's head or count; the caller does
// that.
void coap_unknown_options_free(coap_unknown_option *list, TX_BYTE_POOL *pool) {
    while (list != nullptr) {
        coap_unknown_option *next = list->next;
        coap_mem_free(pool, list->value);
        coap_mem_free(pool, list);
        list = next;
    }
}

int coap_message_get_unknown_options(const zvapi_Coap_Packet_t *msg, coap_unknown_option **list_out,
                                     uint16_t number, int all, TX_BYTE_POOL *pool) {
    // On success the caller owns the copied list and frees it with coap_unknown_options_free and
    // the same pool. A nonzero "all" ignores the number. Finding no match returns -1 too, with the
    // output set to null.
    if (msg == nullptr || list_out == nullptr) return -1;
    *list_out = nullptr;
    // Built on a scratch record so that a failure frees the partial list.
    zvapi_Coap_Packet_t copy{};
    for (const coap_unknown_option *u = msg->unknown_options; u != nullptr; u = u->next) {
        if (!all && u->number != number) continue;
        if (coap_message_add_unknown_option(&copy, u->number, u->value, u->len, pool) != 0) {
            coap_unknown_options_free(copy.unknown_options, pool);
            return -1;
        }
    }
    if (copy.unknown_options == nullptr) return -1;
    *list_out = copy.unknown_options;
    return 0;
}

// Finds name=value among parts separated by '&' and returns the value's length. In "a=1&bc=22" the
// name "bc" fails at 0, the search moves on to 4, and the value starts at 7 with length 2. The
// value is not null-terminated. Both a missing name and an empty value return 0, but only the
// empty value sets value_out.
int coap_query_variable(const char *text, size_t length, const char *name, const char **value_out) {
    if (text == nullptr || name == nullptr) return 0;
    const size_t n = std::strlen(name);
    if (n == 0 || n >= length) return 0;
    // Keeping at + n below length makes the byte after the name, where '=' is expected, readable.
    for (size_t at = 0; at + n < length;) {
        if (std::memcmp(text + at, name, n) == 0 && text[at + n] == '=') {
            const size_t start = at + n + 1;
            size_t end = start;
            while (end < length && text[end] != '&') ++end;
            if (value_out != nullptr) *value_out = text + start;
            return int(end - start);
        }
        const void *amp = std::memchr(text + at, '&', length - at);
        if (amp == nullptr) break;
        // The search resumes only after an '&', so "bc" does not match inside "abc=1".
        at = size_t(static_cast<const char *>(amp) - text) + 1;
    }
    return 0;
}

int coap_payload_variable(const zvapi_Coap_Packet_t *msg, const char *name, const char **value_out) {
    if (msg == nullptr || msg->payload == nullptr) return 0;
    return coap_query_variable(reinterpret_cast<const char *>(msg->payload), msg->payload_len, name,
                               value_out);
}

uint16_t coap_next_global_msg_id(void) {
    static std::atomic<uint16_t> id{0};
    // fetch_add returns the old value, so adding 1 makes the first id 1. After 65535 the cast
    // wraps the result to 0.
    return uint16_t(id.fetch_add(1) + 1);
}

int coap_option_present(const zvapi_Coap_Packet_t *msg, uint16_t number) {
    return msg != nullptr && marked(*msg, number) ? 1 : 0;
}

}  // extern "C"
