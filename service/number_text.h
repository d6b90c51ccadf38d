// Numbers as the camera and the response take them: "%f" of a
// single-precision value and "%d" of a 32-bit one, written without printf,
// which costs more than the whole rest of a pan+tilt request.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest text FloatText writes: a sign, the 39 integer digits of the
// largest float, the point and six decimals.
inline constexpr size_t kFloatTextMax = 47;
// Longest text IntText writes: "-2147483648".
inline constexpr size_t kIntTextMax = 11;

// Writes what printf's "%f" writes for (double)value, and a NUL, to `out`
// (at least kFloatTextMax + 1 bytes); returns the length. Byte for byte the
// C library's text: the exact binary value rounded to six decimals, a tie
// to the even last digit; "-0.000000" for -0 and for negative values that
// round to zero; "inf", "-inf", "nan" and "-nan" (a NaN with its sign bit
// set) for the special values.
size_t FloatText(char *out, float value);

// Writes the "%d" text of `value`, without a NUL; returns the length.
size_t IntText(char *out, int32_t value);
