/*
 * The location demo: up to four clients of the location interface with the
 * callbacks a bit mask chooses, requests that wait for their response, the
 * console group "LocTestEx" of the console command interpreter, and the
 * location control tests.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvapi_location.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOC_DEMO_CLIENTS 4u
#define LOC_DEMO_USER_BUFFER 4096u
#define LOC_GF_BUFFER_MAX 5u

/* Registers "LocTestEx" at the interpreter's root (once, by the demo
 * start-up). */
void loctest_group_register(void);
/* The "LocTestEx" group's descriptor (38 rows). */
const zvcli_command_group *loctest_group(void);

/* Callback mask bits of location_init. */
#define LOC_CB_TRACKING 1u
#define LOC_CB_BATCHING 2u
#define LOC_CB_GEOFENCE 4u
#define LOC_CB_SINGLE_SHOT 8u
#define LOC_CB_GNSS_DATA 16u
#define LOC_CB_META_DATA 32u
#define LOC_CB_NMEA 64u

/* 1 while the place holds a client; its id. */
int32_t location_demo_inited(uint32_t index);
zvapi_Loc_Client_Id location_demo_client_id(uint32_t index);
void location_demo_verbose_set(uint8_t verbose);

/* Requests: each prints what it does and waits for its response; -1 on
 * failure, else 0 or the request id. */
uint32_t *location_add_geofences(uint32_t index, size_t count, const zvapi_Geofence_Option_t *options,
                                 const zvapi_Geofence_Info_t *data);
int32_t location_modify_geofences(uint32_t index, size_t count, const uint32_t *ids,
                                  const zvapi_Geofence_Option_t *options);
int32_t location_remove_geofences(uint32_t index, size_t count, const uint32_t *ids);
int32_t location_pause_geofences(uint32_t index, size_t count, const uint32_t *ids);
int32_t location_resume_geofences(uint32_t index, size_t count, const uint32_t *ids);
int32_t location_start_batching(uint32_t index, uint32_t interval_ms, uint32_t distance_m);
int32_t location_stop_batching(uint32_t index, uint32_t id);
int32_t location_get_batched_locations(uint32_t index, uint32_t id, uint32_t count);
int32_t location_update_batching_options(uint32_t index, uint32_t id, uint32_t interval_ms, uint32_t distance_m);
int32_t location_start_tracking(uint32_t index, uint32_t interval_ms, uint32_t distance_m);
int32_t location_stop_tracking(uint32_t index, uint32_t id);
int32_t location_update_tracking_options(uint32_t index, uint32_t id, uint32_t interval_ms, uint32_t distance_m);
int32_t location_get_single_shot(uint32_t index, uint8_t power_level, uint8_t accuracy, uint32_t timeout_ms,
                                 uint32_t count, uint32_t interval_s);
int32_t location_cancel_single_shot(uint32_t index, uint32_t id);
int32_t location_start_get_gnss_data(uint32_t index);
int32_t location_stop_get_gnss_data(uint32_t index, uint32_t id);
int32_t location_get_backoff_time(uint32_t index);
int32_t location_get_best_avail_pos(uint32_t index);

/* Control tests: 0, or -1 when the control instance cannot be made. */
int32_t loctest_locapi_deleteAidingData_cold(void);
int32_t loctest_locapi_deleteAidingData_warm(void);
int32_t loctest_locapi_delete_cached_location(void);
int32_t location_enable_wpn_wwan(void);
int32_t location_disable_wpn_wwan(void);
int32_t LocTest_location_enable_vorn(void);
int32_t LocTest_location_disable_vorn(void);
/* The request id (0 when the engine is not available). */
uint32_t loctest_locapi_get_gnss_energy_consumed(void);
/* Creates the test client and the test signal once; 1. */
int32_t loctest_wpn_signal_init(void);

/* The keyword/value words of the rows. */
typedef struct loc_args {
    const zvcli_parameter *params;
    uint32_t count;
    uint32_t cursor;
} loc_args;
void loc_args_init(loc_args *scanner, const zvcli_parameter *params, uint32_t count);
int loc_args_has_more(const loc_args *scanner);
int32_t loc_args_next_int(loc_args *scanner);
const char *loc_args_value_of(const loc_args *scanner, const char *keyword);
double loc_parse_double(const char *text);
uint64_t loc_parse_u64(const char *text);

/* The geofence buffers "addtogfbuf" and "addtogfmodifybuf" fill. */
typedef struct loc_gf_buffers {
    uint32_t count;
    uint8_t add;
    uint8_t modify;
    uint32_t ids[LOC_GF_BUFFER_MAX];
    zvapi_Geofence_Info_t data[LOC_GF_BUFFER_MAX];
    zvapi_Geofence_Option_t options[LOC_GF_BUFFER_MAX];
} loc_gf_buffers;
const loc_gf_buffers *loctest_gf_buffers(void);
uint32_t loctest_active_client(void);

#ifdef __cplusplus
}

/* Clients: 0, or -1 after printing why. (C++ names: the LwM2M client's
 * location handler has C functions of the same names.) */
namespace loc_demo {
int32_t location_init(uint32_t index, uint32_t mask);
int32_t location_deinit(uint32_t index);
}  // namespace loc_demo
#endif
