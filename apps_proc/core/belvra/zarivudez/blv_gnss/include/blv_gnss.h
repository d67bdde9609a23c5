/*
 * The device application's GNSS module: its own tracking session on the
 * modem's location service ("GPS_EVENT_THREAD" does the slow work), the
 * last position kept in "/gps_location", time, position and predicted-orbit
 * injection, NMEA text batched for the customer module's message loop, and
 * the customer module's GNSS calls over it:
 *
 *   at_GpsStart(1, 1000);               // opens the client, one session
 *   blv_gps_location last;
 *   if (at_GpsGetLastLocationData(&last) == 0) ...   // the last fix
 *   at_closeGps();                      // stops it, saves the position
 *
 * The helpers of the satellite and position reports are here too.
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

/* One satellite of the latest satellite report (16 bytes). */
typedef struct blv_gnss_sv_entry {
    uint32_t sv_id;
    uint32_t system;   /* 1 GPS, 2 Galileo, 5 GLONASS, 6 BeiDou, 7 QZSS; 255 other */
    int32_t snr;       /* dB-Hz, whole */
    uint32_t tracked;  /* 1 tracked */
} blv_gnss_sv_entry;

/* The file of the last position, and the message of an NMEA batch
 * (payload: 16-bit text length, then BLV_GNSS_NMEA_TEXT bytes of text). */
#define BLV_GNSS_LOCATION_FILE "/gps_location"
#define BLV_GNSS_VORN_FILE "/customer/vorn3.bin"
#define OEM_GPS_NMEA_EVENT_MSG 18u
#define BLV_GNSS_NMEA_TEXT 760u
#define BLV_GNSS_NMEA_PAYLOAD 762u

/* The last position of the module and of "/gps_location"; a value not
 * known reads -999.9 (latitude, longitude, uncertainty) or 0 (time). */
typedef struct blv_gnss_last_position {
    uint32_t valid;
    double latitude, longitude;   /* degrees */
    float hor_unc_circular;       /* metres */
    uint64_t timestamp_utc_ms;
} blv_gnss_last_position;

/* The module's location client: 0, or -1. */
int client_init(void);
int client_release(void);
/* Periodic tracking with a fix every interval_ms (the first argument is
 * ignored); 0, or -1. */
int start_gps(int unused, uint32_t interval_ms);
int stop_gps(void);
/* Deletes all the engine's assistance data on the module's client. */
int gps_delete_assist_data(void);
/* Injects the current time (refused before 2018) on the module's client. */
int gps_inject_time(void);
/* Injections on a client of their own: a UTC time in ms, a position, the
 * position of "/gps_location", a predicted-orbit file (the default one). */
int blv_location_inject_utc(uint64_t utc_ms);
int blv_location_inject_position(double latitude, double longitude, float hor_unc_circular);
int blv_location_inject_sys_position(void);
int blv_location_inject_vorn(const char *path);
int blv_location_inject_vorn_default(void);
/* A copy of the latest satellite report into a new array the caller frees
 * (free()): its entry count; 0 (and null) with no report; -1 (as uint32_t)
 * for a null pointer. */
uint32_t blv_gnss_copy_sv_report(blv_gnss_sv_entry **out);
/* One NMEA sentence into the batch posted to the message loop; 0, or -1
 * for a null sentence or length 0. */
int blv_gnss_nmea_collect(const char *sentence, uint32_t length);
/* The NMEA batches: posted to the message loop, held because the loop was
 * full (offered again, in order, before the next one), and lost because
 * the hold was full too. */
typedef struct blv_gnss_nmea_stats {
    uint32_t posted, held, dropped;
} blv_gnss_nmea_stats;
void blv_gnss_nmea_stats_get(blv_gnss_nmea_stats *out);
/* "/gps_location" read into *location (0; -1 with the record not valid
 * when a value is missing, malformed or out of range) and written from
 * it (0, or -1). */
int parse_location_file(const char *path, blv_gnss_last_position *location);
int save_last_location(const blv_gnss_last_position *location);
/* The module's last position: 0 with a copy, -1 while there is none. */
int blv_gnss_last_position_get(blv_gnss_last_position *out);

/* ---- the customer module's GNSS calls ---- */
/* The position record of the calls (32 bytes). */
typedef struct blv_gps_location {
    double latitude, longitude;   /* degrees */
    float hor_unc_circular;       /* metres */
    uint32_t unused;
    uint64_t timestamp_utc_ms;
} blv_gps_location;

/* Starts the session once (a second start while it runs changes nothing
 * and returns the mode); otherwise the start's result. */
int at_GpsStart(uint8_t mode, uint32_t interval_ms);
/* Stops a running session and releases the client: 0. */
int at_closeGps(void);
int at_suspendGps(void);
int at_GpsResume(void);
int at_GpsRestart(void);
/* Mode 1 deletes the engine's assistance data; other modes do nothing. */
int at_GpsResetAssitDataMode(uint8_t mode);
int at_GpsInjectAssistanceData(void);
/* 0; -1 null record, -2 "/gps_location" not a regular file, -3 it does not
 * parse. The unused word is not written. */
int at_GpsLoadLocationData(blv_gps_location *location);
int at_GpsSaveLocationData(blv_gps_location location);
int at_GpsInjectLocationData(blv_gps_location location);
/* -1 for a null record or while the module has no valid last position. */
int at_GpsGetLastLocationData(blv_gps_location *location);
/* Injects UNIX seconds into the engine (the system time is not changed). */
int at_setUtcTime(uint64_t unix_seconds);

/* ---- the customer module's memory calls ---- */
/* A block of the system heap for the calling module (null for size 0 or
 * when there is none). */
void *at_malloc(uint32_t size);
/* Frees a block that at_malloc gave the calling module: 0; -1 for any
 * other address (null, freed already, another module's, not from
 * at_malloc), which is left alone. */
int at_mfree(void *block);
/* The same for a module's own code, which reaches only its own memory: a
 * block of the calling module's heap (txm_module_heap_get) as a module
 * address, 0 for size 0, a kernel caller or no room; and its free, 0 or -1
 * for any address that is not a live block of that module's heap. */
uint32_t blv_module_heap_alloc(uint32_t size);
int blv_module_heap_free(uint32_t va);

#ifdef __cplusplus
}
#endif
