// The simulated USB host on the chip's USB port, as a PC on the cable, and
// the apps.ctl commands "usb ...".
//
// The cable's state is kept in the run directory's file "usb_cable" ("1"
// plugged, "0" unplugged), so it outlives chip restarts, and so is the
// autosuspend delay in "usb_autosuspend" ("off" or milliseconds); each boot captures
// every transfer to "usb.pcap" there. The first standard-ECM function on
// the bus (its data interface set to alternate 1) carries Ethernet frames to
// and from the datagram socket "usb-net.sock", one frame per datagram, and
// each boot captures them to "usb-net.pcap" (datagrams sent while no such
// function is on the bus are dropped). The first vendor-specific network
// function's control channel is the datagram socket "usb-net-ctl.sock":
// each datagram goes out as an encapsulated command, each response the
// function makes available comes back as one datagram to the last sender
// (datagrams while no such function is on the bus are dropped and counted).
// Each serial function's host end is the serial endpoint "usb-<label>" the
// image joined (the launcher's pty), or a pty of the image's own;
// tty/usb-<label> is linked to it when the function first appears.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_control.h"

#define USB_CABLE_FILE "usb_cable"
#define USB_AUTOSUSPEND_FILE "usb_autosuspend"
#define USB_CAPTURE_FILE "usb.pcap"
#define USB_NET_CAPTURE_FILE "usb-net.pcap"
#define USB_NET_SOCKET "usb-net.sock"
#define USB_NET_CTL_SOCKET "usb-net-ctl.sock"

// Starts the host's thread: plugs the cable when the file says so (or has
// no file) and enumerates whenever the device presents itself.
void usb_host_start(const std::string &run_dir);
void usb_host_stop();
// The diagnostic function's bytes to the host also go to tap while it is
// on (the F3 text output). A request goes out on its bulk OUT once the
// function is there and takes it (the firmware's port reads), then taken
// runs on the host thread; an empty request only waits for the function.
void usb_host_set_diag_tap(std::function<void(const uint8_t *, size_t)> tap);
void usb_host_diag_tap_on(bool on);
void usb_host_send_diag(std::vector<uint8_t> request, std::function<void()> taken);
void add_usb_commands(SimControlSocket &ctl);
