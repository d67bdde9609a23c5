/*
 * The LwM2M client's location handler: its client of the location
 * interface, fix requests and tracking sessions, and the last fix that the
 * location object (6) shows.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A fix of the location interface (zvapi_location.h, which its users
 * include: that interface lies above this one). */
struct zvapi_Location_t;

/* The location object's record: resources 0..6. */
typedef struct lwm2m_location_record_t {
    double latitude;
    double longitude;
    double altitude;
    float radius;
    uint8_t velocity[5];
    uint64_t timestamp;                /* ms; read as seconds */
    float speed;
} lwm2m_location_record_t;

/* 1 initialised (also when it already was), 0 failed. */
int location_init(void);
/* 1 while the location client is made. */
int location_initialised(void);
void location_deinit(void);
/* Each returns the request's session id; the fix follows through the
 * single-shot callback. They wait at most 5 s for the interface's answer. */
uint32_t lh_location_best_available(void);
uint32_t lh_location_single_shot(void);
uint32_t lh_location_start_tracking(uint32_t min_interval_ms, uint32_t min_distance_m);
void lh_location_stop_tracking(uint32_t session_id);
void lh_location_update_tracking_options(uint32_t min_interval_ms, uint32_t min_distance_m);

/* The shared fix into the object's record, with bearing and speed
 * accuracy. */
void get_m2m_gps_data(lwm2m_location_record_t *record, float *bearing, float *speed_accuracy);
/* Takes a fix into the shared record, reporting each resource of /6/0
 * that moved. */
void update_common_gps_data(const struct zvapi_Location_t *fix);
/* The 5 velocity bytes (horizontal velocity with uncertainty) of a
 * bearing in degrees and speeds in m/s. */
void lwm2m_location_velocity(float bearing, float speed, float speed_accuracy, uint8_t out[5]);

/* What the client's location thread reads and sets. */
int lwm2m_location_fallback(void);
int lwm2m_location_single_shot_busy(void);
void lwm2m_location_single_shot_busy_set(int busy);
void lwm2m_location_last_lat_lon(float *latitude, float *longitude);
/* 1 while a tracking session runs. */
int lwm2m_location_tracking_active(void);
/* The observers' minimum interval in s, 0x7FFFFFFF while object 6 is not
 * observed: tracking fixes are taken only while it is at most 3 s. */
void lwm2m_location_min_interval_set(uint32_t seconds);

/* The client's location thread "LWM2M_LOCATION": while a server observes
 * object 6 it asks for a fix shortly before each observation period ends.
 * Start: 1 (the thread is made once); stop: it no longer looks until an
 * observation appears again. */
int lwm2m_location_thread_start(void);
void lwm2m_location_thread_stop(void);
/* The smallest observation period of object 6 again (the client's observe
 * change bit); wakes the thread when the first one appears. */
void lwm2m_handle_location_pmin_update(void);
/* After a failed single shot: the best available position after a
 * single-shot time-out, else another single shot. */
void lwm2m_location_fetch(void);
/* The observers' smallest period of object 6 in s, 0x7FFFFFFF for none. */
uint32_t lwm2m_location_min_interval(void);

#ifdef __cplusplus
}
#endif
