/*
 * The numbers the module presents on USB: the maker's vendor id (and, with
 * the USB start-up, the product ids of the compositions). The simulated
 * host's tests read them from here too.
 */
#pragma once

#define HSU_VENDOR_ID 0x3A8Cu
