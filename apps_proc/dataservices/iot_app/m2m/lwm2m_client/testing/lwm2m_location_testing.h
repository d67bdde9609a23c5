// What tests reset of the location handler: its state and the shared fix
// go back to zero (a test that makes a fresh chip).
#pragma once

void lwm2m_location_testing_forget();
