// The stubs' sorted id lists, decimal parser and record files.
#include "std_obj_id_list.h"

#include <stdlib.h>
#include <string.h>

#include "efs.h"

namespace {

constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kReadChunkRecords = 512;

// The low byte comes first: {0x34, 0x12} gives 0x1234.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

extern "C" {

// Keeps the list ascending by id and returns the head, which changes when the node goes in front,
// so the caller must store the result. A node with an id already present goes after its equals:
// adding 2 to 1, 2, 3 puts it between the old 2 and 3.
std_obj_id_node *std_obj_utils_list_add(std_obj_id_node *head, std_obj_id_node *node) {
    if (node == nullptr) return head;
    if (head == nullptr || node->id < head->id) {
        node->next = head;
        return node;
    }
    std_obj_id_node *at = head;
    while (at->next != nullptr && at->next->id <= node->id) at = at->next;
    node->next = at->next;
    at->next = node;
    return head;
}

std_obj_id_node *std_obj_utils_list_find(std_obj_id_node *head, uint16_t id) {
    // The walk stops at the first id not below the wanted one, which is right only while the list
    // stays sorted.
    std_obj_id_node *n = head;
    while (n != nullptr && n->id < id) n = n->next;
    return n != nullptr && n->id == id ? n : nullptr;
}

std_obj_id_node *std_obj_utils_list_remove(std_obj_id_node *head, uint16_t id, std_obj_id_node **out) {
    if (out != nullptr) *out = nullptr;
    // link points at the pointer that leads to the current node, so removing the first node
    // changes head itself and needs no case of its own. Only the first node with the id is
    // unlinked; it is handed over through out, and freeing it is the caller's job.
    for (std_obj_id_node **link = &head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id != id) continue;
        std_obj_id_node *found = *link;
        *link = found->next;
        found->next = nullptr;
        if (out != nullptr) *out = found;
        break;
    }
    return head;
}

int std_obj_utils_text_to_int(const char *text, uint32_t length, int64_t *value) {
    if (text == nullptr || length == 0 || value == nullptr) return 0;
    uint32_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) i = 1;
    constexpr uint64_t kMaxBeforeStep = UINT64_MAX / 10;
    uint64_t magnitude = 0;
    for (; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return 0;
        // Both tests come before the arithmetic they protect, so magnitude cannot wrap: the first
        // guards the multiplication by ten, the second the addition of the digit.
        if (magnitude > kMaxBeforeStep) return 0;
        const uint64_t step = magnitude * 10;
        const uint64_t digit = uint64_t(c - '0');
        if (step > UINT64_MAX - digit) return 0;
        magnitude = step + digit;
    }
    // The limit is the same for both signs, so 9223372036854775807 is the largest magnitude taken
    // and the lowest int64_t value is refused too.
    if (magnitude >= (uint64_t(1) << 63)) return 0;
    *value = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return 1;
}

int stub_persist_parse(const uint8_t *bytes, size_t length, std_obj_id_node **head) {
    if (head == nullptr || (bytes == nullptr && length != 0)) return -1;
    int taken = 0;
    // Files are mostly written in ascending order: a node that goes after
    // the last one added is linked from there, the order the same.
    std_obj_id_node *last = nullptr;
    // Bytes after the last whole record are ignored here; the loader carries them over to its next
    // call.
    for (size_t at = 0; at + STUB_PERSIST_RECORD_SIZE <= length; at += STUB_PERSIST_RECORD_SIZE) {
        const uint8_t *rec = bytes + at;
        // A record with a zero valid byte stays in the file but yields no node.
        if (rec[4] == 0) continue;
        auto *node = static_cast<std_obj_id_node *>(calloc(1, sizeof(std_obj_id_node)));
        // Nodes added before the failure stay in the caller's list, which the caller still has to
        // free.
        if (node == nullptr) return -1;
        node->id = le16(rec + 2);
        if (last != nullptr && last->id <= node->id) std_obj_utils_list_add(last, node);
        else *head = std_obj_utils_list_add(*head, node);
        last = node;
        ++taken;
    }
    return taken;
}

void stub_persist_list_free(std_obj_id_node **head) {
    if (head == nullptr) return;
    while (*head != nullptr) {
        std_obj_id_node *next = (*head)->next;
        free(*head);
        *head = next;
    }
}

int stub_persist_load(const char *path, std_obj_id_node **head) {
    if (head == nullptr) return -2;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return -1;
    // The size is a multiple of the record size, and less than one record is ever held over, so
    // the next read has room.
    uint8_t chunk[kReadChunkRecords * STUB_PERSIST_RECORD_SIZE];
    size_t held = 0;  // bytes of a record cut by the chunk's end, kept at the front
    int result = 0;
    for (;;) {
        const int32_t n = efs_read(fd, chunk + held, uint32_t(sizeof chunk - held));
        if (n <= 0) {
            if (n < 0) result = -2;
            break;
        }
        held += size_t(n);
        // If a read ends two bytes into a record, those two are left out of whole, moved to the
        // front and completed by the next read.
        const size_t whole = held - held % STUB_PERSIST_RECORD_SIZE;
        if (stub_persist_parse(chunk, whole, head) < 0) {
            result = -2;
            break;
        }
        memmove(chunk, chunk + whole, held - whole);
        held -= whole;
    }
    efs_close(fd);
    return result;
}

int stub_persist_store(const char *path, uint16_t object, uint16_t instance, uint8_t valid) {
    const int fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT, kFileMode);
    if (fd < 0) return -1;
    // The first record of the instance, else the end of the whole records;
    // a cut record at the end (a write that failed half-way) goes.
    int32_t whole = 0, at = -1;
    for (;;) {
        uint8_t rec[STUB_PERSIST_RECORD_SIZE];
        const int32_t n = efs_read(fd, rec, sizeof rec);
        if (n != int32_t(sizeof rec)) {
            if (n > 0 && efs_ftruncate64(fd, whole) != 0) {
                efs_close(fd);
                return -2;
            }
            break;
        }
        // Only the instance id is compared, and the first match wins, so storing an instance again
        // overwrites its record in place instead of adding another.
        if (at < 0 && le16(rec + 2) == instance) at = whole;
        whole += int32_t(sizeof rec);
    }
    if (at < 0) at = whole;
    const uint8_t rec[STUB_PERSIST_RECORD_SIZE] = {uint8_t(object), uint8_t(object >> 8), uint8_t(instance),
                                                   uint8_t(instance >> 8), valid, 0};
    const bool written = efs_lseek(fd, at, EFS_SEEK_SET) == at && efs_write(fd, rec, sizeof rec) == int32_t(sizeof rec);
    efs_close(fd);
    return written ? 0 : -2;
}

}  // extern "C"
