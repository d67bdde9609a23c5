/*
 * F3 messages: the one logging path of the system.
 *
 * A call site names a constant descriptor (line, subsystem id, level bit and
 * either a format and a file name, or one "file:format" text, or a hash of
 * that text) and up to nine 32-bit arguments. When the host's run-time mask
 * for the subsystem id has the descriptor's level bit, the message goes into
 * the diagnostic output ring in terse form; the text is looked up only when
 * the ring is drained, and hashed descriptors carry no text at all (the host
 * decoder finds it in the image file).
 *
 * Send calls never block, may be called from any thread and report nothing.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- level bits ------------------------------------------------------- */
#define MSG_LVL_LOW 0x01u
#define MSG_LVL_MED 0x02u
#define MSG_LVL_HIGH 0x04u
#define MSG_LVL_ERROR 0x08u
#define MSG_LVL_FATAL 0x10u
#define MSG_LVL_ALL 0x1Fu

/* ---- subsystem ids of this system's messages ------------------------- */
#define MSG_SSID_DFLT 0u        /* components without an id of their own */
#define MSG_SSID_TRACE 7u       /* the F3 RAM trace */
#define MSG_SSID_DIAG 18u       /* the diagnostic service */
#define MSG_SSID_PSM 63u        /* the power-saving-mode daemon and its clients */
#define MSG_SSID_DS 65u         /* the data services */
#define MSG_SSID_STARTUP 100u   /* the start-up framework and its event states */

/* ---- descriptors (constant data; the ring keeps references to them) ---- */
/* Common head of every descriptor form: the level mask is always the word
 * at offset 4, which the RAM trace relies on. */
typedef struct msg_desc_type {
    uint16_t line;
    uint16_t ss_id;
    uint32_t ss_mask;
} msg_desc_type;

typedef struct msg_const_type {
    msg_desc_type desc;
    const char *fmt;
    const char *fname;  /* base name */
} msg_const_type;

/* The text word: when its low two bits are not both zero it is a hash of
 * "file:format" (only the host knows the text); otherwise it points at one
 * 4-byte aligned "file:format" string. */
typedef union msg_text_word {
    const char *text;
    uint32_t hash;
} msg_text_word;

typedef struct msg_compact_const {
    msg_desc_type desc;
    msg_text_word text;
} msg_compact_const;

typedef struct msg_err_const {
    msg_compact_const msg;
    const char *fname;
} msg_err_const;

/* ---- full descriptor: packet 126 (121 on the wire) -------------------- */
void msg_send(const msg_const_type *desc);
void msg_send_1(const msg_const_type *desc, uint32_t a1);
void msg_send_2(const msg_const_type *desc, uint32_t a1, uint32_t a2);
void msg_send_3(const msg_const_type *desc, uint32_t a1, uint32_t a2, uint32_t a3);
/* count 32-bit arguments follow. */
void msg_send_var(const msg_const_type *desc, uint32_t count, ...);

/* version 1 with an id: the packet is prefixed with {152, 1, 1, id}; a null
 * id sends nothing. Any other version sends a plain message. */
void msg_send_ext(const msg_const_type *desc, uint32_t version, const uint32_t *id);
void msg_send_ext_1(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                    uint32_t a1);
void msg_send_ext_2(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                    uint32_t a1, uint32_t a2);
void msg_send_ext_3(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                    uint32_t a1, uint32_t a2, uint32_t a3);
void msg_send_var_ext(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                      uint32_t count, ...);

/* The caller's time stamp instead of the current one; no arguments. */
void msg_send_ts(const msg_const_type *desc, uint64_t timestamp);
void msg_send_ts_ext(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                     uint64_t timestamp);

/* Formatted on this side with the C formatting rules: packet 121. */
void msg_sprintf(const msg_const_type *desc, ...);
void msg_sprintf_ext(uint32_t version, const uint32_t *id, uint32_t count,
                     const msg_const_type *desc, ...);

/* Count 0..9 (larger counts are cut to 9); -1 for a null descriptor. Only
 * the first count arguments are read: msg_sprintf_n prints the conversions
 * past them as 0, an empty character or "(null)". */
int32_t msg_send_n(const msg_const_type *desc, uint32_t count, ...);
int32_t msg_sprintf_n(const msg_const_type *desc, uint32_t count, ...);

/* ---- compact and hashed descriptors: packet 146 ----------------------- */
void msg_send_compact(const msg_compact_const *desc);
void msg_send_compact_1(const msg_compact_const *desc, uint32_t a1);
void msg_send_compact_2(const msg_compact_const *desc, uint32_t a1, uint32_t a2);
void msg_send_compact_3(const msg_compact_const *desc, uint32_t a1, uint32_t a2, uint32_t a3);
void msg_send_compact_var(const msg_compact_const *desc, uint32_t count, ...);

void msg_send_hashed(const msg_compact_const *desc);
void msg_send_hashed_1(const msg_compact_const *desc, uint32_t a1);
void msg_send_hashed_2(const msg_compact_const *desc, uint32_t a1, uint32_t a2);
void msg_send_hashed_3(const msg_compact_const *desc, uint32_t a1, uint32_t a2, uint32_t a3);
void msg_send_hashed_var(const msg_compact_const *desc, uint32_t count, ...);

/* ---- error variants: also counted in the error-record table ----------- */
void err_msg_send(const msg_const_type *desc);
void err_msg_send_1(const msg_const_type *desc, uint32_t a1);
void err_msg_send_2(const msg_const_type *desc, uint32_t a1, uint32_t a2);
void err_msg_send_3(const msg_const_type *desc, uint32_t a1, uint32_t a2, uint32_t a3);
void err_msg_hashed(const msg_err_const *desc);
void err_msg_hashed_1(const msg_err_const *desc, uint32_t a1);
void err_msg_hashed_2(const msg_err_const *desc, uint32_t a1, uint32_t a2);
void err_msg_hashed_3(const msg_err_const *desc, uint32_t a1, uint32_t a2, uint32_t a3);
void err_msg_log(const msg_err_const *desc);
void err_msg_log_1(const msg_err_const *desc, uint32_t a1);
void err_msg_log_2(const msg_err_const *desc, uint32_t a1, uint32_t a2);
void err_msg_log_3(const msg_err_const *desc, uint32_t a1, uint32_t a2, uint32_t a3);

/* ---- masks ------------------------------------------------------------ */
#define MSG_SSID_RANGE_COUNT 25u
#define MSG_STREAM_ID 1u         /* this processor's only stream */
#define MSG_BUILD_MASK 0x1Fu     /* level bits this image compiles in for its ids */

typedef struct msg_ssid_range {
    uint16_t first;
    uint16_t last;   /* inclusive */
} msg_ssid_range;

/* The static subsystem-id ranges, in table order. */
extern const msg_ssid_range msg_ssid_ranges[MSG_SSID_RANGE_COUNT];

/* 1 when the id lies in a static range and its run-time mask has one of
 * the descriptor's level bits. */
int msg_mask_check(const msg_desc_type *desc);

/* Start-up: zeroes counters and masks, registers the drain-time expanders
 * with the ring and marks the service ready. */
void msg_init(void);

/* Writes mask into every run-time mask of this stream (all_streams non-zero:
 * of every stream; otherwise stream must be 1). */
void msg_set_all_rt_masks(uint32_t mask, uint8_t all_streams, uint8_t stream);
/* 1 when the id was found and set; 0 for an unknown id or a stream or
 * preset other than 1. */
int msg_set_rt_mask(uint16_t ss_id, uint32_t mask, uint8_t stream, uint8_t preset);

#define MSG_MASKS_BUILD 0
#define MSG_MASKS_RT 1
/* Copies the masks of [first, last] (0 for ids outside the ranges) into dst
 * (at most dst_words); 1 when every id was found, else 0. Build masks come
 * from the build-mask table (the static ranges and what peripherals
 * reported), run-time masks from the static ranges. */
int msg_get_masks(int which, uint16_t first, uint16_t last, uint32_t *dst,
                  uint32_t dst_words, uint8_t stream);

/* Control messages of a peripheral about its subsystem-id ranges. */
#define MSG_CTRL_RANGES 24u             /* ranges only */
#define MSG_CTRL_RANGES_WITH_MASKS 25u  /* each range followed by its build masks */
/* A range report (the record's data after its id and length): 32-bit
 * version 1, 32-bit range count, then per range {16-bit first, 16-bit last}
 * and, for 25, last - first + 1 32-bit build masks. Each range widens the
 * build-mask row with the same first id (25 ORs its masks in) or becomes a
 * new row. 0 when applied; -1, with nothing changed, for a report that does
 * not hold what it says or that the table has no room for. */
int msg_range_report(uint32_t id, const uint8_t *data, uint32_t length);
void msg_update_enable_flags(void);
/* Bit 0: some run-time mask of this stream is set; bit 1: an all-streams
 * set enabled messages. */
uint32_t msg_enable_flags(void);
/* Makes the masks of the stream the current ones (run-time masks and
 * forwarding presets): 1, or 0 for a stream other than this processor's
 * only one. The caller announces the change. */
int msg_switch_stream(uint8_t stream);

/* The ranges of the build-mask table (the static ones, widened and extended
 * by the peripherals' reports), in table order: 1 with the row's first and
 * last id, 0 past the last row. */
uint32_t msg_build_range_count(void);
int msg_build_range_get(uint32_t row, uint16_t *first, uint16_t *last);

/* Legacy mode (set by the legacy message request 31, cleared by every
 * successful mask command): full-descriptor messages leave as 87-byte
 * legacy packets instead of 121. */
void msg_set_legacy_mode(int on);
int msg_legacy_mode(void);

/* ---- masks forwarded to the peripherals -------------------------------- */
/* Row status. */
#define MSG_FWD_UNSET 0u
#define MSG_FWD_ALL_OFF 1u
#define MSG_FWD_ALL_ON 2u
#define MSG_FWD_LIST 3u

typedef struct msg_fwd_row {
    uint16_t first;
    uint16_t highest;   /* highest id of the list */
    uint16_t limit;     /* last id the row holds */
    uint8_t status;     /* MSG_FWD_* */
    uint32_t mask;      /* the asked id's mask */
} msg_fwd_row;
/* The row that holds the id: 1, or 0 when none does. */
int msg_get_fwd_row(uint16_t id, msg_fwd_row *out);

/* Appends one control message to a peripheral's control channel: > 0 when
 * taken, <= 0 when refused. */
typedef int (*msg_ctrl_append_fn)(const uint8_t *message, uint32_t length, void *ctx);
/* Builds the mask packets for a peripheral, one per row that changed since
 * its last packet (every row when all_rows; rows never set are skipped):
 * {32-bit 11, 32-bit length, stream, status, mode, 16-bit first, 16-bit
 * last, 32-bit count, count masks}, or command 16 with the preset id after
 * the stream when with_preset (both sides support presets). Status 1 sends
 * no mask, status 2 one, status 3 the row's list up to its highest id; the
 * mode is the legacy flag; the length counts the bytes after it. A refused
 * packet stops the building (its row stays changed). The packets taken. */
int msg_build_fwd_mask_packets(int all_rows, int with_preset, msg_ctrl_append_fn append,
                               void *ctx);

/* ---- counters --------------------------------------------------------- */
typedef struct msg_stats_type {
    uint32_t drop_126_since;   /* dropped since the last 126/121 packet */
    uint32_t drop_126_total;
    uint32_t drop_146_since;
    uint32_t drop_146_total;
    uint32_t total_126;        /* expanded, counting each packet's drops */
    uint32_t total_146;
} msg_stats_type;
void msg_get_stats(msg_stats_type *out);

/* ---- references to descriptors in packets ----------------------------- */
/* Ring packets and the RAM trace hold 32-bit references, not host
 * pointers: MSG_TOKEN_BASE plus the descriptor's distance from the image's
 * start (its symbol "__executable_start"), by which host tools find it in
 * the image file. Only data inside the image gets a token; 0 otherwise. */
#define MSG_TOKEN_BASE 0x818C5000u
uint32_t msg_desc_token(const void *desc);
const void *msg_desc_from_token(uint32_t token);

/* The F3 RAM trace's save call, offered every message of the families that
 * feed it once the service is initialised (kind 0 full, 1 hashed compact,
 * 2 text compact). desc is valid only during the call. */
typedef void (*msg_trace_save_fn)(const void *desc, const uint32_t *args, uint32_t count,
                                  const void *packet, uint32_t kind);
void msg_set_trace_save(msg_trace_save_fn fn);

/* The time stamp messages carry: time of day in the time-stamp format
 * (bits 63..16 in 1.25 ms units), its low 10 bits cleared. */
uint64_t msg_timestamp(void);

/* Hash of a "file:format" text as hashed descriptors carry it (FNV-1a,
 * with bit 0 forced on when the low two bits come out zero). */
uint32_t msg_text_hash(const char *text, size_t len);

#ifdef __cplusplus
}
#endif

/* ---- call-site macros (C++) ------------------------------------------- */
#ifdef __cplusplus
#include <type_traits>

namespace msg_detail {
constexpr uint32_t text_hash(const char *s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<uint8_t>(s[i]);
        h *= 16777619u;
    }
    return (h & 3u) ? h : (h | 1u);
}
template <class T>
inline uint32_t arg(T v) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v));
    else
        return static_cast<uint32_t>(v);
}
template <class... A>
inline void send(const msg_const_type *d, A... a) {
    constexpr size_t n = sizeof...(A);
    if constexpr (n == 0) msg_send(d);
    else if constexpr (n == 1) msg_send_1(d, arg(a)...);
    else if constexpr (n == 2) msg_send_2(d, arg(a)...);
    else if constexpr (n == 3) msg_send_3(d, arg(a)...);
    else msg_send_var(d, static_cast<uint32_t>(n), arg(a)...);
}
template <class... A>
inline void send_ext(const msg_const_type *d, uint32_t version, const uint32_t *id, A... a) {
    constexpr size_t n = sizeof...(A);
    if constexpr (n == 0) msg_send_ext(d, version, id);
    else if constexpr (n == 1) msg_send_ext_1(d, version, id, arg(a)...);
    else if constexpr (n == 2) msg_send_ext_2(d, version, id, arg(a)...);
    else if constexpr (n == 3) msg_send_ext_3(d, version, id, arg(a)...);
    else msg_send_var_ext(d, version, id, static_cast<uint32_t>(n), arg(a)...);
}
template <class... A>
inline void send_compact(const msg_compact_const *d, A... a) {
    constexpr size_t n = sizeof...(A);
    if constexpr (n == 0) msg_send_compact(d);
    else if constexpr (n == 1) msg_send_compact_1(d, arg(a)...);
    else if constexpr (n == 2) msg_send_compact_2(d, arg(a)...);
    else if constexpr (n == 3) msg_send_compact_3(d, arg(a)...);
    else msg_send_compact_var(d, static_cast<uint32_t>(n), arg(a)...);
}
template <class... A>
inline void send_hashed(const msg_compact_const *d, A... a) {
    constexpr size_t n = sizeof...(A);
    if constexpr (n == 0) msg_send_hashed(d);
    else if constexpr (n == 1) msg_send_hashed_1(d, arg(a)...);
    else if constexpr (n == 2) msg_send_hashed_2(d, arg(a)...);
    else if constexpr (n == 3) msg_send_hashed_3(d, arg(a)...);
    else msg_send_hashed_var(d, static_cast<uint32_t>(n), arg(a)...);
}
template <class... A>
inline void send_err(const msg_const_type *d, A... a) {
    constexpr size_t n = sizeof...(A);
    static_assert(n <= 3, "error messages take at most three arguments");
    if constexpr (n == 0) err_msg_send(d);
    else if constexpr (n == 1) err_msg_send_1(d, arg(a)...);
    else if constexpr (n == 2) err_msg_send_2(d, arg(a)...);
    else err_msg_send_3(d, arg(a)...);
}
}  // namespace msg_detail

/* MSG(ssid, level, "format", args...): terse message, text resolved when
 * the ring drains. */
#define MSG(ssid, lvl, fmt, ...)                                                        \
    do {                                                                                \
        static const msg_const_type msg_desc_ = {                                       \
            {(uint16_t)__LINE__, (uint16_t)(ssid), (uint32_t)(lvl)}, fmt, __FILE_NAME__};  \
        msg_detail::send(&msg_desc_ __VA_OPT__(, ) __VA_ARGS__);                          \
    } while (0)

/* With an id (version 1: the packet is prefixed with {152, 1, 1, *id}). */
#define MSG_EXT(ssid, lvl, version, id, fmt, ...)                                       \
    do {                                                                                \
        static const msg_const_type msg_desc_ = {                                       \
            {(uint16_t)__LINE__, (uint16_t)(ssid), (uint32_t)(lvl)}, fmt, __FILE_NAME__};  \
        msg_detail::send_ext(&msg_desc_, (version), (id) __VA_OPT__(, ) __VA_ARGS__);     \
    } while (0)

/* Formatted on this side (for "%s" arguments). */
#define MSG_SPRINTF(ssid, lvl, fmt, ...)                                                \
    do {                                                                                \
        static const msg_const_type msg_desc_ = {                                       \
            {(uint16_t)__LINE__, (uint16_t)(ssid), (uint32_t)(lvl)}, fmt, __FILE_NAME__};  \
        msg_sprintf(&msg_desc_ __VA_OPT__(, ) __VA_ARGS__);                               \
    } while (0)

/* One "file:format" text. */
#define MSG_COMPACT(ssid, lvl, fmt, ...)                                                \
    do {                                                                                \
        static const char msg_text_[] __attribute__((aligned(4))) = __FILE_NAME__ ":" fmt; \
        static const msg_compact_const msg_desc_ = {                                    \
            {(uint16_t)__LINE__, (uint16_t)(ssid), (uint32_t)(lvl)}, {msg_text_}};      \
        msg_detail::send_compact(&msg_desc_ __VA_OPT__(, ) __VA_ARGS__);                  \
    } while (0)

/* Only the hash goes to the host. The text stays in the image file: every
 * call site adds a 32-bit self-relative reference to it in the section
 * "zv_msg_hashdb", which the host decoder reads. */
#define MSG_HASHED(ssid, lvl, fmt, ...)                                                 \
    do {                                                                                \
        static const char msg_text_[] = __FILE_NAME__ ":" fmt;                          \
        __asm__ volatile(".pushsection zv_msg_hashdb,\"a\"\n.balign 4\n.long %c0 - .\n.popsection" \
                         : : "i"(msg_text_));                                           \
        static constexpr uint32_t msg_hash_ =                                           \
            msg_detail::text_hash(__FILE_NAME__ ":" fmt, sizeof(__FILE_NAME__ ":" fmt) - 1); \
        static const msg_compact_const msg_desc_ = {                                    \
            {(uint16_t)__LINE__, (uint16_t)(ssid), (uint32_t)(lvl)}, {.hash = msg_hash_}}; \
        msg_detail::send_hashed(&msg_desc_ __VA_OPT__(, ) __VA_ARGS__);                   \
    } while (0)

/* A component logs under its own subsystem id, named once (in its private
 * header) with MSG_SSID_REGISTER(id): MSG_LOG, MSG_LOG_SPRINTF and
 * MSG_LOG_HASHED are MSG, MSG_SPRINTF and MSG_HASHED with that id. */
#define MSG_SSID_REGISTER(ssid) [[maybe_unused]] static constexpr uint16_t msg_component_ssid_ = (ssid)
#define MSG_LOG(lvl, fmt, ...) MSG(msg_component_ssid_, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)
#define MSG_LOG_SPRINTF(lvl, fmt, ...) \
    MSG_SPRINTF(msg_component_ssid_, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)
#define MSG_LOG_HASHED(lvl, fmt, ...) \
    MSG_HASHED(msg_component_ssid_, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

/* Error-level message that is also counted by source position. */
#define ERR_MSG(ssid, fmt, ...)                                                         \
    do {                                                                                \
        static const msg_const_type msg_desc_ = {                                       \
            {(uint16_t)__LINE__, (uint16_t)(ssid), MSG_LVL_ERROR}, fmt, __FILE_NAME__};  \
        msg_detail::send_err(&msg_desc_ __VA_OPT__(, ) __VA_ARGS__);                      \
    } while (0)
#endif
