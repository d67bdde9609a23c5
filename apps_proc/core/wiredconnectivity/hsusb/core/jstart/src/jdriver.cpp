// Devices and the driver registry of the USB stack.
#include <string.h>

#include "blv_print.h"
#include "err.h"
#include "hsu_log.h"
#include "jstart.h"
#include "jstart_internal.h"

namespace jstart {

// One instance serves both source files of this module: the driver list and the unknown-device
// counter are used here, while the start code keeps its controller copies, attached hardware
// devices and driver tables in it.
State g;

namespace {

constexpr uint32_t kNameUnitSlack = 10;
constexpr uint32_t kNameUnitMax = 255;
constexpr int kNoDriver = -2;

// Walks from the head, where jdriver_register puts new records, so when two controller drivers
// share a key the one registered last serves it.
jdriver_rec *controller_driver(uint32_t key) {
    for (jdriver_rec *d = g.drivers; d != nullptr; d = d->next)
        if (d->type == JDRIVER_TYPE_CONTROLLER && d->key == key) return d;
    return nullptr;
}

void *new_context(const jdriver_rec *d) {
    // A driver with context size 0 gets null here without an error, so callers must look at
    // context_size to tell that from a failed allocation.
    return d->context_size != 0 ? JOS_MALLOC(d->context_size) : nullptr;
}

void bind(jdevice *dev, jdriver_rec *d) {
    dev->driver = d;
    ++d->users;
    dev->next = nullptr;
    // Walks the links rather than the devices, so an empty list needs no special case and the
    // device lands at the tail, in attach order.
    jdevice **at = &d->devices;
    while (*at != nullptr) at = &(*at)->next;
    *at = dev;
}

// The driver's context, the device's name from the driver's next unit, and
// the driver's attach; what fails leaves the device as it was.
int attach_to(jdevice *dev, jdriver_rec *d, void *arg, uint32_t type) {
    // The context has to exist before the driver's attach runs, because jdevice_get_softc is fatal
    // on a device without one.
    dev->softc = new_context(d);
    if (d->context_size != 0 && dev->softc == nullptr) {
        HSU_ULOG(HSU_LOG_ENG, "JDRIVER, cannot_create_softc_size %u", d->context_size);
        return HSU_OS_ENOMEM;
    }
    dev->arg = arg;
    dev->type = type;
    int rc = j_device_set_nameunit(dev, d->name, d->next_unit);
    if (rc == 0) rc = d->methods->attach(dev);
    if (rc != 0) {
        if (dev->softc != nullptr) JOS_FREE(dev->softc);
        dev->softc = nullptr;
        return rc;
    }
    // Only a successful attach uses up a unit number: if unit 0 fails to attach, the next device
    // tries as unit 0 again. Binding also comes last, so during its own attach the device has no
    // driver set yet.
    ++d->next_unit;
    bind(dev, d);
    return 0;
}

int jdriver_controller_attach(jdevice *dev, uint32_t key, void *arg) {
    if (dev == nullptr) {
        HSU_ULOG(HSU_LOG_ENG, "JDRIVER, device_is_null");
        return HSU_OS_EINVAL;
    }
    jdriver_rec *d = controller_driver(key);
    if (d == nullptr) return kNoDriver;
    return attach_to(dev, d, arg, JDRIVER_TYPE_CONTROLLER);
}

// The USB device driver that scores highest (the first of equal scores);
// each match sees a context of its own, freed again.
int jdriver_usb_attach(jdevice *dev, void *arg) {
    jdriver_rec *best = nullptr;
    // Starting at 0 means a driver that scores 0 or less is never chosen.
    int best_score = 0;
    for (jdriver_rec *d = g.drivers; d != nullptr; d = d->next) {
        if (d->type != JDRIVER_TYPE_USB_DEVICE || d->methods->match == nullptr) continue;
        dev->softc = new_context(d);
        const int score = d->methods->match(dev);
        if (dev->softc != nullptr) JOS_FREE(dev->softc);
        // Nothing that match stores in its context reaches attach; attach_to allocates a new one
        // for the winner.
        dev->softc = nullptr;
        // The strict comparison keeps the earlier of two equals: with scores 5, 8, 8 in list order
        // the second driver wins, which is the more recently registered of the two eights.
        if (score > best_score) {
            best = d;
            best_score = score;
        }
    }
    if (best == nullptr) {
        dev->arg = arg;
        dev->type = JDRIVER_TYPE_USB_DEVICE;
        // Unserved devices still get a name, "unknown0", then "unknown1" and so on, but are not
        // bound, so a later jdriver_detach finds no driver and returns.
        j_device_set_nameunit(dev, "unknown", g.unknown_count++);
        return kNoDriver;
    }
    const int rc = attach_to(dev, best, arg, JDRIVER_TYPE_USB_DEVICE);
    if (rc != 0) hsu_log_str_2(HSU_LOG_ENG, "JDRIVER, cannot_attach %s, rc %u", best->name, uint32_t(rc));
    return rc;
}

jdevice &checked(jdevice_t dev) {
    // Callers rely on ERR_FATAL not returning, since the pointer is dereferenced right after.
    if (dev == nullptr) ERR_FATAL(0, 0, 0);
    return *dev;
}

}  // namespace

// Frees nothing: driver records and devices still linked are simply forgotten, so they must be
// released beforehand or their memory given up as a whole.
void reset() { g = State{}; }

}  // namespace jstart

using jstart::g;

extern "C" {

// ---- devices -----------------------------------------------------------------------

jdevice_t jdevice_add(jdevice_t parent) {
    auto *dev = static_cast<jdevice *>(JOS_MALLOC(sizeof(jdevice)));
    // Only the parent is written, while name, context and driver are later tested against null, so
    // this depends on JOS_MALLOC returning zeroed memory.
    if (dev != nullptr) dev->parent = parent;
    return dev;
}

// Does not detach: a device still bound would stay linked in its driver's list after being freed,
// so jdriver_detach has to come first.
void jdevice_delete(jdevice_t dev) {
    if (dev == nullptr) return;
    if (dev->nameunit != nullptr) JOS_FREE(dev->nameunit);
    JOS_FREE(dev);
}

int j_device_set_nameunit(jdevice_t dev, const char *name, uint32_t unit) {
    jdevice &d = jstart::checked(dev);
    // The slack covers the digits and the terminator: "abc" gives 3 + 10 = 13 bytes. A name of 245
    // characters just reaches the limit of 255, and one of 246 is fatal.
    const uint32_t size = uint32_t(strlen(name != nullptr ? name : "")) + jstart::kNameUnitSlack;
    if (size > jstart::kNameUnitMax) ERR_FATAL(size, jstart::kNameUnitMax, 0);
    auto *buf = static_cast<char *>(JOS_MALLOC(size));
    if (buf == nullptr) return HSU_OS_ENOMEM;
    blv_snprintf(buf, size, "%s%ld", name != nullptr ? name : "", long(unit));
    // The old name goes only once the new one is complete, so a failed allocation leaves the
    // device with its previous name and unit.
    if (d.nameunit != nullptr) JOS_FREE(d.nameunit);
    d.nameunit = buf;
    d.unit = unit;
    return 0;
}

const char *jdevice_get_name(jdevice_t dev) {
    const jdevice &d = jstart::checked(dev);
    // The string belongs to the device and is valid until the next rename or jdevice_delete.
    return d.nameunit != nullptr ? d.nameunit : "";
}

uint32_t jdevice_get_unit(jdevice_t dev) { return jstart::checked(dev).unit; }
jdevice_t jdevice_get_parent(jdevice_t dev) { return jstart::checked(dev).parent; }
void *jdevice_get_ivars(jdevice_t dev) { return jstart::checked(dev).ivars; }
void jdevice_set_ivars(jdevice_t dev, void *ivars) { jstart::checked(dev).ivars = ivars; }
uint32_t jdevice_get_bus_index(jdevice_t dev) { return jstart::checked(dev).bus_index; }
void jdevice_set_bus_index(jdevice_t dev, uint32_t index) { jstart::checked(dev).bus_index = index; }
void *jdevice_get_arg(jdevice_t dev) { return jstart::checked(dev).arg; }

void *jdevice_get_softc(jdevice_t dev) {
    const jdevice &d = jstart::checked(dev);
    if (d.softc == nullptr) ERR_FATAL(0, 0, 0);
    return d.softc;
}

// ---- drivers ------------------------------------------------------------------------

int jdriver_register(uint32_t type, const jdriver_methods *methods, const char *name, uint32_t key,
                     uint16_t context_size) {
    if (name == nullptr) {
        HSU_ULOG(HSU_LOG_ENG, "JDRIVER, name_is_null");
        return HSU_OS_EINVAL;
    }
    if (methods == nullptr) {
        hsu_log_str_1(HSU_LOG_ENG, "JDRIVER, jdriver_register %s, methods_is_null", name);
        return HSU_OS_EINVAL;
    }
    if (methods->attach == nullptr || methods->detach == nullptr) {
        hsu_log_str_1(HSU_LOG_ENG, "JDRIVER, jdriver_register %s, some_methods_is_null", name);
        return HSU_OS_EINVAL;
    }
    if (type != JDRIVER_TYPE_CONTROLLER && type != JDRIVER_TYPE_USB_DEVICE) {
        hsu_log_str_2(HSU_LOG_ENG, "JDRIVER, jdriver_register %s, unknown_driver_type %d", name, type);
        return HSU_OS_EINVAL;
    }
    auto *d = static_cast<jdriver_rec *>(JOS_MALLOC(sizeof(jdriver_rec)));
    if (d == nullptr) return HSU_OS_ENOMEM;
    // The method table and the name are kept by pointer, not copied, so both must outlive the
    // record.
    d->methods = methods;
    d->type = type;
    d->name = name;
    d->key = key;
    d->context_size = context_size;
    d->next = g.drivers;
    g.drivers = d;
    return 0;
}

// Takes no lock itself; add_generic_controller_ex holds the registry mutex around this call.
int jdriver_attach(uint32_t type, jdevice_t dev, uint32_t key, void *arg) {
    switch (type) {
    case JDRIVER_TYPE_CONTROLLER: return jstart::jdriver_controller_attach(dev, key, arg);
    case JDRIVER_TYPE_USB_DEVICE:
        if (dev == nullptr) {
            HSU_ULOG(HSU_LOG_ENG, "JDRIVER, device_is_null");
            return HSU_OS_EINVAL;
        }
        return jstart::jdriver_usb_attach(dev, arg);
    default:
        HSU_ULOG(HSU_LOG_ENG, "JDRIVER, unknown_dev_type %u", type);
        return HSU_OS_EINVAL;
    }
}

void jdriver_detach(jdevice_t dev) {
    jdevice &d = jstart::checked(dev);
    jdriver_rec *drv = d.driver;
    if (drv == nullptr) {
        HSU_ULOG(HSU_LOG_ENG, "JDRIVER, driver_is_null");
        return;
    }
    // Runs while the context is still there, as the driver may need it to shut down; its result is
    // ignored, and the device is unbound whatever it answers.
    drv->methods->detach(dev);
    if (d.softc != nullptr) JOS_FREE(d.softc);
    d.softc = nullptr;
    --drv->users;
    for (jdevice **at = &drv->devices; *at != nullptr; at = &(*at)->next) {
        if (*at == dev) {
            *at = dev->next;
            break;
        }
    }
    // Cleared only after the unlinking above, which reads the same link to close the gap in the
    // list.
    d.next = nullptr;
    d.driver = nullptr;
}

void jdrivers_uninit(void) {
    // Each record is unlinked before its uninit runs, newest driver first. Devices must be
    // detached by now, since a bound one would keep a pointer to a freed record; the stop and undo
    // paths remove the hardware before calling this.
    while (g.drivers != nullptr) {
        jdriver_rec *d = g.drivers;
        g.drivers = d->next;
        if (d->methods->uninit != nullptr) d->methods->uninit();
        JOS_FREE(d);
    }
    for (uint32_t i = g.registration_count; i-- > 0;) {
        jdriver_registration &r = g.registrations[i];
        // Only entries whose register function succeeded are unregistered, and clearing the flag
        // keeps a second call from doing it again.
        if (r.registered && r.unreg != nullptr) r.unreg();
        r.registered = 0;
    }
}

int jdriver_suspend(jdevice_t dev) {
    const jdevice &d = jstart::checked(dev);
    return d.driver != nullptr && d.driver->methods->suspend != nullptr ? d.driver->methods->suspend(dev) : 0;
}

int jdriver_resume(jdevice_t dev) {
    const jdevice &d = jstart::checked(dev);
    return d.driver != nullptr && d.driver->methods->resume != nullptr ? d.driver->methods->resume(dev) : 0;
}

int add_generic_controller_ex(uint32_t key, void *arg, jdevice_t *out) {
    jdevice_t dev = jdevice_add(nullptr);
    if (dev == nullptr) return HSU_OS_ENOMEM;
    jdevice_set_ivars(dev, arg);
    jos_registry_lock();
    const int rc = jdriver_attach(JDRIVER_TYPE_CONTROLLER, dev, key, arg);
    jos_registry_unlock();
    if (rc != 0) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_INIT, err_driver_attach, rc %u", rc);
        // Needs no lock: a failed attach never binds, so the registry holds no pointer to this
        // device.
        jdevice_delete(dev);
        return rc;
    }
    // Written on success only; after an error the caller's handle keeps its old value.
    if (out != nullptr) *out = dev;
    return 0;
}

void remove_generic_controller_ex(jdevice_t dev) {
    if (dev == nullptr) return;
    jos_registry_lock();
    jdriver_detach(dev);
    // Must follow the detach, which takes the device out of the driver's list; a device without a
    // driver is still freed here.
    jdevice_delete(dev);
    jos_registry_unlock();
}

}  // extern "C"
