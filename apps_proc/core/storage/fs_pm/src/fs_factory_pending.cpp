// STAND-IN FOR THE FACTORY-IMAGE LOADER, until the factory image is built:
// its issue replaces this file, and the superblock's open does not change.
//
// No partition holds an image here: a mount without a superblock formats.
#include "fs_factory.h"

extern "C" int32_t fs_factory_load(fs_super *, fs_device_t) { return -1; }
