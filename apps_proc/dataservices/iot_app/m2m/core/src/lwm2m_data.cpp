// Value records: creation, release and the encoders; the engine's platform
// calls.
#include <cstring>

#include "lwm2m_data.h"
#include "memheap.h"
#include "time_of_day.h"

extern "C" {

// Supplies the engine's memory, string and clock calls and the value records built on them. A
// record is a tagged value: strings and opaque values own a byte buffer, and containers own an
// array of child records. The encoders fill a record and set its type, and lwm2m_data_free
// releases an array by clearing each record, which goes down through the children.
void *lwm2m_malloc(size_t size) { return sys_malloc(size); }
void *lwm2m_calloc(size_t count, size_t size) { return sys_calloc(count, size); }
void lwm2m_free(void *p) {
    if (p != nullptr) sys_free(p);
}

// Null and empty text both give null, as a failed allocation does, so a caller cannot tell these
// cases apart by the result.
char *lwm2m_strdup(const char *text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(lwm2m_malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// A null argument gives -1 on either side, even when both are null, so two nulls do not compare
// equal.
int lwm2m_strncmp(const char *a, const char *b, size_t n) {
    if (a == nullptr || b == nullptr) return -1;
    return std::strncmp(a, b, n);
}

uint32_t lwm2m_gettime(void) { return time_get_secs(); }

int lwm2m_isspace(int c) { return c == ' ' || (c >= 9 && c <= 13); }

lwm2m_data_t *lwm2m_data_new(int count) {
    if (count < 1) return nullptr;
    return static_cast<lwm2m_data_t *>(lwm2m_calloc(size_t(count), sizeof(lwm2m_data_t)));
}

// Releases what the record owns and empties it, but not the record itself. The reset at the end
// makes a second clear harmless.
void lwm2m_data_clear(lwm2m_data_t *d) {
    if (d == nullptr) return;
    switch (d->type) {
    case LWM2M_TYPE_OBJECT:
    case LWM2M_TYPE_OBJECT_INSTANCE:
    case LWM2M_TYPE_MULTIPLE_RESOURCE:
        lwm2m_data_free(int(d->value.children.count), d->value.children.array);
        break;
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
        lwm2m_free(d->value.buffer.data);
        break;
    default:
        break;
    }
    *d = lwm2m_data_t{};
}

void lwm2m_data_free(int count, lwm2m_data_t *array) {
    if (count <= 0 || array == nullptr) return;
    for (int i = 0; i < count; i++) lwm2m_data_clear(&array[i]);
    lwm2m_free(array);
}

// The bytes are copied. The type stays undefined until the copy exists, so that type tells the
// caller of a failed allocation, while empty input counts as success with no buffer. Former
// content is overwritten without being freed.
void lwm2m_data_encode_opaque(const uint8_t *bytes, size_t length, lwm2m_data_t *d) {
    if (d == nullptr) return;
    d->type = LWM2M_TYPE_UNDEFINED;
    d->value.buffer.length = 0;
    d->value.buffer.data = nullptr;
    if (bytes != nullptr && length > 0) {
        auto *copy = static_cast<uint8_t *>(lwm2m_malloc(length));
        if (copy == nullptr) return;
        std::memcpy(copy, bytes, length);
        d->value.buffer.data = copy;
        d->value.buffer.length = uint32_t(length);
    }
    d->type = LWM2M_TYPE_OPAQUE;
}

void lwm2m_data_encode_string(const char *text, lwm2m_data_t *d) {
    if (d == nullptr) return;
    lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(text),
                             text == nullptr ? 0 : std::strlen(text), d);
    // Only a successful copy is renamed to a string, so the undefined type of a failure is kept.
    if (d->type == LWM2M_TYPE_OPAQUE) d->type = LWM2M_TYPE_STRING;
}

void lwm2m_data_encode_counted_string(const char *text, size_t length, lwm2m_data_t *d) {
    if (d == nullptr) return;
    lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(text), length, d);
    if (d->type == LWM2M_TYPE_OPAQUE) d->type = LWM2M_TYPE_STRING;
}

void lwm2m_data_encode_int(int64_t value, lwm2m_data_t *d) {
    if (d == nullptr) return;
    d->type = LWM2M_TYPE_INTEGER;
    d->value.integer = value;
}

void lwm2m_data_encode_float(double value, lwm2m_data_t *d) {
    if (d == nullptr) return;
    d->type = LWM2M_TYPE_FLOAT;
    d->value.real = value;
}

void lwm2m_data_encode_bool(int value, lwm2m_data_t *d) {
    if (d == nullptr) return;
    d->type = LWM2M_TYPE_BOOLEAN;
    d->value.boolean = value != 0 ? 1 : 0;
}

void lwm2m_data_encode_objlink(uint32_t link, lwm2m_data_t *d) {
    if (d == nullptr) return;
    d->type = LWM2M_TYPE_OBJECT_LINK;
    d->value.objlink = link;
}

// Takes the array over without copying it, so clearing this record frees it later. The first child
// decides the type: instances make an object, anything else an instance.
void lwm2m_data_encode_children(lwm2m_data_t *children, size_t count, lwm2m_data_t *d) {
    if (d == nullptr) return;
    if (children == nullptr || count == 0) {
        d->type = LWM2M_TYPE_OBJECT_INSTANCE;
        d->value.children.count = 0;
        d->value.children.array = nullptr;
        return;
    }
    d->type = children[0].type == LWM2M_TYPE_OBJECT_INSTANCE ? LWM2M_TYPE_OBJECT
                                                             : LWM2M_TYPE_OBJECT_INSTANCE;
    d->value.children.count = uint32_t(count);
    d->value.children.array = children;
}

void lwm2m_data_encode_instances(lwm2m_data_t *children, size_t count, lwm2m_data_t *d) {
    if (d == nullptr) return;
    lwm2m_data_encode_children(children, count, d);
    // Replaces the type guessed from the children, also for an empty array.
    d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
}

}  // extern "C"
