// at_handler_utility: utilities of the AT handler's command handlers.
#include <stdio.h>
#include <string.h>

#include "at_handler.h"
#include "atfwd_internal.h"
#include "memheap.h"
#include "ssl_tzcrypto_services.h"
#include "zvrt_guard.h"

extern "C" {

// The line number is the caller's __LINE__, so a failed allocation is logged with the place that
// asked for it. Null still comes back, and the caller must check it.
void *at_handler_malloc(uint32_t size, int line) {
    void *p = sys_malloc(size);
    if (p == nullptr) MSG_LOG(MSG_LVL_ERROR, "Line [%d] - malloc fail", line);
    return p;
}

// Null is accepted and only logged, which lets at_handler_fwd_cb release a half-filled event
// without testing its name and parameters first.
void at_handler_free(void *ptr, int line) {
    if (ptr == nullptr) {
        MSG_LOG(MSG_LVL_LOW, "Line [%d] - try free NULL ptr", line);
        return;
    }
    sys_free(ptr);
}

// Null means either no input or no memory; at_handler_fwd_cb tells them apart by looking at the
// source pointer again. The caller frees the copy.
char *atfwd_strdup(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t n = strlen(text) + 1;
    auto *c = static_cast<char *>(at_handler_malloc(uint32_t(n), __LINE__));
    if (c != nullptr) memcpy(c, text, n);
    return c;
}

char *at_handler_strip_quotes(char *text) {
    // Stopping at 513 bounds the scan yet still shows that a text is longer than the 512 allowed.
    const size_t n = text != nullptr ? strnlen(text, 513) : 0;
    if (n < 3 || n > 512 || text[0] != '"' || text[n - 1] != '"') {
        MSG_LOG(MSG_LVL_ERROR, "input_ptr invalid");
        return nullptr;
    }
    // The closing quote is overwritten in the caller's buffer, so the input must be writable. With
    // "ab" in quotes, n is 4, text[3] becomes NUL and the copy holds ab.
    text[n - 1] = '\0';
    return atfwd_strdup(text + 1);
}

int at_handler_str_to_int(const char *text, int32_t *out) {
    if (text == nullptr || text[0] == '\0' || out == nullptr) return 0;
    uint32_t base = 10;
    bool negative = false;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '-') {
        negative = true;
        ++p;
    }
    uint32_t value = 0;
    for (; *p != '\0'; ++p) {
        uint32_t digit;
        // Any other character gets 99, which is above both bases and so fails the check below.
        if (*p >= '0' && *p <= '9') digit = uint32_t(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f') digit = uint32_t(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F') digit = uint32_t(*p - 'A' + 10);
        else digit = 99;
        // The 64-bit sum shows overflow before it is cut to 32 bits. Hex may fill all 32 bits, so
        // 0xFFFFFFFF yields -1, while decimal stops at 2147483647 with either sign.
        const uint64_t next = uint64_t(value) * base + digit;
        if (digit >= base || next > 0xFFFFFFFFull || uint32_t(next) < value ||
            (base == 10 && next > 2147483647ull)) {
            *out = 0;
            return 0;
        }
        value = uint32_t(next);
    }
    *out = negative ? -int32_t(value) : int32_t(value);
    return 1;
}

at_list_node *list_add(at_list_node *head, at_list_node *node) {
    if (node == nullptr) return head;
    for (at_list_node *n = head; n != nullptr; n = n->next) {
        // A node with an id already listed is not linked and stays the caller's to free.
        if (n->id == node->id) {
            MSG_LOG(MSG_LVL_ERROR, "Warn: list_add() - id match, no need add");
            return head;
        }
    }
    node->next = nullptr;
    if (head == nullptr) return node;
    at_list_node *last = head;
    while (last->next != nullptr) last = last->next;
    last->next = node;
    return head;
}

at_list_node *list_find(at_list_node *head, uint16_t id) {
    for (at_list_node *n = head; n != nullptr; n = n->next)
        if (n->id == id) return n;
    return nullptr;
}

void list_free(at_list_node *head) {
    while (head != nullptr) {
        // The link is read first because the node is gone after the free.
        at_list_node *next = head->next;
        // What ptr refers to is not freed here; its owner releases it and clears ptr beforehand.
        if (head->ptr != nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "Warn: list_free() - node->ptr != NULL, memleak");
            head->ptr = nullptr;
        }
        at_handler_free(head, __LINE__);
        head = next;
    }
}

uint16_t at_handler_rand16(void) {
    uint32_t v = 0;
    ssl_tz_get_prng_data(sizeof v, reinterpret_cast<uint8_t *>(&v));
    return uint16_t(v & 0xFFFF);
}

void at_handler_log(const char *file, int line, uint32_t level, const char *format, uint32_t a1, uint32_t a2,
                    uint32_t a3) {
    char buf[128];
    // Text beyond 127 characters is cut. The format may use up to three 32-bit integers.
    snprintf(buf, sizeof buf, format != nullptr ? format : "", a1, a2, a3);
    // The text is formatted into the packet at once: a descriptor of the
    // caller's file and line may live on the stack.
    const msg_const_type d = {{uint16_t(line), uint16_t(MSG_SSID_DS), level}, "%s", file};
    msg_sprintf(&d, buf);
}

int at_handler_mutex_init(zvrt_mutex *m) {
    zvrt_mutex_init(m);
    return 0;
}
int at_handler_mutex_lock(zvrt_mutex *m) {
    zvrt_mutex_lock(m);
    return 0;
}
int at_handler_mutex_unlock(zvrt_mutex *m) {
    zvrt_mutex_unlock(m);
    return 0;
}
int at_handler_signal_init(zvrt_signal *s) {
    zvrt_signal_init_default(s);
    return 0;
}
int at_handler_signal_set(zvrt_signal *s) {
    // This is the bit the daemon's main loop waits for on its own signal.
    zvrt_signal_set(s, atfwd::kSigWork);
    return 0;
}

}  // extern "C"
