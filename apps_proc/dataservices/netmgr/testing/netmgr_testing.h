// The network manager's start files on a test chip that does not run the
// manager's task (an IP stack test, say): read them as the task would, and
// forget what they set before the next chip.
#pragma once

void netmgr_testing_read_start_files(void);
void netmgr_testing_forget_start_files(void);
