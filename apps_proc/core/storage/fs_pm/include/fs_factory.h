/*
 * The factory-image loader: when the superblock finds no file system on
 * the partition but a factory image written raw by production tools, it
 * adopts the image in place and writes the first superblock.
 */
#pragma once

#include <stdint.h>

#include "fs_device.h"
#include "fs_pm_super.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The superblock page the image was adopted under, or -1: no valid image. */
int32_t fs_factory_load(fs_super *s, fs_device_t dev);

#ifdef __cplusplus
}
#endif
