// GPIO access over the pin-control interface: one pin reserved by id for
// each call and released on every path, and the customer module's GPIO
// calls, each under the monitor's table token.
#include "blv_gpio.h"

#include <iterator>

#include "blv_gpio_state.h"
#include "blv_print.h"
#include "zvapi_tlmm.h"

namespace blv_gpio_internal {

// A linear search of the monitor's table, giving a pointer into the table itself so that callers
// can overwrite the entry in place. A GPIO that is not listed gives nullptr, which callers must
// check.
Entry *entry_of(uint32_t gpio) {
    for (uint32_t i = 0; i < g_monitor.entries; ++i)
        if (g_monitor.table[i].gpio == gpio) return &g_monitor.table[i];
    return nullptr;
}

// Getting the flag with TX_OR_CLEAR also clears it, so one holder at a time passes and others wait
// without limit. The token does not nest: a second one taken in the same call would wait for
// itself, which is why the at_ calls use the blv_gpio_ functions and not each other.
TableToken::TableToken() : held_(g_monitor.events_made) {
    uint32_t got = 0;
    if (held_) tx_event_flags_get(&g_monitor.events, kTableToken, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
}

// held_ keeps what the constructor saw, so a token made before the event flags existed sets
// nothing here.
TableToken::~TableToken() {
    if (held_) tx_event_flags_set(&g_monitor.events, kTableToken, TX_OR);
}

}  // namespace blv_gpio_internal

namespace {

using namespace blv_gpio_internal;

constexpr uint32_t kInput = 0, kOutput = 1;
constexpr uint32_t kNoPull = 0, kPullUp = 3;
constexpr const char *kPullNames[] = {"NO_PULL", "PULL_DOWN", "KEEPER", "PULL_UP"};
constexpr const char *kDriveNames[] = {"2MA", "4MA", "6MA", "8MA", "10MA", "12MA", "14MA", "16MA"};

void fail_line(const char *function, int line) { blv_printf("%s():%d\r\n", function, line); }

// A pin reserved for one call; released however the call ends.
class PinId {
public:
    explicit PinId(uint32_t gpio) : config_{gpio, 0, 0, 0, 0} {
        ok_ = zvapi_TLMM_Get_Gpio_ID(&config_, &id_) == ZVAPI_TLMM_OK;
    }
    ~PinId() {
        // Only a pin that was really reserved is given back, with the same configuration it was
        // reserved with.
        if (ok_) zvapi_TLMM_Release_Gpio_ID(&config_, id_);
    }
    // A copy would release the same id a second time.
    PinId(const PinId &) = delete;
    PinId &operator=(const PinId &) = delete;
    bool ok() const { return ok_; }
    uint32_t id() const { return id_; }

private:
    zvapi_tlmm_config config_;
    uint32_t id_ = 0;
    bool ok_;
};

// The pin's configuration with a new direction and pull; the function is
// kept or given.
bool configure(const PinId &pin, uint32_t gpio, uint32_t direction, uint32_t pull, const uint32_t *function) {
    zvapi_tlmm_config c{};
    // Starting from the current configuration keeps the fields not overwritten below, such as the
    // drive strength.
    if (zvapi_TLMM_Get_Config(gpio, &c) != ZVAPI_TLMM_OK) return false;
    c.pin = gpio;
    c.direction = direction;
    c.pull = pull;
    if (function != nullptr) c.function = *function;
    return zvapi_TLMM_Config_Gpio(pin.id(), &c) == ZVAPI_TLMM_OK;
}

// Callers already hold the table token, so the mode cannot change under other token holders
// between this check and the pin access.
bool excluded(uint32_t gpio) { return blv_gpio_monitor_mode_get(gpio) == BLV_GPIO_MODE_EXCLUDED; }

const char *name_in(const char *const *names, size_t count, uint32_t value) {
    return value < count ? names[value] : "???";
}

}  // namespace

extern "C" {

// A failure and a low pin both return 0; only the printed line tells them apart.
int blv_gpio_get_value(uint32_t gpio, int reconfigure) {
    PinId pin(gpio);
    if (!pin.ok()) {
        fail_line(__func__, __LINE__);
        return 0;
    }
    if (reconfigure && !configure(pin, gpio, kInput, kNoPull, nullptr)) {
        fail_line(__func__, __LINE__);
        return 0;
    }
    uint32_t level = 0;
    if (zvapi_TLMM_Read_Gpio(pin.id(), gpio, &level) != ZVAPI_TLMM_OK) {
        fail_line(__func__, __LINE__);
        return 0;
    }
    return level == 1 ? 1 : 0;
}

int blv_gpio_set_value(uint32_t gpio, uint32_t level, int reconfigure) {
    PinId pin(gpio);
    if (!pin.ok()) {
        fail_line(__func__, __LINE__);
        return -1;
    }
    zvapi_tlmm_config now{};
    if (reconfigure) {
        const uint32_t function = 0;
        // The present pull is read first because configure() overwrites the pull with whatever it
        // is given.
        if (zvapi_TLMM_Get_Config(gpio, &now) != ZVAPI_TLMM_OK ||
            !configure(pin, gpio, kOutput, now.pull, &function)) {
            fail_line(__func__, __LINE__);
            return -1;
        }
    }
    // Read again after any reconfiguring, so the direction test below sees the pin as it now is.
    if (zvapi_TLMM_Get_Config(gpio, &now) != ZVAPI_TLMM_OK) {
        fail_line(__func__, __LINE__);
        return -1;
    }
    // An input is left undriven and still reported as 0, so a caller that must tell the difference
    // checks the direction itself.
    if (now.direction != kOutput) return 0;
    if (zvapi_TLMM_Drive_Gpio(pin.id(), gpio, level != 0 ? 1 : 0) != ZVAPI_TLMM_OK) {
        fail_line(__func__, __LINE__);
        return -1;
    }
    return 0;
}

int blv_gpio_config_show(uint32_t gpio) {
    zvapi_tlmm_config c{};
    if (zvapi_TLMM_Get_Config(gpio, &c) != ZVAPI_TLMM_OK) {
        blv_printf("zvapi_TLMM_Get_Config failed\r\n");
        return -1;
    }
    blv_printf("%-8s %-8s %-8s %-12s %-8s\r\n", "PIN", "FUNC", "DIR", "PULL", "DRIVE");
    blv_printf("%-8d %-8d %-8s %-12s %-8s\r\n", int(c.pin), int(c.function), c.direction == kOutput ? "OUTPUT" : "INPUT",
               name_in(kPullNames, std::size(kPullNames), c.pull), name_in(kDriveNames, std::size(kDriveNames), c.drive));
    return 0;
}

int at_readGpio(uint32_t gpio) {
    TableToken token;
    if (excluded(gpio)) return 0;
    const int level = blv_gpio_get_value(gpio, 1);
    // Watched again from the level the module has just seen.
    if (Entry *e = entry_of(gpio)) *e = {gpio, BLV_GPIO_MODE_INPUT, level};
    return level;
}

void at_writeGpio(uint32_t gpio, int level) {
    TableToken token;
    if (excluded(gpio)) return;
    blv_gpio_set_value(gpio, level != 0 ? 1 : 0, 1);
    if (Entry *e = entry_of(gpio)) *e = {gpio, BLV_GPIO_MODE_OUTPUT, kLevelUnknown};
}

int at_readGpioDirect(uint32_t gpio) {
    TableToken token;
    // Without reconfiguring, the pin's setup and its monitor entry both stay as they are.
    return excluded(gpio) ? 0 : blv_gpio_get_value(gpio, 0);
}

int at_writeGpioDirect(uint32_t gpio, int level) {
    TableToken token;
    if (excluded(gpio)) return 1;
    // Writing an input fails: it is not driven.
    zvapi_tlmm_config now{};
    // Checked here because blv_gpio_set_value() returns 0 for an input too, which would turn into
    // 1 below. If this read fails, the call goes on and normally fails there.
    if (zvapi_TLMM_Get_Config(gpio, &now) == ZVAPI_TLMM_OK && now.direction != kOutput) return 0;
    return blv_gpio_set_value(gpio, level != 0 ? 1 : 0, 0) == 0 ? 1 : 0;
}

int at_configGpio(uint32_t gpio, uint8_t direction, uint8_t pull) {
    if (direction > 1) {
        blv_printf("Error: %s():%d: invalide direction = %d\r\n", "at_configGpio", __LINE__, int(direction));
        return 0;
    }
    if (pull > kPullUp) {
        blv_printf("Error: %s():%d: invalide mode = %d\r\n", "at_configGpio", __LINE__, int(pull));
        return 0;
    }
    TableToken token;
    // Declared after the token, so the pin is released before the token is given back.
    PinId pin(gpio);
    // The module's direction is the reverse of the pin-control one: direction 1 with pull 3
    // becomes kInput (0) with kPullUp (3). The function is kept.
    if (!pin.ok() || !configure(pin, gpio, direction == 0 ? kOutput : kInput, pull, nullptr)) {
        blv_printf("Error: %s():%d: fail\r\n", "at_configGpio", __LINE__);
        return 0;
    }
    return 1;
}

int at_getGpioConfig(uint32_t gpio, uint32_t *direction, uint32_t *pull) {
    // Refused before the token is taken; on each failure the outputs stay unwritten.
    if (direction == nullptr || pull == nullptr) return 0;
    TableToken token;
    zvapi_tlmm_config c{};
    if (zvapi_TLMM_Get_Config(gpio, &c) != ZVAPI_TLMM_OK) {
        fail_line("at_getGpioConfig", __LINE__);
        return 0;
    }
    // Values outside the module's encoding are refused, so what is returned can be passed back to
    // at_configGpio().
    if (c.direction > kOutput || c.pull > kPullUp) return 0;
    *direction = c.direction == kOutput ? 0 : 1;
    *pull = c.pull;
    return 1;
}

int at_getGpio_Config(uint32_t gpio) {
    TableToken token;
    return blv_gpio_config_show(gpio) == 0 ? 0 : 1;
}

}  // extern "C"
