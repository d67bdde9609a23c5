// Pin multiplexer device: start-up (board, register base, global context,
// sleep set) and the operations on configuration words and pins.
#include <cstring>

#include "ulog_core.h"
#include "ulog_front.h"
#include "err.h"
#include "hw_io.h"
#include "hwio.h"
#include "memheap.h"
#include "platforminfo.h"
#include "tlmm_internal.h"
#include "zvrt_guard.h"

namespace tlmm {

// Shared by both source files. The mutex in g.rt guards pin registers, pin records and the stored
// sleep settings. Helpers such as program, write_output and inactive_word take no lock themselves,
// so whoever calls them must hold it.
state g;

// Creating the log may fail at start-up, which leaves g.log null; messages are then dropped and
// the driver works on. count tells how many of a and b the format uses.
void log(uint32_t count, const char *fmt, uint32_t a, uint32_t b) {
    if (g.log != nullptr) ulog_realtime_printf(g.log, count, fmt, a, b);
}

namespace {

// Each pin has its own register block, kPinStride apart: pin 3 is at base + 3 * kPinStride + r. No
// range check here, so the pin must be validated first.
uint32_t reg(uint32_t pin, uint32_t r) { return g.rt.base + kPinStride * pin + r; }
uint32_t word_of(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// ---- start-up ---------------------------------------------------------------

uint32_t required_number(const dal_prop_handle &props, const char *name) {
    // A missing property is fatal, so callers get a number without an error path.
    dal_prop_value v{};
    if (dal_sys_get_property_value(&props, name, 0, &v) != 0) ERR_FATAL(0, 0, 0);
    return v.val.number;
}

// Returns null and leaves *size untouched when the property is missing. *size is in bytes, so
// callers divide by or compare with the size of their own type.
const void *structure(const dal_prop_handle &props, const char *name, uint32_t *size) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(&props, name, 0, &v) != 0) return nullptr;
    *size = v.length;
    return v.val.structure;
}

bool group_matches(const tlmm_platform_group &grp, const platforminfo_info &info,
                   dal_device_handle pi) {
    // Type, subtype and flags must all be equal. A key of 0 asks for nothing more; otherwise the
    // platform must also report exactly key_value for that key, and a key that cannot be read
    // counts as no match.
    if (grp.type != info.type || grp.subtype != info.subtype || grp.flags != info.flags) return false;
    if (grp.key == 0) return true;
    uint32_t value = 0;
    return platforminfo_get_key_value(pi, grp.key, &value) == DAL_SUCCESS && value == grp.key_value;
}

// The board's pin set: the first group that matches the platform, else the
// default one.
void select_board(const dal_prop_handle &props) {
    platforminfo_info info{};
    dal_device_handle pi = nullptr;
    // The platform handle must stay attached until the loop is over, since group_matches may still
    // query a key through it.
    if (dal_device_attach(DAL_DEVICE_ID_PLATFORM_INFO, &pi) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    platforminfo_get_platform_info(pi, &info);
    uint32_t size = 0;
    const tlmm_platform_group *chosen = nullptr;
    const auto *groups = static_cast<const tlmm_platform_group *>(
        structure(props, "TlmmPlatformGroups", &size));
    // The first match wins, so a group that asks for a key has to stand before one with the same
    // type, subtype and flags but no key. A missing table skips the loop and leads to the default
    // group.
    for (uint32_t i = 0; groups != nullptr && i < size / sizeof *groups; ++i) {
        if (group_matches(groups[i], info, pi)) {
            chosen = &groups[i];
            break;
        }
    }
    dal_device_detach(pi);
    if (chosen == nullptr) {
        chosen = static_cast<const tlmm_platform_group *>(
            structure(props, "TLMMDefaultPlatformGroup", &size));
        // Without a default group of full size there is no pin set to look names up in, so
        // start-up stops here.
        if (chosen == nullptr || size < sizeof *chosen) ERR_FATAL(0, 0, 0);
        log(1, "TLMM_InitPlatformIO: No associated platform found.  Using default configs of %s.",
            word_of(chosen->pin_set));
    }
    // op_get_gpio_id later looks pin names up in this set. The alternate set is optional: if it is
    // not named or cannot be opened, has_alt stays false and pins get no alternates.
    if (dal_sys_get_property_handle_str(chosen->pin_set, &g.rt.pin_set) != 0) ERR_FATAL(0, 0, 0);
    g.rt.has_alt = chosen->alt_configs != nullptr &&
                   dal_sys_get_property_handle_str(chosen->alt_configs, &g.rt.alt_set) == 0;
}

// The second fatal argument tells the failures apart: 0 when the mapper cannot be attached, 1 when
// the region cannot be mapped.
uint32_t map_base(uint32_t phys) {
    dal_device_handle hwio = nullptr;
    uint32_t mapped = 0;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS) ERR_FATAL(phys, 0, 0);
    if (hwio_map_region_by_address(hwio, phys, &mapped) != DAL_SUCCESS) ERR_FATAL(phys, 1, 0);
    dal_device_detach(hwio);
    return mapped;
}

void load_ports(const dal_prop_handle &props) {
    // All slots are marked unused first, so op_set_port refuses an index that the table does not
    // mention.
    for (port &p : g.rt.ports) p = port{kPortUnused, 0, 0, 0, 0};
    dal_prop_value v{};
    if (dal_sys_get_property_value(&props, "tlmm_ports", 0, &v) != 0) {
        log(0, "TLMM_DeviceInit:  No TLMM port configurations found on this device.");
        return;
    }
    const uint32_t words = v.length - 1;   // a number array's length counts one more
    // Entries are five words long, and 0xFFFFFFFF in place of an index ends the table. A length of
    // 12 gives 11 words: entries at 0 and 5 are taken, and at 10 the loop stops because a whole
    // entry no longer fits.
    for (uint32_t at = 0; at + 5 <= words && v.val.numbers[at] != 0xFFFFFFFFu; at += 5) {
        const uint32_t *e = v.val.numbers + at;
        // The index in the entry picks the slot, not its position in the table. Indexes beyond the
        // slots are skipped, and a repeated index replaces the earlier entry.
        if (e[0] < kPortSlots) g.rt.ports[e[0]] = port{e[0], e[1], e[2], e[3], e[4]};
    }
}

// The stored inactive configurations of the sleep table; entries flagged
// for start-up are programmed now.
void apply_sleep_set(const dal_prop_handle &props) {
    dal_prop_value v{};
    const bool present = dal_sys_get_property_value(&props, "tlmm_sleep", 0, &v) == 0;
    // A missing table gives a count of 0, so nothing is stored, yet the set is still marked as
    // applied below.
    const uint32_t count = present ? v.length - 1 : 0;
    for (uint32_t pin = 0; pin < g.rt.total && pin < count; ++pin) {
        const uint32_t w = v.val.numbers[pin];
        glb_pin &p = glb_pins()[pin];
        // Function and drive are not taken from the table; they start at 0 until
        // op_set_inactive_config stores others.
        p.function = 0;
        p.drive = 0;
        p.direction = uint8_t((w & TLMM_DIR_OUTPUT) != 0);
        p.pull = uint8_t((w & TLMM_PULL_MASK) >> TLMM_PULL_SHIFT);
        p.output = uint8_t((w & TLMM_OUTPUT_HIGH) != 0);
        // The output register is written only for entries that ask for high. For a low entry the
        // word lacks TLMM_SET_OUTPUT, and program leaves the level as it was.
        if (w & TLMM_SLEEP_APPLY) program(inactive_word(pin, p.output != 0));
    }
    g.rt.glb->sleep_applied = 1;
}

// Order matters: the runtime is cleared before its mutex is created, the pin count is read before
// the tables sized by it, and the global record is in place before the sleep set writes to it.
dal_result tlmm_init(dal_device_handle) {
    if (g.ready) return DAL_SUCCESS;   // another of its names or ids came first
    // The log comes first because the steps below report through it. It lives outside g.rt, so
    // clearing the runtime does not lose it.
    if (ulog_core_log_create(&g.log, "TLMM Log", 512, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) ==
        ULOG_SUCCESS)
        ulog_core_set_header(g.log, "Content-Type: text/tagged-log-1.0;");
    g.rt = runtime{};
    zvrt_mutex_init(&g.rt.mutex);
    dal_prop_handle props{};
    if (dal_sys_get_property_handle(DAL_DEVICE_ID_TLMM, &props) != 0) ERR_FATAL(0, 0, 0);
    g.rt.total = required_number(props, "tlmm_total_gpio");
    // Zeroed records mean that every pin starts out free (id 0), with no board entry and no
    // alternates.
    g.rt.pins = static_cast<pin_record *>(sys_calloc(g.rt.total, sizeof(pin_record)));
    if (g.rt.pins == nullptr) ERR_FATAL(g.rt.total, 0, 0);
    const uint32_t phys = required_number(props, "tlmm_base");
    select_board(props);
    g.rt.base = map_base(phys) + required_number(props, "tlmm_offset");
    load_ports(props);
    dal_glb_ctx_header *rec = nullptr;
    // The record holds one glb_pin for each pin after its head, so a record smaller than the pin
    // count needs is fatal rather than overrun.
    if (dal_glb_ctx_alloc("DALTLMM", glb_record_size(g.rt.total), 0, &rec) != 0 ||
        rec->size < glb_record_size(g.rt.total))
        ERR_FATAL(g.rt.total, 0, 0);
    g.rt.glb = reinterpret_cast<glb_head *>(rec);
    g.ready = true;
    zvrt::MutexGuard lock(&g.rt.mutex);
    // The flag sits in the global record, not in g, so clearing g.rt does not reset it. With a
    // record that already carries it, the stored inactive settings are kept and no pin is
    // programmed again.
    if (g.rt.glb->sleep_applied == 0) apply_sleep_set(props);
    g.rt.glb->initialised = 1;
    return DAL_SUCCESS;
}

// The last client gone (every name and id).
dal_result tlmm_driver_deinit(dal_driver_ctx *) {
    // Clearing ready first makes the operations that test it refuse. The pin table must be freed
    // before g.rt is cleared, as the only pointer to it is there. The global record is not freed.
    if (!g.ready) return DAL_SUCCESS;
    g.ready = false;
    zvrt_mutex_destroy(&g.rt.mutex);
    sys_free(g.rt.pins);
    g.rt = runtime{};
    return DAL_SUCCESS;
}

// ---- operations on words and pins ------------------------------------------

dal_result op_configure(dal_device_handle, uint32_t word, uint32_t enable) {
    // Owner 0 stands for no reservation, so this works only on pins without an id. A pin held by
    // an id is refused here and has to be configured through that id.
    return configure_owned(&word, 1, enable, 0);
}

dal_result op_configure_group(dal_device_handle, uint32_t enable, const uint32_t *words,
                              uint32_t count) {
    if (words == nullptr) return DAL_ERROR;
    return configure_owned(words, count, enable, 0);
}

// A pin nobody reserved.
bool free_pin(uint32_t word) {
    const uint32_t pin = TLMM_GPIO_NUMBER(word);
    return valid_pin(pin) && g.rt.pins[pin].id == 0;
}

// Every word names a pin nobody reserved; under the mutex, so that no id is
// taken between the check and the change.
bool all_free(const uint32_t *words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!free_pin(words[i])) return false;
    }
    return true;
}

// All words are checked before the first register is touched, so one reserved or invalid pin
// leaves the whole group unchanged.
dal_result op_set_direction_group(dal_device_handle, const uint32_t *words, uint32_t count) {
    if (words == nullptr || !g.ready) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!all_free(words, count)) return DAL_ERROR;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = reg(TLMM_GPIO_NUMBER(words[i]), kCfgReg);
        // Read, change one bit, write back: function, pull and drive keep their values. The mutex
        // keeps another configuration change from landing between the read and the write.
        const uint32_t cfg = in_dword(a);
        out_dword(a, (words[i] & TLMM_DIR_OUTPUT) ? (cfg | kCfgOutputEnable) : (cfg & ~kCfgOutputEnable));
    }
    return DAL_SUCCESS;
}

dal_result op_set_direction(dal_device_handle h, uint32_t word) {
    return op_set_direction_group(h, &word, 1);
}

dal_result op_unsupported(dal_device_handle) { return DAL_ERROR; }

dal_result op_gpio_number(dal_device_handle, uint32_t word, uint32_t *gpio) {
    if (gpio == nullptr) return DAL_ERROR;
    *gpio = TLMM_GPIO_NUMBER(word);
    return DAL_SUCCESS;
}

dal_result op_read_pin(dal_device_handle, uint32_t pin, uint32_t *value) {
    // Reading does not disturb the pin, so no ownership is asked for: a pin reserved by someone
    // else can be read as well.
    if (value == nullptr || !valid_pin(pin)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    *value = read_input(pin);
    return DAL_SUCCESS;
}

dal_result op_read_input(dal_device_handle h, uint32_t word, uint32_t *value) {
    return op_read_pin(h, TLMM_GPIO_NUMBER(word), value);
}

dal_result op_write_output_group(dal_device_handle, const uint32_t *words, uint32_t count,
                                 uint32_t value) {
    if (words == nullptr || !g.ready) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!all_free(words, count)) return DAL_ERROR;
    // One value goes to all pins of the group. Only the output level is written; the direction
    // stays, so a pin set as input does not become an output by this.
    for (uint32_t i = 0; i < count; ++i) write_output(TLMM_GPIO_NUMBER(words[i]), value);
    return DAL_SUCCESS;
}

dal_result op_write_output(dal_device_handle h, uint32_t word, uint32_t value) {
    return op_write_output_group(h, &word, 1, value);
}

dal_result op_set_port(dal_device_handle, uint32_t index, uint32_t enable) {
    if (!g.ready || index >= kPortSlots || g.rt.ports[index].index == kPortUnused) return DAL_ERROR;
    const port &p = g.rt.ports[index];
    zvrt::MutexGuard lock(&g.rt.mutex);
    const uint32_t a = g.rt.base + p.offset;
    // Only the bits in the port's mask change. With a register of 0xF0, a mask of 0x0F and a value
    // of 0x35, the result is 0xF5.
    const uint32_t v = enable ? p.enable_value : p.disable_value;
    out_dword(a, (in_dword(a) & ~p.mask) | (v & p.mask));
    return DAL_SUCCESS;
}

dal_result op_output_state(dal_device_handle, uint32_t pin, uint32_t *out) {
    if (out == nullptr || !valid_pin(pin)) return DAL_ERROR;
    *out = 0;
    return DAL_SUCCESS;
}

dal_result op_current_config(dal_device_handle, uint32_t pin, uint32_t *word) {
    if (word == nullptr || !valid_pin(pin)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    *word = read_config(pin);
    return DAL_SUCCESS;
}

dal_result op_is_active(dal_device_handle, uint32_t pin, uint32_t *active) {
    if (active == nullptr || !valid_pin(pin)) return DAL_ERROR;
    // This is the flag recorded by the last configuration through the driver, not something read
    // from the hardware.
    zvrt::MutexGuard lock(&g.rt.mutex);
    *active = glb_pins()[pin].active;
    return DAL_SUCCESS;
}

dal_result op_set_inactive_config(dal_device_handle, uint32_t pin, uint32_t word) {
    // The drive is checked when it is stored, because configure_owned does not check it again when
    // it makes a pin inactive.
    if (!valid_pin(pin) || (word & TLMM_DRIVE_MASK) >> TLMM_DRIVE_SHIFT > TLMM_DRIVE_MAX)
        return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    // Only the record changes. The pin itself takes these settings the next time it is made
    // inactive, by a configure call with enable 0 or through its id.
    glb_pin &p = glb_pins()[pin];
    p.function = uint8_t(word & TLMM_FUNC_MASK);
    p.direction = uint8_t((word & TLMM_DIR_OUTPUT) != 0);
    p.pull = uint8_t((word & TLMM_PULL_MASK) >> TLMM_PULL_SHIFT);
    p.drive = uint8_t((word & TLMM_DRIVE_MASK) >> TLMM_DRIVE_SHIFT);
    p.output = uint8_t((word & TLMM_OUTPUT_HIGH) != 0);
    return DAL_SUCCESS;
}

dal_result op_inactive_config(dal_device_handle, uint32_t pin, uint32_t *word) {
    if (word == nullptr || !valid_pin(pin)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    *word = inactive_word(pin, true);
    return DAL_SUCCESS;
}

dal_result op_pin_config(dal_device_handle, uint32_t pin, tlmm_pin_config *out) {
    if (out == nullptr || !valid_pin(pin)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    // Configuration and level are read under one lock, so no change made through the driver falls
    // between them.
    const uint32_t w = read_config(pin);
    *out = tlmm_pin_config{pin,
                           w & TLMM_FUNC_MASK,
                           (w & TLMM_DIR_OUTPUT) ? TLMM_OUTPUT : TLMM_INPUT,
                           (w & TLMM_PULL_MASK) >> TLMM_PULL_SHIFT,
                           (w & TLMM_DRIVE_MASK) >> TLMM_DRIVE_SHIFT,
                           read_input(pin)};
    return DAL_SUCCESS;
}

// Declared ahead because the table below holds its address while its body needs the table.
dal_result tlmm_attach(const char *name, dal_device_id id, dal_device_handle *out);

// Filled by position, so the order must follow the fields of dal_tlmm_interface exactly. Slots
// without an implementation get op_unsupported, which returns DAL_ERROR and keeps the later
// entries in place.
constexpr dal_tlmm_interface k_iface = {
    {tlmm_attach, dal_std_detach, tlmm_init, dal_std_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_configure,          op_configure_group,   op_set_direction,    op_set_direction_group,
    op_unsupported,        op_unsupported,       op_gpio_number,      op_read_input,
    op_write_output,       op_write_output_group, op_unsupported,     op_set_port,
    op_configure,          op_unsupported,       op_unsupported,      op_output_state,
    op_current_config,     op_is_active,         op_set_inactive_config, op_inactive_config,
    op_unsupported,        op_unsupported,       op_unsupported,      op_unsupported,
    op_unsupported,        op_read_pin,          op_get_gpio_id,      op_configure_id,
    op_inactive_id,        op_write_output_id,   op_read_input_id,    op_release_id,
    op_select_function_id, op_pin_config,        op_select_alternate,
};

dal_result tlmm_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    // Filled in on the first attach only; later attaches must keep the state the framework
    // maintains in it.
    if (g.drv.devices == nullptr) {
        g.drv = dal_driver_ctx{nullptr, tlmm_driver_deinit, kDevices, sizeof(tlmm_dev), 0, 0, g.devs};
    }
    // A framework that forgot its devices starts the driver afresh.
    if (g.drv.initialised == 0) g.ready = false;
    // Both device ids attach to the same driver context and client, and so share one runtime and
    // one pin table.
    return dal_fw_attach_static(name, id, &g.drv, &g.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_TLMM, DAL_DEVICE_ID_TLMM_ALT};

}  // namespace

// ---- register access ----------------------------------------------------------

void program(uint32_t word) {
    const uint32_t pin = TLMM_GPIO_NUMBER(word);
    // The level goes out before the output enable, so a pin that turns into an output shows the
    // wanted level from the start. Without TLMM_SET_OUTPUT the previous level stays.
    if (word & TLMM_SET_OUTPUT) write_output(pin, (word & TLMM_OUTPUT_HIGH) ? 1 : 0);
    const uint32_t drive = (word & TLMM_DRIVE_MASK) >> TLMM_DRIVE_SHIFT;
    // The register is built from scratch, not merged with its old value, so a caller who wants to
    // keep a field must put it in the word, as op_write_output_id does with pull and drive.
    uint32_t cfg = ((word & TLMM_PULL_MASK) >> TLMM_PULL_SHIFT) |
                   ((word & TLMM_FUNC_MASK) << kCfgFuncShift) |
                   ((drive << kCfgDriveShift) & kCfgDriveMask);
    if (word & TLMM_DIR_OUTPUT) cfg |= kCfgOutputEnable;
    out_dword(reg(pin, kCfgReg), cfg);
}

// Turns the register back into a configuration word, the reverse of program. The output level is
// not part of it, so programming the result again leaves the level alone.
uint32_t read_config(uint32_t pin) {
    const uint32_t cfg = in_dword(reg(pin, kCfgReg));
    return TLMM_GPIO_CFG(pin, (cfg >> kCfgFuncShift) & TLMM_FUNC_MASK,
                         (cfg & kCfgOutputEnable) ? TLMM_OUTPUT : TLMM_INPUT, cfg & kCfgPullMask,
                         (cfg & kCfgDriveMask) >> kCfgDriveShift);
}

// The bit is masked but not shifted: the result is 0 or kInBit.
uint32_t read_input(uint32_t pin) { return in_dword(reg(pin, kInOutReg)) & kInBit; }

// Any value other than 0 means high. The register is written whole, without reading it first.
void write_output(uint32_t pin, uint32_t value) {
    out_dword(reg(pin, kInOutReg), value != 0 ? kOutBit : 0);
}

uint32_t inactive_word(uint32_t pin, bool drive_output) {
    const glb_pin &p = glb_pins()[pin];
    uint32_t w = TLMM_GPIO_CFG(pin, p.function, p.direction, p.pull, p.drive);
    if (p.output) w |= TLMM_OUTPUT_HIGH;
    // With drive_output the stored level is driven even when it is low; without it, program leaves
    // the output register alone.
    if (drive_output) w |= TLMM_SET_OUTPUT;
    return w;
}

// A drive code above the hardware's three bits would reach the output
// enable: such a word is refused.
dal_result configure_owned(const uint32_t *words, uint32_t count, uint32_t enable, uint32_t owner) {
    if (!g.ready) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    // First pass checks, second pass programs, both under one lock: a bad word anywhere in the
    // list means that no pin changes. The drive matters only when enabling, since otherwise just
    // the pin number of the word is used.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pin = TLMM_GPIO_NUMBER(words[i]);
        if (!valid_pin(pin) || g.rt.pins[pin].id != owner) return DAL_ERROR;
        if (enable && ((words[i] & TLMM_DRIVE_MASK) >> TLMM_DRIVE_SHIFT) > TLMM_DRIVE_MAX)
            return DAL_ERROR;
    }
    // Words are applied in order, so if a pin appears twice the later word stands.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pin = TLMM_GPIO_NUMBER(words[i]);
        // Inactive: the stored output is driven before the configuration, so
        // the pin never shows another level on its way to sleep.
        program(enable ? words[i] : inactive_word(pin, true));
        glb_pins()[pin].active = enable ? 1 : 0;
    }
    return DAL_SUCCESS;
}

}  // namespace tlmm

using namespace tlmm;

extern "C" {

// The count must agree with the number of entries in k_ids.
const dal_driver_info dal_tlmm_driver_info = {tlmm_attach, 2, k_ids};

namespace {
const dal_tlmm_interface *iface(dal_device_handle h) { return dal_local_iface<dal_tlmm_interface>(h); }
}  // namespace

// Expands to a declaration and a return, so it must be the whole body of a wrapper that names its
// handle h. A handle without an interface gives DAL_ERROR instead of a call through null.
#define TLMM_CALL(op, ...)                                  \
    const dal_tlmm_interface *i = iface(h);                 \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result tlmm_configure_gpio(dal_device_handle h, uint32_t word, uint32_t enable) { TLMM_CALL(configure, word, enable); }
dal_result tlmm_configure_gpio_group(dal_device_handle h, uint32_t enable, const uint32_t *words, uint32_t count) {
    // Here enable comes before the words, unlike in the single-pin call, where it comes last.
    TLMM_CALL(configure_group, enable, words, count);
}
dal_result tlmm_set_direction(dal_device_handle h, uint32_t word) { TLMM_CALL(set_direction, word); }
dal_result tlmm_set_direction_group(dal_device_handle h, const uint32_t *words, uint32_t count) {
    TLMM_CALL(set_direction_group, words, count);
}
dal_result tlmm_gpio_number(dal_device_handle h, uint32_t word, uint32_t *gpio) { TLMM_CALL(gpio_number, word, gpio); }
dal_result tlmm_gpio_in(dal_device_handle h, uint32_t word, uint32_t *value) { TLMM_CALL(read_input, word, value); }
dal_result tlmm_gpio_out(dal_device_handle h, uint32_t word, uint32_t value) { TLMM_CALL(write_output, word, value); }
dal_result tlmm_gpio_out_group(dal_device_handle h, const uint32_t *words, uint32_t count, uint32_t value) {
    TLMM_CALL(write_output_group, words, count, value);
}
dal_result tlmm_set_port(dal_device_handle h, uint32_t port, uint32_t enable) { TLMM_CALL(set_port, port, enable); }
dal_result tlmm_get_output_state(dal_device_handle h, uint32_t pin, uint32_t *out) { TLMM_CALL(output_state, pin, out); }
dal_result tlmm_get_current_config(dal_device_handle h, uint32_t pin, uint32_t *word) { TLMM_CALL(current_config, pin, word); }
dal_result tlmm_get_active(dal_device_handle h, uint32_t pin, uint32_t *active) { TLMM_CALL(is_active, pin, active); }
dal_result tlmm_set_inactive_config(dal_device_handle h, uint32_t pin, uint32_t word) { TLMM_CALL(set_inactive_config, pin, word); }
dal_result tlmm_get_inactive_config(dal_device_handle h, uint32_t pin, uint32_t *word) { TLMM_CALL(inactive_config, pin, word); }
dal_result tlmm_read_pin(dal_device_handle h, uint32_t pin, uint32_t *value) { TLMM_CALL(read_pin, pin, value); }
dal_result TLMM_GetGpioId(dal_device_handle h, const char *name, uint32_t *id) { TLMM_CALL(get_gpio_id, name, id); }
dal_result tlmm_configure_gpio_id(dal_device_handle h, uint32_t id, const tlmm_gpio_settings *settings) {
    TLMM_CALL(configure_id, id, settings);
}
dal_result tlmm_configure_gpio_id_inactive(dal_device_handle h, uint32_t id) { TLMM_CALL(inactive_id, id); }
dal_result tlmm_gpio_id_out(dal_device_handle h, uint32_t id, uint32_t value) { TLMM_CALL(write_output_id, id, value); }
dal_result tlmm_gpio_id_in(dal_device_handle h, uint32_t id, uint32_t *value) { TLMM_CALL(read_input_id, id, value); }
dal_result tlmm_release_gpio_id(dal_device_handle h, uint32_t id) { TLMM_CALL(release_id, id); }
dal_result tlmm_select_gpio_id_mode(dal_device_handle h, uint32_t id, uint32_t plain_gpio,
                                    const tlmm_gpio_settings *settings) {
    // Null settings are allowed: the pin then keeps its direction, pull and drive, and only the
    // function changes.
    TLMM_CALL(select_function_id, id, plain_gpio, settings);
}
dal_result tlmm_get_pin_config(dal_device_handle h, uint32_t pin, tlmm_pin_config *out) { TLMM_CALL(pin_config, pin, out); }
dal_result tlmm_select_alt_config(dal_device_handle h, uint32_t id, uint32_t index) { TLMM_CALL(select_alternate, id, index); }

}  // extern "C"
