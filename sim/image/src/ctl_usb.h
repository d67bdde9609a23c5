// The simulated USB host on the chip's USB port, as a PC on the cable, and
// the apps.ctl commands "usb ...".
//
// The cable's state is kept in the run directory's file "usb_cable" ("1"
// plugged, "0" unplugged), so it outlives chip restarts; each boot captures
// every transfer to "usb.pcap" there.
#pragma once

#include <string>

#include "sim_control.h"

#define USB_CABLE_FILE "usb_cable"
#define USB_CAPTURE_FILE "usb.pcap"

// Starts the host's thread: plugs the cable when the file says so (or has
// no file) and enumerates whenever the device presents itself.
void usb_host_start(const std::string &run_dir);
void usb_host_stop();
void add_usb_commands(SimControlSocket &ctl);
