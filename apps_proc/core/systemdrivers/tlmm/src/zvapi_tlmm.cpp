// Application interface of the pin multiplexer, for kernel callers and user
// modules.
#include "zvapi_tlmm.h"

#include "tlmm_internal.h"
#include "zvrt_mem.h"

namespace {

// Modules hand this record over as raw bytes and copy_in moves exactly its size, so five 32-bit
// words without padding are part of the binary interface. Another field would change what modules
// must supply.
static_assert(sizeof(zvapi_tlmm_config) == 20, "module record");

// ready becomes true only when the attach succeeds. Until then the entry points answer
// ZVAPI_TLMM_NOT_READY, so tlmm is not used before it holds a handle.
struct zvapi_state {
    bool ready;
    dal_device_handle tlmm;
};

zvapi_state g_api;

// Runs before TLMM_GPIO_CFG packs the fields, because an oversized one can reach its neighbour: a
// drive of 8 shifted by 6 is bit 9, the register's output enable. The pin number is not checked
// here; configure_owned refuses a bad one.
bool config_ok(const zvapi_tlmm_config &c) {
    return c.function <= TLMM_FUNC_MASK && c.direction <= TLMM_OUTPUT && c.pull <= TLMM_PULL_UP &&
           c.drive <= TLMM_DRIVE_MAX;
}

// A module's record, copied in while the request runs.
bool copy_in(zvapi_tlmm_config *c, uint32_t addr) {
    // Later checks and the packing work on this kernel copy, so a module that changes its memory
    // meanwhile cannot alter a value already checked.
    return zvrt_copy_from_user(c, sizeof *c, addr, sizeof *c) == 0;
}

bool copy_out(uint32_t addr, uint32_t value) {
    return zvrt_copy_to_user(addr, sizeof value, &value, sizeof value) == 0;
}

}  // namespace

extern "C" {

// Has to run before the other entry points can succeed. A failed attach leaves ready false, and a
// later call tries again.
void zvapi_tlmm(void) {
    g_api.ready = dal_device_attach(DAL_DEVICE_ID_TLMM, &g_api.tlmm) == DAL_SUCCESS;
}

int32_t zvapi_TLMM_Get_Gpio_ID(const zvapi_tlmm_config *config, uint32_t *id) {
    if (!g_api.ready) return ZVAPI_TLMM_NOT_READY;
    if (config == nullptr || id == nullptr) return ZVAPI_TLMM_BAD_ARGUMENT;
    // Only the pin of the record matters here. A pin already reserved and a pin that does not
    // exist give the same answer.
    return TLMM_GetGpioPinId(config->pin, id) == DAL_SUCCESS ? ZVAPI_TLMM_OK : ZVAPI_TLMM_BAD_ARGUMENT;
}

int32_t zvapi_TLMM_Release_Gpio_ID(const zvapi_tlmm_config *config, uint32_t id) {
    if (!g_api.ready) return ZVAPI_TLMM_NOT_READY;
    if (config == nullptr) return ZVAPI_TLMM_BAD_ARGUMENT;
    // The id must be the one the pin holds now, so an id left over from an earlier reservation
    // cannot end the present one.
    return tlmm::release_pin_id(config->pin, id) == DAL_SUCCESS ? ZVAPI_TLMM_OK
                                                                 : ZVAPI_TLMM_BAD_ARGUMENT;
}

// Id 0 would name every pin nobody reserved: the interface acts only on
// pins the caller reserved.
int32_t zvapi_TLMM_Config_Gpio(uint32_t id, const zvapi_tlmm_config *config) {
    if (!g_api.ready) return ZVAPI_TLMM_NOT_READY;
    if (config == nullptr || id == 0 || !config_ok(*config)) return ZVAPI_TLMM_BAD_ARGUMENT;
    const uint32_t word = TLMM_GPIO_CFG(config->pin, config->function, config->direction,
                                        config->pull, config->drive);
    return tlmm::configure_owned(&word, 1, 1, id) == DAL_SUCCESS ? ZVAPI_TLMM_OK
                                                                  : ZVAPI_TLMM_BAD_ARGUMENT;
}

int32_t zvapi_TLMM_Drive_Gpio(uint32_t id, uint32_t pin, uint32_t value) {
    if (!g_api.ready) return ZVAPI_TLMM_NOT_READY;
    if (id == 0) return ZVAPI_TLMM_BAD_ARGUMENT;
    // Only exactly 1 drives the pin high; 0, 2 and 0xFFFFFFFF all drive it low.
    return tlmm::write_output_owned(pin, id, value == 1 ? 1 : 0) == DAL_SUCCESS
               ? ZVAPI_TLMM_OK
               : ZVAPI_TLMM_BAD_ARGUMENT;
}

int32_t zvapi_TLMM_Read_Gpio(uint32_t id, uint32_t pin, uint32_t *value) {
    if (!g_api.ready) return ZVAPI_TLMM_NOT_READY;
    if (id == 0 || value == nullptr) return ZVAPI_TLMM_BAD_ARGUMENT;
    return tlmm::read_input_owned(pin, id, value) == DAL_SUCCESS ? ZVAPI_TLMM_OK
                                                                  : ZVAPI_TLMM_BAD_ARGUMENT;
}

int32_t zvapi_TLMM_Get_Config(uint32_t pin, zvapi_tlmm_config *out) {
    if (!g_api.ready) return ZVAPI_TLMM_NOT_READY;
    tlmm_pin_config c{};
    // Reads into a local first, so *out stays untouched on failure. No id is asked for: looking at
    // a pin needs no reservation.
    if (out == nullptr || tlmm_get_pin_config(g_api.tlmm, pin, &c) != DAL_SUCCESS)
        return ZVAPI_TLMM_BAD_ARGUMENT;
    *out = zvapi_tlmm_config{c.pin, c.function, c.direction, c.pull, c.drive};
    return ZVAPI_TLMM_OK;
}

// Changes the function alone: direction, pull and drive come from the present configuration. The
// pin is reserved just for this one change, so a pin somebody else holds is refused and left as it
// was.
int32_t gpio_set_function(uint32_t gpio, uint32_t function) {
    zvapi_tlmm_config c{};
    int32_t r = zvapi_TLMM_Get_Config(gpio, &c);
    if (r != ZVAPI_TLMM_OK) return r;
    c.function = function;
    uint32_t id = 0;
    r = zvapi_TLMM_Get_Gpio_ID(&c, &id);
    if (r != ZVAPI_TLMM_OK) return r;
    r = zvapi_TLMM_Config_Gpio(id, &c);
    // Runs whether or not the configuration succeeded, so a refused function leaves no reservation
    // behind; the caller still gets the result of the configuration.
    zvapi_TLMM_Release_Gpio_ID(&c, id);
    return r;
}

// The meaning of the words depends on the call: the record's address is word0 for reserving and
// releasing, but word1 for configuring, where word0 is the id. Module addresses are used only
// through copy_in and copy_out.
int32_t zvapi_tlmm_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t,
                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                            uint32_t) {
    if (!g_api.ready) return ZVAPI_TLMM_NOT_READY;
    zvapi_tlmm_config config{};
    switch (id) {
    case ZVAPI_TLMM_GET_GPIO_ID: {
        uint32_t gpio_id = 0;
        if (!copy_in(&config, word0)) return ZVAPI_TLMM_BAD_ARGUMENT;
        const int32_t r = zvapi_TLMM_Get_Gpio_ID(&config, &gpio_id);
        if (r != ZVAPI_TLMM_OK) return r;
        // An id the module cannot receive is no reservation.
        if (!copy_out(word1, gpio_id)) {
            tlmm::release_pin_id(config.pin, gpio_id);
            return ZVAPI_TLMM_BAD_ARGUMENT;
        }
        return ZVAPI_TLMM_OK;
    }
    case ZVAPI_TLMM_RELEASE_GPIO_ID:
        if (!copy_in(&config, word0)) return ZVAPI_TLMM_BAD_ARGUMENT;
        return zvapi_TLMM_Release_Gpio_ID(&config, word1);
    case ZVAPI_TLMM_CONFIG_GPIO:
        if (!copy_in(&config, word1)) return ZVAPI_TLMM_BAD_ARGUMENT;
        return zvapi_TLMM_Config_Gpio(word0, &config);
    case ZVAPI_TLMM_DRIVE_GPIO:
        return zvapi_TLMM_Drive_Gpio(word0, word1, a0);
    case ZVAPI_TLMM_READ_GPIO: {
        uint32_t value = 0;
        // The level goes through a kernel local. When the copy out fails there is nothing to undo,
        // unlike a reservation.
        const int32_t r = zvapi_TLMM_Read_Gpio(word0, word1, &value);
        if (r != ZVAPI_TLMM_OK) return r;
        return copy_out(a0, value) ? ZVAPI_TLMM_OK : ZVAPI_TLMM_BAD_ARGUMENT;
    }
    default:
        return ZVAPI_TLMM_NOT_READY;   // a number of the row that nothing serves
    }
}

}  // extern "C"
