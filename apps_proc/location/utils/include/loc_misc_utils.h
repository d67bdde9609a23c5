/*
 * Parsing and text helpers of the location services. Conversions answer 0
 * for anything they do not accept.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Spaces, tabs, CR and LF removed at both ends, in place.
void loc_util_trim_space(char *text);
// Splits in place at the delimiter into at most size pieces; their count,
// -1 for null arguments.
int loc_util_split_string(char *text, char **out, int size, char delimiter);
// Spaces, "-", spaces, then up to 10 digits within length.
int32_t loc_util_atoi(const char *text, int length);
// At most 19 characters: "-", digits, one ".".
double loc_util_string_to_double(const char *text);
// Fewer than 20 decimal digits.
uint64_t loc_util_string_to_uint64(const std::string &text);
std::string loc_util_uint64_to_string(uint64_t value);
std::string loc_util_double_to_string(double value);   // 7 decimals
std::string loc_util_concat(const std::string &a, const std::string &b);
// The whole file in a new[] buffer: 0, -3 out of memory, -1 otherwise.
int loc_util_read_file(const char *path, char **buffer, uint32_t *size);
// Copy of in without leading and trailing blanks; out holds strlen(in) + 1.
void loc_trim_string(char *out, const char *in);

typedef struct loc_name_val {
    const char *name;
    long value;
} loc_name_val;
const char *loc_get_name_from_val(const loc_name_val *table, int count, long value);
const char *loc_get_name_from_mask(const loc_name_val *table, int count, long mask);
const char *loc_get_target_name(unsigned target);
uint32_t loc_get_bits(uint32_t value, uint32_t width, uint32_t shift);
const char *loc_result_text(bool ok);
bool loc_isspace(char c);
bool loc_isdigit(char c);
char *loc_next_token(char *text);
char *loc_skip_word(char *text);
