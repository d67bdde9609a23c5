/*
 * Module loader: user-module images from the file system or a raw flash
 * partition, their authentication by the secure world, and the module
 * manager's start-up step with the built-in test module.
 */
#pragma once

#include <stdint.h>

#include "txm_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the image starts with 0x7F "ELF"; -4 null image or not ELF; -7 the
 * file cannot be opened or read. file_flag 0: image is a kernel address of
 * the image's bytes; otherwise a path. */
int32_t txm_module_elf_check(txm_module_instance *instance, const void *image, uint32_t file_flag);

/* Loads the image at path (a file, or with the load source 0x11A11D the raw
 * partition of that name) into instance under name. Results as
 * txm_module_manager_image_load (32 when it cannot be opened). */
int32_t txm_module_manager_file_load(txm_module_instance *instance, const char *name,
                                     uint32_t unused, const char *path);

/* Authenticates a loaded ELF image with the secure world (0x2000201 the
 * metadata, 0x2000202 the segment and its 4 KB-rounded size, 0x2000205,
 * 0x2000206) and frees its secure record: 0; -7 a secure call failed; -4 null
 * instance, no record, or not ELF. */
int32_t zvrt_txm_module_secure_release(txm_module_instance *instance);

/* Loads, authenticates (ELF), maps and starts a module: a load result; -7
 * (the instance unloaded again) when authentication or mapping fails; the
 * start result. */
int32_t zvrt_txm_module_load_and_start(txm_module_instance *instance, const char *name,
                                       const char *path);

/* Start-up init function: the manager over region 1 of "OEM_POOL", the
 * request stacks, then the built-in test module "my module" (from
 * "/core/file_load", or the raw partition "nand_demo_module" with the load
 * source 0x11A11D). zvrt_txm_module_manager_status() tells how it ended (0,
 * or the failing step's result). */
void zvrt_txm_module_manager(void);
int32_t zvrt_txm_module_manager_status(void);

/* Settings, before start-up: the test module's load source word (default 0:
 * the file) and whether the start-up step loads it at all (default 1). */
void zvrt_txm_module_settings_set(uint32_t load_source, int load_test_module);

/* The built-in test module's instance. */
txm_module_instance *zvrt_txm_test_module(void);

#define ZVRT_TEST_MODULE_NAME "my module"
#define ZVRT_TEST_MODULE_PATH "/core/file_load"
#define ZVRT_TEST_MODULE_PARTITION "nand_demo_module"

#ifdef __cplusplus
}
#endif
