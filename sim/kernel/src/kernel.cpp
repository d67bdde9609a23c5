// placeholder, being written
#include "sim_kernel.h"
