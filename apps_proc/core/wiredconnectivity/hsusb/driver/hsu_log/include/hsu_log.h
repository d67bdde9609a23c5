/*
 * USB stack logging: the stack's named ULog logs, chosen by a log kind, and
 * its single-entry event records, per-event counters and state bytes.
 *
 * Every write runs with interrupts disabled, never blocks and never
 * allocates, so any thread or interrupt handler of the stack may log. Bad
 * arguments (a kind above 25, a null format or string argument, a name index
 * above 115, an event id outside 1..64) are fatal errors: nothing is
 * reported to callers.
 *
 * Lines of the stack begin with the writing function's name: HSU_ULOG below
 * puts "%s, " and __func__ in front of the caller's format.
 *
 * The data log of the modem port, the watchdog timers, the start-up of the
 * default logs and the dump are in hsu_log_svc.h.
 */
#pragma once

#include <stdint.h>

#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- log kinds ---------------------------------------------------------- */
#define HSU_LOG_KINDS 26u
enum {
    HSU_LOG_ZVMI_IF_0 = 0,    /* .. 15: one per network instance, made on first use */
    HSU_LOG_BAM = 16,
    HSU_LOG_BUS = 17,         /* the OS bus layer */
    HSU_LOG_DATA = 18,
    HSU_LOG_UDC_CTRL = 19,
    HSU_LOG_UDC = 20,
    HSU_LOG_SER4 = 21,
    HSU_LOG_REG = 22,
    HSU_LOG_AUDIO = 23,
    HSU_LOG_DBG_E = 24,
    HSU_LOG_ENG = 25,         /* the core OS layer and the stack start */
};

/* Creates the kind's log (once; a created log is kept) and writes
 * "ulog_type %s, total_ulog %u, init_success" into it. A log that cannot be
 * created is fatal. */
void hsu_log_create(uint32_t kind);
/* The kind's log; null until created. */
ulog_handle hsu_log_handle(uint32_t kind);
const char *hsu_log_kind_name(uint32_t kind);
uint32_t hsu_log_kind_size(uint32_t kind);
/* Bytes of all logs created so far. */
uint32_t hsu_log_total_bytes(void);

/* ---- names printed by the name-taking writers ---------------------------- */
#define HSU_LOG_NAMES 116u
enum {
    HSU_LOG_NAME_EMPTY = 0,
    HSU_LOG_NAME_NOTIFY = 1,        /* + hsu_os_notify event 0..9 */
    HSU_LOG_NAME_BAM_EVT = 11,      /* + BAM state-machine event 0..9 */
    HSU_LOG_NAME_BAM_STATE = 21,    /* + BAM state 0..9 */
    HSU_LOG_NAME_SPEED = 31,        /* + speed code 0..4 */
    HSU_LOG_NAME_IFACE = 36,        /* + interface code 0..24 */
    HSU_LOG_NAME_CLKMGR = 61,       /* + 0..3 */
    HSU_LOG_NAME_CORE = 65,         /* + 0..1 */
    HSU_LOG_NAME_PWR_EVNT = 67,     /* + 0..5 */
    HSU_LOG_NAME_CHP9_REQ = 73,     /* + bRequest 0..12; 86 out of range */
    HSU_LOG_NAME_GET_DESC = 87,     /* + descriptor kind 0..17 */
    HSU_LOG_NAME_CDC_XFER = 105,    /* + 0..5 */
    HSU_LOG_NAME_UDC_CTRL_EVT = 111,/* + 0..4 */
};
/* The name of an index (fatal above 115). */
const char *hsu_log_name(uint32_t index);

/* ---- writers: one ULog record each ---------------------------------------- */
void hsu_log_0(uint32_t kind, const char *fmt);
void hsu_log_1(uint32_t kind, const char *fmt, uint32_t a1);
void hsu_log_2(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2);
void hsu_log_3(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3);
void hsu_log_4(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);
void hsu_log_5(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
               uint32_t a5);
void hsu_log_6(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
               uint32_t a5, uint32_t a6);
/* The first argument is a string of the image's constant data (a function
 * name); the count includes it. */
void hsu_log_str_1(uint32_t kind, const char *fmt, const char *s);
void hsu_log_str_2(uint32_t kind, const char *fmt, const char *s, uint32_t a2);
void hsu_log_str_3(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3);
void hsu_log_str_4(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4);
void hsu_log_str_5(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4, uint32_t a5);
void hsu_log_str_6(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4, uint32_t a5, uint32_t a6);
void hsu_log_str_7(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7);
/* Names by (base, offset) pairs of the name table. */
void hsu_log_name_1(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset);
void hsu_log_name_value(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset, uint32_t v);
void hsu_log_name_name(uint32_t kind, const char *fmt, uint32_t base1, uint32_t offset1,
                       uint32_t base2, uint32_t offset2);
void hsu_log_name_2values(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset,
                          uint32_t v1, uint32_t v2);
void hsu_log_name_name_value(uint32_t kind, const char *fmt, uint32_t base1, uint32_t offset1,
                             uint32_t base2, uint32_t offset2, uint32_t v);
void hsu_log_name_3values(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset,
                          uint32_t v1, uint32_t v2, uint32_t v3);

/* ---- single-entry event records (each new event replaces the record) ---- */
typedef struct hsu_log_event_rec {
    uint64_t time;      /* 19.2 MHz counter */
    uint8_t code;
    uint32_t value;
} hsu_log_event_rec;

#define HSU_LOG_CODED_EVENTS 3u
typedef struct hsu_log_coded_rec {
    uint64_t time;
    uint16_t code;
    uint32_t value;     /* 8 or 32 bits, as the kind's writer uses it */
} hsu_log_coded_rec;

typedef struct hsu_log_timed_rec {
    uint64_t time;
    uint16_t code;
    uint32_t value;
    uint32_t tick;      /* millisecond time stamp */
} hsu_log_timed_rec;

typedef struct hsu_log_reg_rec {
    uint64_t time;
    uint32_t address;
    uint32_t value;
    uint32_t tick;
    uint16_t op;
} hsu_log_reg_rec;

typedef struct hsu_log_interval_rec {
    uint64_t time;
    uint32_t value;
    uint32_t since_ms;  /* since the previous interval event */
} hsu_log_interval_rec;

void hsu_log_event(uint8_t code, uint32_t value);
/* which 0..2 (fatal above). */
void hsu_log_coded_event(uint32_t which, uint16_t code, uint32_t value);
void hsu_log_timed_event(uint16_t code, uint32_t value);
/* Kept only while enabled (hsu_log_reg_enable; off at first). */
void hsu_log_reg_access(uint32_t address, uint32_t value, uint16_t op);
void hsu_log_reg_enable(int enable);
void hsu_log_interval_event(uint32_t value);
/* Copies of the records, for the dump and tests. */
hsu_log_event_rec hsu_log_last_event(void);
hsu_log_coded_rec hsu_log_last_coded(uint32_t which);
hsu_log_timed_rec hsu_log_last_timed(void);
hsu_log_reg_rec hsu_log_last_reg(void);
hsu_log_interval_rec hsu_log_last_interval(void);

/* ---- per-event counters (ids 1..64, core 0 only) ------------------------- */
#define HSU_LOG_EVENT_IDS 64u
#define HSU_LOG_EVENT_STAMPS 8u
typedef struct hsu_log_counter {
    uint32_t scratch;       /* cleared at every count */
    uint32_t count;
    uint32_t id;
    uint32_t next_slot;     /* 0..7 */
    uint32_t last_time;     /* low 32 bits of the counter */
    uint64_t stamps[HSU_LOG_EVENT_STAMPS];
} hsu_log_counter;

/* Id outside 1..64 is fatal; other cores are ignored. */
void hsu_log_count_event(uint32_t id, uint8_t core);
/* 0 for other cores. */
uint32_t hsu_log_event_count(uint32_t id, uint8_t core);
/* A copy of the record of an id (fatal outside 1..64). */
hsu_log_counter hsu_log_event_counter(uint32_t id);

/* ---- state bytes ------------------------------------------------------------ */
#define HSU_LOG_STATE_BYTES 5u
/* index 0..4 (fatal above); reset gives 0xFF for byte 0, 0 for the others. */
void hsu_log_state_set(uint32_t index, uint8_t value);
void hsu_log_state_reset(uint32_t index);
/* Copies the five bytes (a null buffer is fatal). */
void hsu_log_state_snapshot(uint8_t out[HSU_LOG_STATE_BYTES]);

/* 64-bit reading of the system timer ("SystemTimer", attached on first use;
 * a failed attach is fatal). */
uint64_t hsu_log_now(void);

#ifdef __cplusplus
}

#include <cstddef>
#include <type_traits>

namespace hsu_log_detail {
template <class T>
inline uint32_t word(T v) {
    if constexpr (std::is_pointer_v<T>)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v));
    else
        return static_cast<uint32_t>(v);
}
template <class... A>
inline void with_func(uint32_t kind, const char *fmt, const char *func, A... a) {
    constexpr std::size_t n = sizeof...(A) + 1;
    static_assert(n <= 7, "at most seven arguments");
    if constexpr (n == 1) hsu_log_str_1(kind, fmt, func);
    else if constexpr (n == 2) hsu_log_str_2(kind, fmt, func, word(a)...);
    else if constexpr (n == 3) hsu_log_str_3(kind, fmt, func, word(a)...);
    else if constexpr (n == 4) hsu_log_str_4(kind, fmt, func, word(a)...);
    else if constexpr (n == 5) hsu_log_str_5(kind, fmt, func, word(a)...);
    else if constexpr (n == 6) hsu_log_str_6(kind, fmt, func, word(a)...);
    else hsu_log_str_7(kind, fmt, func, word(a)...);
}
}  // namespace hsu_log_detail

/* HSU_ULOG(kind, "DJOS_MEM, failed, rc %u", rc) writes
 * "<function>, DJOS_MEM, failed, rc <rc>". */
#define HSU_ULOG(kind, fmt, ...) \
    hsu_log_detail::with_func((kind), "%s, " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
#endif
