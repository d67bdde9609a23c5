/*
 * The device application's GNSS module: for now the helpers its satellite
 * and position reports use.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The class of a satellite's status code in a satellite report: 3 tracked,
 * 2 for codes 1, 2, 3 and 8, 1 otherwise. */
uint32_t blv_gnss_sv_status_class(uint32_t status);
/* The current time in UNIX seconds; 0 while the clock reads a year before
 * 2018. */
uint64_t blv_gnss_get_utc_seconds(void);

/* One satellite of the latest satellite report. */
typedef struct blv_gnss_sv_entry {
    uint16_t sv_id;
    uint8_t system;    /* 1 GPS, 2 Galileo, 5 GLONASS, 6 BeiDou */
    uint8_t tracked;   /* 1 tracked */
    int32_t snr;
} blv_gnss_sv_entry;

/* The module's location client: 0 for success. */
int client_init(void);
int client_release(void);
/* Tracking with a fix every interval_ms (the first argument is ignored). */
int start_gps(int unused, uint32_t interval_ms);
int stop_gps(void);
int gps_delete_assist_data(void);
/* A copy of the latest satellite report into a new array the caller frees
 * (free()): its entry count; 0 (and null) with no report. */
uint32_t blv_gnss_copy_sv_report(blv_gnss_sv_entry **out);

/* ---- the device application's GNSS calls (0 for success) ---- */
/* A stored or reported position. */
typedef struct blv_gps_location {
    double latitude, longitude;   /* degrees */
    double accuracy;              /* horizontal, metres */
    uint64_t timestamp_ms;        /* UNIX milliseconds */
} blv_gps_location;
/* mode 1 deletes the assistance data, 0 keeps it. */
int at_GpsResetAssitDataMode(int mode);
int at_GpsInjectLocationData(double latitude, double longitude, double accuracy);
int at_GpsStart(int mode, uint32_t interval_ms);
int at_closeGps(void);
/* The position kept in "/gps_location": saved, loaded, and the last fix. */
int at_GpsSaveLocationData(const blv_gps_location *location);
int at_GpsLoadLocationData(blv_gps_location *location);
int at_GpsGetLastLocationData(blv_gps_location *location);

#ifdef __cplusplus
}
#endif
