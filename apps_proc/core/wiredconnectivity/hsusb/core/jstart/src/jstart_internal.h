// The driver registry's and the stack start's state.
#pragma once

#include "jstart.h"

struct jdriver_rec;

struct jdevice {
    jdriver_rec *driver;       // attached to, or null
    void *ivars;
    void *softc;               // the driver's context
    uint32_t bus_index;
    jdevice *parent;
    uint32_t unit;
    char *nameunit;
    uint32_t type;             // 1 controller, 2 USB device
    void *arg;
    jdevice *next;             // in the driver's device list
};

struct jdriver_rec {
    const jdriver_methods *methods;
    uint32_t type;
    const char *name;
    uint32_t key;
    uint8_t users;
    uint8_t next_unit;
    uint16_t context_size;
    jdevice *devices;
    jdriver_rec *next;
};

namespace jstart {

constexpr uint32_t kMaxControllers = 4;

struct State {
    jdriver_rec *drivers;      // newest first
    uint32_t unknown_count;    // running number of devices no driver took
    jdriver_registration *registrations;
    uint32_t registration_count;
    const jdriver_init_fn *init_table;
    bool tables_set;
    // The running stack.
    bool started;
    uint8_t *kinds;            // controller kinds, copied at start
    uint8_t controller_count;
    jslave_controller controllers[kMaxControllers];
    jdevice *hw[kMaxControllers];   // controller devices of the OS bus cores
};
extern State g;

// The system's tables (jstart_tables.cpp).
extern jdriver_registration system_registrations[];
extern const uint32_t system_registration_count;
extern const jdriver_init_fn system_init_table[];

// Tests: everything back to the state of a fresh process.
void reset();

}  // namespace jstart
