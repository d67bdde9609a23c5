/*
 * USB stack start and driver registry.
 *
 * jstart_stack brings the USB device stack up from the start arguments the
 * USB start-up builds: the core OS layer, the drivers of the registration
 * and init tables, the device core, the controller devices of the OS bus
 * layer (each attached to the controller driver that serves its key), and
 * the enabled cores. A failed step undoes what was done before it, in
 * reverse. jstop_stack takes it all down again and writes the leak dump.
 *
 * The registry is a small driver model: drivers of two types (controller
 * drivers, by key; USB device drivers, by match score) and the devices
 * attached to them, each with the driver's context. Attach and detach run
 * under the registry mutex of the core OS layer.
 */
#pragma once

#include <stdint.h>

#include "jos.h"
#include "jslave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- stack start --------------------------------------------------------------- */
typedef struct jstart_args {
    jos_mem_region pools[JOS_MEM_POOLS];   /* the second may be empty */
    uint8_t controller_count;
    const jslave_controller *controllers;
} jstart_args;

/* 0, or the failed step's result: -22 without arguments, -12, or what the
 * OS layer, a driver table, the device core, the controller attach or a
 * core's enable answered. */
int jstart_stack(const jstart_args *args);
void jstop_stack(void);

/* ---- devices ------------------------------------------------------------------- */
typedef struct jdevice *jdevice_t;

/* Null without memory. */
jdevice_t jdevice_add(jdevice_t parent);
void jdevice_delete(jdevice_t dev);
/* "%s%ld" of name and unit (a name that needs more than 255 bytes is fatal);
 * 0 or -12. */
int j_device_set_nameunit(jdevice_t dev, const char *name, uint32_t unit);
const char *jdevice_get_name(jdevice_t dev);      /* "" when unnamed */
uint32_t jdevice_get_unit(jdevice_t dev);
jdevice_t jdevice_get_parent(jdevice_t dev);
void *jdevice_get_ivars(jdevice_t dev);
void jdevice_set_ivars(jdevice_t dev, void *ivars);
/* The driver's context; a device without one is fatal. */
void *jdevice_get_softc(jdevice_t dev);
uint32_t jdevice_get_bus_index(jdevice_t dev);
void jdevice_set_bus_index(jdevice_t dev, uint32_t index);
/* The argument of the attach (controller devices: the OS bus index). */
void *jdevice_get_arg(jdevice_t dev);

/* ---- drivers -------------------------------------------------------------------- */
enum {
    JDRIVER_TYPE_CONTROLLER = 1,
    JDRIVER_TYPE_USB_DEVICE = 2,
};

/* Slot order as registered; attach and detach are required. */
typedef struct jdriver_methods {
    int (*match)(jdevice_t dev);            /* score; the highest positive wins */
    int (*attach)(jdevice_t dev);
    int (*detach)(jdevice_t dev);
    int (*suspend)(jdevice_t dev);
    int (*resume)(jdevice_t dev);
    int (*ioctl)(jdevice_t dev, uint32_t code, void *arg);
    void (*uninit)(void);
} jdriver_methods;

/* 0; -22 (no name, no methods, attach or detach missing, unknown type);
 * -12. The newest driver comes first. */
int jdriver_register(uint32_t type, const jdriver_methods *methods, const char *name, uint32_t key,
                     uint16_t context_size);
/* 0 or the driver's error; -2 when no driver serves the device; -22 for a
 * null device or an unknown type; -12. */
int jdriver_attach(uint32_t type, jdevice_t dev, uint32_t key, void *arg);
void jdriver_detach(jdevice_t dev);
/* Every driver's uninit, its record freed; then the registration table's
 * unregister functions, last first. */
void jdrivers_uninit(void);
/* 0 when the driver has no such method. */
int jdriver_suspend(jdevice_t dev);
int jdriver_resume(jdevice_t dev);

/* A controller device served by the driver of the key, attached under the
 * registry mutex: 0, -12, or the attach's error (the device is deleted). */
int add_generic_controller_ex(uint32_t key, void *arg, jdevice_t *out);
void remove_generic_controller_ex(jdevice_t dev);

/* ---- driver tables ------------------------------------------------------------- */
/* Registration table: pairs run at start (register) and at stop
 * (unregister, last first). Init table: null-terminated; each runs once at
 * start, and a non-zero result fails the start. The system's tables are in
 * jstart_tables.cpp; tests and bring-up may set their own before the start. */
typedef struct jdriver_registration {
    int (*reg)(void);
    void (*unreg)(void);
    uint8_t registered;
} jdriver_registration;
typedef int (*jdriver_init_fn)(void);
void jstart_set_driver_tables(jdriver_registration *registrations, uint32_t count,
                              const jdriver_init_fn *init_table);

#ifdef __cplusplus
}
#endif
