// PENDING: the image loader is not built yet; asking it to load an image
// answers 2 (not loaded), as the boot loader loads the modem in this
// system. The image loader, once built, replaces this file.
#include "psm_internal.h"

int psm_image_loader_load(const char *) { return 2; }
