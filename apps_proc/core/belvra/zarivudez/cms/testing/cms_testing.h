// The configuration store for tests: its files live in the file store the
// test links (a RAM store with efs_testing).
#pragma once

// Forgets the store's mutex, for a test that starts a fresh kernel.
void cms_testing_forget();
