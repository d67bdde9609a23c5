// What the SPI driver's tests reach beyond its interfaces.
#pragma once

// Forgets the device records, cores and module handles of an earlier chip.
void spi_testing_forget();
void spi_zvapi_forget();
