// The form transfers' threads for tests.
#pragma once

// Forgets the threads and their events (their kernel went with the last chip).
void blv_http_form_testing_forget();
