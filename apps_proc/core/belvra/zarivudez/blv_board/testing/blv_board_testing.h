// The start-up caches for tests that simulate a reset.
#pragma once

// Drops the cached selections, cookie, profile and version: the next read is a start's.
void blv_board_testing_reboot();
