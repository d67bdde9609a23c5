// What the I2C driver's tests reach beyond its interfaces.
#pragma once

// Forgets the device records, engines and module handles of an earlier
// chip: a test's fresh driver framework starts them again.
void i2c_testing_forget();
