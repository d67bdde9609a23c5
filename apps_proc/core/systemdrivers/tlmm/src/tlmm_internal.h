// The pin multiplexer's state, shared by its device operations, its GPIO
// ids and its application interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ulog.h"
#include "dal_glb_ctx.h"
#include "tlmm.h"
#include "zvrt.h"

namespace tlmm {

// The pin block's registers: pin n's at base + 0x1000 n.
constexpr uint32_t kPinStride = 0x1000;
constexpr uint32_t kCfgReg = 0x0;
constexpr uint32_t kInOutReg = 0x4;
constexpr uint32_t kCfgPullMask = 0x3;
constexpr uint32_t kCfgFuncShift = 2;
constexpr uint32_t kCfgDriveShift = 6;
constexpr uint32_t kCfgDriveMask = 0x7u << kCfgDriveShift;
constexpr uint32_t kCfgOutputEnable = 1u << 9;
constexpr uint32_t kInBit = 0x1;
constexpr uint32_t kOutBit = 0x2;

constexpr uint32_t kPortSlots = 21;
constexpr uint32_t kPortUnused = 21;

struct port {
    uint32_t index;   // kPortUnused: free
    uint32_t offset;
    uint32_t mask;
    uint32_t enable_value;
    uint32_t disable_value;
};

struct pin_record {
    uint32_t id;                      // 0: free
    const tlmm_pin_entry *entry;
    const tlmm_alt_config *alt;
    uint32_t alt_count;
};

// "DALTLMM": after the header, the two words and one record per pin. The
// other processors read it: every field has a fixed place.
struct glb_pin {
    uint8_t function;
    uint8_t direction;
    uint8_t pull;
    uint8_t drive;
    uint8_t active;
    uint8_t reserved0;
    uint8_t output;
    uint8_t reserved1;
};
struct glb_head {
    dal_glb_ctx_header header;
    uint32_t sleep_applied;
    uint32_t initialised;
};
static_assert(sizeof(glb_pin) == 8);
static_assert(offsetof(glb_pin, active) == 4 && offsetof(glb_pin, output) == 6);
static_assert(sizeof(glb_head) == 40 && offsetof(glb_head, sleep_applied) == 32);
constexpr uint32_t glb_record_size(uint32_t pins) { return 8 * pins + 48; }

// What a first attach sets up; built afresh on each.
struct runtime {
    zvrt_mutex mutex;
    uint32_t total;
    pin_record *pins;
    uint32_t base;
    port ports[kPortSlots];
    dal_prop_handle pin_set;
    dal_prop_handle alt_set;
    bool has_alt;
    glb_head *glb;
    uint32_t id_counter;
    uint32_t pin_id_counter;
};

struct tlmm_dev {
    dal_device_ctx base;
};

// Two ids and the three pin-set names.
constexpr uint32_t kDevices = 5;

struct state {
    dal_driver_ctx drv;
    tlmm_dev devs[kDevices];
    dal_client_ctx client;
    bool ready;
    ulog_handle log;
    runtime rt;
};

extern state g;

inline glb_pin *glb_pins() { return reinterpret_cast<glb_pin *>(g.rt.glb + 1); }
inline bool valid_pin(uint32_t pin) { return g.ready && pin < g.rt.total; }

// Register access; the caller holds the mutex.
void program(uint32_t word);
uint32_t read_config(uint32_t pin);
uint32_t read_input(uint32_t pin);
void write_output(uint32_t pin, uint32_t value);
// The pin's inactive configuration as a word, with the output driven first
// when drive_output says so.
uint32_t inactive_word(uint32_t pin, bool drive_output);

// Configures the pins of words (active or inactive) when every one is valid
// and reserved for owner (0: not reserved). 0 or -1.
dal_result configure_owned(const uint32_t *words, uint32_t count, uint32_t enable, uint32_t owner);
// Output and input of a pin reserved for owner (the application interface).
dal_result write_output_owned(uint32_t pin, uint32_t owner, uint32_t value);
dal_result read_input_owned(uint32_t pin, uint32_t owner, uint32_t *value);
// Clears the pin's id when it is id. 0 or -1.
dal_result release_pin_id(uint32_t pin, uint32_t id);

// "TLMM Log" records (32-bit argument words).
void log(uint32_t count, const char *fmt, uint32_t a = 0, uint32_t b = 0);

// The id operations of the device table.
dal_result op_get_gpio_id(dal_device_handle h, const char *name, uint32_t *id);
dal_result op_configure_id(dal_device_handle h, uint32_t id, const tlmm_gpio_settings *s);
dal_result op_inactive_id(dal_device_handle h, uint32_t id);
dal_result op_write_output_id(dal_device_handle h, uint32_t id, uint32_t value);
dal_result op_read_input_id(dal_device_handle h, uint32_t id, uint32_t *value);
dal_result op_release_id(dal_device_handle h, uint32_t id);
dal_result op_select_function_id(dal_device_handle h, uint32_t id, uint32_t plain_gpio,
                                 const tlmm_gpio_settings *s);
dal_result op_select_alternate(dal_device_handle h, uint32_t id, uint32_t index);

}  // namespace tlmm
