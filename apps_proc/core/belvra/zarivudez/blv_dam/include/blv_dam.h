/*
 * The loading of the customer application module: at start-up the first
 * valid image of "/customer/custom.rom" and "/customer/system.rom" (each
 * carrying the module checksum) is loaded and started by the module
 * manager, unless Enter is typed on the debug UART within a second.
 *
 * Images reach "/customer/" by file transfers, so the checksum alone does
 * not make their code trusted: when the setting BLV_DAM_SIGN_KEY_SETTING
 * names a public key file, an image is loaded only with a detached
 * signature ("<image>.sig", over the SHA-256 of the whole image) that the
 * key verifies. Without the setting images load unsigned, which is logged.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_DAM_CUSTOM_ROM "/customer/custom.rom"
#define BLV_DAM_SYSTEM_ROM "/customer/system.rom"
#define BLV_DAM_MODULE_NAME "CUSTOMER module"
/* The signing setting: key "dam_sign_key" of this file, the path of a PEM
 * or DER public key (RSA or EC). */
#define BLV_DAM_CONF "/belvra_cfg/dam.conf"
#define BLV_DAM_SIGN_KEY_SETTING "dam_sign_key"
#define BLV_DAM_SIGNATURE_SUFFIX ".sig"
/* Where the version text of a checked image is: bytes 124..127. */
#define BLV_DAM_VERSION_OFFSET 124u

/* 0 when the customer module was loaded and started, -1 otherwise. */
int blv_customer_app_load(void);

/* Loads and starts one module image under name: 0 or -1. With
 * version_check the image's bytes 124..127 must hold "1.0". open_flags are
 * the file system's open flags for the image. */
int blv_dam_load(const char *name, const char *path, int version_check, uint32_t open_flags);

#ifdef __cplusplus
}
#endif
