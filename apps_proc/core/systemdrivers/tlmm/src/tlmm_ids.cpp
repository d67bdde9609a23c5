// GPIO ids: a pin reserved for one owner, who then configures it by its id.
#include "ulog_front.h"
#include "tlmm_internal.h"
#include "zvrt_guard.h"

namespace tlmm {

namespace {

// The pin of an id that TLMM_GetGpioId gave (the pin is its low half), while
// the pin still holds it.
bool pin_of_id(uint32_t id, uint32_t *pin) {
    // For example, id 0x00010005 names pin 5. The id must equal the one recorded for the pin, so
    // an id that was released, or replaced by a newer one, fails. The entry is needed because
    // callers take the function from it.
    const uint32_t p = id & 0xFFFFu;
    if (id == 0 || !valid_pin(p) || g.rt.pins[p].id != id || g.rt.pins[p].entry == nullptr)
        return false;
    *pin = p;
    return true;
}

bool settings_ok(const tlmm_gpio_settings &s) {
    // The fields are unsigned, so upper limits suffice. They keep a value from spilling into the
    // neighbouring field when the word is put together.
    return s.direction <= TLMM_OUTPUT && s.pull <= TLMM_PULL_UP && s.drive <= TLMM_DRIVE_MAX;
}

// Programs the pin of a word and marks it active.
dal_result apply(uint32_t word) {
    // The caller must hold the mutex, so that register and active flag change together.
    program(word);
    glb_pins()[TLMM_GPIO_NUMBER(word)].active = 1;
    return DAL_SUCCESS;
}

}  // namespace

dal_result op_get_gpio_id(dal_device_handle, const char *name, uint32_t *id) {
    if (!g.ready || name == nullptr || id == nullptr) return DAL_ERROR;
    dal_prop_value v{};
    // The kind and length are checked before the structure is read, so a property of another type
    // under this name is refused.
    if (dal_sys_get_property_value(&g.rt.pin_set, name, 0, &v) != 0 ||
        v.kind != DAL_PROP_TYPE_STRUCT_PTR || v.length < sizeof(tlmm_pin_entry))
        return DAL_ERROR;
    const auto *entry = static_cast<const tlmm_pin_entry *>(v.val.structure);
    const uint32_t pin = entry->gpio;
    if (!valid_pin(pin)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    pin_record &r = g.rt.pins[pin];
    // The entry outlives a release, so the board data is looked up only while the pin has none. If
    // there are no alternates, alt_count stays 0 and op_select_alternate refuses every index.
    if (r.entry == nullptr) {
        r.entry = entry;
        dal_prop_value alt{};
        if (g.rt.has_alt && dal_sys_get_property_value(&g.rt.alt_set, name, 0, &alt) == 0 &&
            alt.kind == DAL_PROP_TYPE_STRUCT_PTR) {
            r.alt = static_cast<const tlmm_alt_config *>(alt.val.structure);
            r.alt_count = alt.length / uint32_t(sizeof(tlmm_alt_config));
        }
    }
    if (r.id != 0) {
        log(1, "TLMM_GetGpioId:  GPIO ID for GPIO %d is already allocated to another entity.", pin);
        return DAL_ERROR;
    }
    // The tag changes with every allocation and is never 0, so that no id is
    // 0 (free) and a released id is not given out again at once.
    const uint32_t tag = g.rt.id_counter++ % 0xFFFFu + 1;
    r.id = pin | tag << 16;
    *id = r.id;
    return DAL_SUCCESS;
}

dal_result op_configure_id(dal_device_handle, uint32_t id, const tlmm_gpio_settings *s) {
    uint32_t pin;
    if (s == nullptr || !settings_ok(*s)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!pin_of_id(id, &pin)) return DAL_ERROR;
    // The function comes from the board's entry; the caller chooses only direction, pull and
    // drive.
    return apply(TLMM_GPIO_CFG(pin, g.rt.pins[pin].entry->function, s->direction, s->pull, s->drive));
}

dal_result op_inactive_id(dal_device_handle, uint32_t id) {
    uint32_t pin;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!pin_of_id(id, &pin)) return DAL_ERROR;
    // The id stays valid, so its owner can configure the pin again later without a new
    // reservation.
    program(inactive_word(pin, true));
    glb_pins()[pin].active = 0;
    return DAL_SUCCESS;
}

// The pin becomes an output of its function, keeping its pull and drive.
dal_result op_write_output_id(dal_device_handle, uint32_t id, uint32_t value) {
    uint32_t pin;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!pin_of_id(id, &pin)) return DAL_ERROR;
    // Pull and drive are read back because program rewrites the whole configuration register.
    const uint32_t now = read_config(pin);
    uint32_t word = TLMM_GPIO_CFG(pin, g.rt.pins[pin].entry->function, TLMM_OUTPUT,
                                  (now & TLMM_PULL_MASK) >> TLMM_PULL_SHIFT,
                                  (now & TLMM_DRIVE_MASK) >> TLMM_DRIVE_SHIFT) |
                    TLMM_SET_OUTPUT;
    // A value of 0 still drives the pin, to low, because TLMM_SET_OUTPUT is set in both cases.
    if (value != 0) word |= TLMM_OUTPUT_HIGH;
    return apply(word);
}

dal_result op_read_input_id(dal_device_handle, uint32_t id, uint32_t *value) {
    uint32_t pin;
    if (value == nullptr) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!pin_of_id(id, &pin)) return DAL_ERROR;
    *value = read_input(pin);
    return DAL_SUCCESS;
}

dal_result op_release_id(dal_device_handle, uint32_t id) {
    uint32_t pin;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!pin_of_id(id, &pin)) return DAL_ERROR;
    // Only the reservation ends; the pin keeps its configuration, level and active flag.
    g.rt.pins[pin].id = 0;
    return DAL_SUCCESS;
}

dal_result op_select_function_id(dal_device_handle, uint32_t id, uint32_t plain_gpio,
                                 const tlmm_gpio_settings *s) {
    uint32_t pin;
    if (s != nullptr && !settings_ok(*s)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!pin_of_id(id, &pin)) return DAL_ERROR;
    // Function 0 selects plain GPIO use, otherwise the board's function is restored.
    const uint32_t function = plain_gpio ? 0 : g.rt.pins[pin].entry->function;
    if (s != nullptr) return apply(TLMM_GPIO_CFG(pin, function, s->direction, s->pull, s->drive));
    // Without settings only the function changes.
    return apply((read_config(pin) & ~TLMM_FUNC_MASK) | function);
}

dal_result op_select_alternate(dal_device_handle, uint32_t id, uint32_t index) {
    uint32_t pin;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!pin_of_id(id, &pin) || index >= g.rt.pins[pin].alt_count) return DAL_ERROR;
    const tlmm_alt_config &a = g.rt.pins[pin].alt[index];
    // Alternates come from board data and must pass the same limits as settings from a caller.
    if (!settings_ok(tlmm_gpio_settings{a.direction, a.pull, a.drive})) return DAL_ERROR;
    return apply(TLMM_GPIO_CFG(pin, a.function, a.direction, a.pull, a.drive));
}

dal_result release_pin_id(uint32_t pin, uint32_t id) {
    // Id 0 marks a free pin and would match one, so it is refused.
    if (!valid_pin(pin) || id == 0) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (g.rt.pins[pin].id != id) return DAL_ERROR;
    g.rt.pins[pin].id = 0;
    return DAL_SUCCESS;
}

dal_result write_output_owned(uint32_t pin, uint32_t owner, uint32_t value) {
    if (!valid_pin(pin)) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    // With owner 0 this accepts only a pin that nobody reserved.
    if (g.rt.pins[pin].id != owner) return DAL_ERROR;
    write_output(pin, value);
    return DAL_SUCCESS;
}

dal_result read_input_owned(uint32_t pin, uint32_t owner, uint32_t *value) {
    if (!valid_pin(pin) || value == nullptr) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (g.rt.pins[pin].id != owner) return DAL_ERROR;
    *value = read_input(pin);
    return DAL_SUCCESS;
}

}  // namespace tlmm

using namespace tlmm;

extern "C" dal_result TLMM_GetGpioPinId(uint32_t pin, uint32_t *id) {
    if (!valid_pin(pin) || id == nullptr) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    pin_record &r = g.rt.pins[pin];
    if (r.id != 0) {
        log(1, "TLMM_GetGpioPinId:  GPIO ID for GPIO %d is already allocated to another entity.",
            pin);
        return DAL_ERROR;
    }
    // Pin 5 with the counter at 3 gives 0xFA00 | 3 = 0xFA03. Unlike the ids from TLMM_GetGpioId,
    // the low half is not the pin number, so the functions for these ids take the pin as well.
    r.id = (g.rt.pin_id_counter++ | (~pin << 8)) & 0xFFFFu;
    *id = r.id;
    return DAL_SUCCESS;
}
