// PENDING: the port mapper client of the data path set-up is not built yet; its start-up succeeds at once.
// Replaced by the data path set-up's own file.
#include "netmgr_core.h"

int netmgr_dpm_init(void) { return 0; }
