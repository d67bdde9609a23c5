// The driver tables of the USB stack: the registration table (empty here)
// and the init table, which registers the controller driver.
#include "jstart_internal.h"
#include "udc_usb3.h"

namespace jstart {

jdriver_registration system_registrations[1] = {};
const uint32_t system_registration_count = 0;

const jdriver_init_fn system_init_table[] = {
    udc_usb3_dcd_init,
    nullptr,
};

}  // namespace jstart
