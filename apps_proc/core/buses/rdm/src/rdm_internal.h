// The device mapper's insides: its constant tables, its one state record,
// and the port-map file's reader and writer (pure functions over a buffer,
// so that the fuzz target can drive them without a kernel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ulog.h"
#include "msg.h"
#include "rdm.h"
#include "zvrt.h"

// F3 messages of this component carry the default subsystem id.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace rdm_internal {

constexpr int kServices = RDM_SRVC_MAX;
constexpr int kDevices = RDM_DEV_MAX;
constexpr int kCompatWords = 5;               // 160 bits, bit n for device n
constexpr uint32_t kFileSize = RDM_CONFIG_FILE_SIZE;
constexpr uint32_t kFieldMax = 39;            // characters of one field of the file
constexpr uint32_t kServiceNameSlot = 32;     // a name of 32 or more is none
constexpr uint8_t kNoService = 255;           // request state: no service
constexpr uint8_t kNoDevice = RDM_DEVICE_NONE;

// What is constant about a device.
struct rdm_device_record {
    const char *enum_name;      // "" for the ids without one
    const char *display_name;   // at most 16 characters
    uint8_t available;
    uint16_t port_id;           // 0 when not available
};
extern const rdm_device_record kDeviceTable[kDevices];
extern const char *const kServiceNames[kServices];

// The file's fixed text.
extern const char kFormatLine[];  // "#Format Version:140.4.2\n"

// Current and default service of a device, and whether it has a row in the
// port map.
struct rdm_mapping {
    int8_t current;
    int8_t default_service;
    uint8_t persist;
};

enum : uint8_t { kKindNone = 0, kKindSingle = 1, kKindMulti = 2 };

struct rdm_service_record {
    uint8_t kind;
    uint8_t group;              // 0, or 1 for the late registration forms
    rdm_open_data_fn open_data;
    rdm_close_data_fn close_data;
    rdm_open_fn open;
    rdm_close_fn close;
    void *data;
    uint32_t compat[kCompatWords];
};

enum class state : uint8_t { idle = 0, closing = 1, opening = 2, startup = 3, reserved = 4 };

struct request {
    state st;
    uint8_t target_service;
    uint8_t target_device;
    uint8_t cmd_service;
    uint8_t cmd_device;
    rdm_assign_cb cb;
    uint8_t persist;
    uint32_t startup_count;     // start-up opens still to be answered
};

struct rdm_state {
    zvrt_mutex mutex;
    ulog_handle log;
    rdm_service_record services[kServices];
    rdm_mapping map[kDevices];
    request req;
    bool loaded;                // the port map was read at start-up
    bool startup_open[kDevices];   // a start-up open sent and not answered yet
    // The device table: the constant one, with the entries that drivers
    // starting after the mapper add (rdm_add_device) and their names.
    rdm_device_record devices[kDevices];
    char added_names[kDevices][RDM_DEVICE_NAME_SIZE];
};
extern rdm_state g;

// ---- requests (rdm.cpp) -------------------------------------------------------

enum class command : uint32_t { close = 0, open = 1 };

inline bool service_ok(int service) { return service >= 0 && service < kServices; }
inline bool device_ok(int device) { return device >= 0 && device < kDevices; }
// A host pointer as a ULog argument word.
uint32_t word(const void *p);
const char *service_name(int service);  // "" when out of range
const char *device_name(int device);    // enumerator name; "" when none
// These two read the tables: hold the mutex.
bool compatible(int service, int device);
int device_of(int service);             // lowest device 1..139 it holds; 0 for none
// Gives a service its command; false when it could not be given (bad ids,
// no registration, or the operation missing).
bool send(int service, command cmd, int device);
// Ends the request: idle, then the callback with the target.
void complete(rdm_assign_status status);
// A start-up open that could not be sent counts as a failed one.
void startup_not_sent(int service, int device);

// ---- start-up and the file (rdm_startup.cpp) ----------------------------------

// Writes the port map from the table; failures are logged.
void write_file();

// ---- the port-map file -----------------------------------------------------

// One row of the file as the reader understood it.
struct file_row {
    int device;                 // 1..139
    int8_t current;
    int8_t default_service;
};

struct parse_sink {
    void (*row)(void *ctx, const file_row &r);
    // A row with a field longer than kFieldMax characters, skipped whole;
    // line counts from 1.
    void (*too_long)(void *ctx, uint32_t line);
    void *ctx;
};

// False when the buffer does not begin with the format-version line (the
// file is then written anew); otherwise every row goes to the sink.
bool parse_config(std::span<const char> file, const parse_sink &sink);
// The whole file for this map into out (the rest NUL bytes): the length of
// its text, or -1 when it does not fit.
int format_config(std::span<char, kFileSize> out, const rdm_mapping (&map)[kDevices]);
// The service of this name, or RDM_SRVC_NONE.
int8_t service_by_name(const char *name, size_t length);

// The defaults of a fresh start (no file): mappings and compatibility.
void init_tables(rdm_mapping (&map)[kDevices], rdm_service_record (&services)[kServices]);

}  // namespace rdm_internal
