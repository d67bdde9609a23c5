/*
 * The numbers the module presents on USB: the maker's vendor id and the
 * product id of every composition row. The simulated host reads them from
 * here too, to tell the compositions apart as a host driver does.
 */
#pragma once

#define HSU_VENDOR_ID 0x3A8Cu

/* One product id per row of the composition table (64 rows); the two rows
 * of the second product line (21 and 39) share one. */
#define HSU_PRODUCT_ID_BASE 0x7100u
#define HSU_PRODUCT_ID_OF_ROW(row) \
    ((unsigned)(row) == 39u ? HSU_PRODUCT_ID_BASE + 21u : HSU_PRODUCT_ID_BASE + (unsigned)(row))
/* The default composition of the production board (row 54). */
#define HSU_PRODUCT_ID_DEFAULT HSU_PRODUCT_ID_OF_ROW(54u)
