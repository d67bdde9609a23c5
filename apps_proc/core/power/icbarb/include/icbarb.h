/*
 * Bus arbiter: drivers that move data across the interconnect say how much
 * bandwidth they need between a master and a slave port. A client names its
 * master-slave pairs once; each request gives, per pair, a bandwidth request
 * record; complete withdraws the request, destroy ends the client.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up function "icbarb": the arbiter and its power resource
 * "/icb/arbiter", whose existence tells drivers the arbiter takes clients. */
void icbarb_init(void);

/* A route the client's requests cross. */
typedef struct icbarb_master_slave {
    uint32_t master;
    uint32_t slave;
} icbarb_master_slave;

/* Request types: bytes over windows (0, 3; 6 with a latency), peak with the
 * average as a percentage of it (1, 4; 7 with a latency), peak and average
 * given (2, 5; 8 with a latency). */
enum {
    ICBARB_REQUEST_TYPE_BYTES = 0,
    ICBARB_REQUEST_TYPE_PERCENT = 1,
    ICBARB_REQUEST_TYPE_IB_AB = 2,
};

/* One pair's request: 32 bytes, eight words. */
typedef struct icbarb_request {
    uint32_t type;
    uint32_t unused;
    uint64_t value;        /* type 2: the peak (instantaneous) bandwidth, bytes/s */
    uint32_t words[4];     /* type 2: words 0, 1 the average bandwidth (64 bits) */
} icbarb_request;

typedef struct icbarb_client *icbarb_client_handle;

/* Results of icbarb_issue_request. */
#define ICBARB_OK 0
#define ICBARB_ERROR 2              /* null client or array, or an invalid request */
#define ICBARB_ERROR_COUNT 5        /* the count is not the client's pair count */

/* A client suppressible by sleep (the drivers' kind); null on failure. */
icbarb_client_handle icbarb_create_client(const char *name, const icbarb_master_slave *pairs,
                                          uint32_t count);
uint32_t icbarb_issue_request(icbarb_client_handle client, const icbarb_request *requests,
                              uint32_t count);
void icbarb_complete_request(icbarb_client_handle client);
void icbarb_destroy_client(icbarb_client_handle client);

/* ---- threshold notifications ---------------------------------------------
 * A notification watches one master or slave node: its total average (the
 * sum of every class), its largest peak, its need, or the peak and the
 * average together. At each update of the node the watched values are
 * compared, old against new, with the thresholds: the high-crossed flag
 * rises when a value falls from at least its high threshold to below it
 * (both directions: also when it rises from below to at least it), the
 * low-crossed flag when a value rises from at most its low threshold to
 * above it (both directions: also when it falls back to at most it). A
 * raised flag stays until cleared; each newly raised flag calls the
 * callback. Creating or updating calls it once with the current values.
 * The callback runs inside the request that changed the node, under the
 * arbiter's lock: it may read, clear or update notifications, but not issue
 * arbiter requests. */
enum {
    ICBARB_NODE_MASTER = 0,
    ICBARB_NODE_SLAVE = 1,
};
enum {
    ICBARB_WATCH_AVERAGE = 0,       /* the total average */
    ICBARB_WATCH_PEAK = 1,          /* the largest peak */
    ICBARB_WATCH_NEED = 2,          /* the need of the node's last update */
    ICBARB_WATCH_PEAK_AND_AVERAGE = 3,
};

typedef struct icbarb_threshold {
    uint64_t high;
    uint64_t low;
} icbarb_threshold;

typedef struct icbarb_notify_selector {
    uint32_t kind;                  /* ICBARB_NODE_* */
    uint32_t id;
    uint32_t watch;                 /* ICBARB_WATCH_* */
    uint32_t both_directions;       /* 0 or 1 */
    icbarb_threshold average;       /* used by the watches that name them */
    icbarb_threshold peak;
    icbarb_threshold need;
} icbarb_notify_selector;

typedef struct icbarb_notify_status {
    uint32_t high_crossed;
    uint32_t low_crossed;
    uint64_t peak;                  /* largest peak */
    uint64_t average;               /* total average */
    uint64_t need;
} icbarb_notify_status;

/* Masks of icbarb_clear_notification. */
#define ICBARB_NOTIFY_HIGH 0x1u
#define ICBARB_NOTIFY_LOW 0x2u

typedef struct icbarb_notification *icbarb_notify_handle;
typedef void (*icbarb_notify_cb)(icbarb_notify_handle notification, const icbarb_notify_status *status,
                                 void *context);

/* Null for a bad selector, an unknown node, no callback, or before the
 * arbiter exists. */
icbarb_notify_handle icbarb_create_notification(const icbarb_notify_selector *selector, icbarb_notify_cb callback,
                                                void *context);
/* New thresholds (and node): 1, or 0 for a bad selector (the old one stays). */
uint32_t icbarb_update_notification(icbarb_notify_handle notification, const icbarb_notify_selector *selector);
void icbarb_destroy_notification(icbarb_notify_handle notification);
/* The flags and values of the last comparison: 1, or 0 for a null one. */
uint32_t icbarb_get_notification_status(icbarb_notify_handle notification, icbarb_notify_status *status);
/* Lowers the flags of the mask (ICBARB_NOTIFY_*): 1, or 0 for a null one. */
uint32_t icbarb_clear_notification(icbarb_notify_handle notification, uint32_t mask);

/* ---- queries ---------------------------------------------------------------- */
enum {
    ICBARB_QUERY_CLOCK_COUNT = 0,   /* the distinct bus clocks of a client's routes */
    ICBARB_QUERY_CLOCKS = 1,        /* their names, into names[count] */
    ICBARB_QUERY_SLAVE_BUS = 2,     /* the bus a slave is on */
};

struct icb_bus_def;

typedef struct icbarb_query {
    uint32_t kind;                  /* ICBARB_QUERY_* */
    icbarb_client_handle client;    /* kinds 0 and 1 */
    uint32_t count;                 /* kind 0: out; kind 1: in, must match */
    const char **names;             /* kind 1: out */
    uint32_t slave;                 /* kind 2: in */
    const struct icb_bus_def *bus;  /* kind 2: out */
} icbarb_query;

/* 0, or ICBARB_ERROR for a bad query, an unknown client or slave, or a
 * count that does not match. */
uint32_t icbarb_query_info(icbarb_query *query);

#ifdef __cplusplus
}
#endif
