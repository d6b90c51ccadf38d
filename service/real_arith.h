// Arithmetic whose result must be the same on the development machine and on
// the camera's 32-bit ARM. C++ leaves out-of-range float-to-integer
// conversion and signed overflow undefined, and x86 and ARM hardware answer
// them differently, so the rules the handler relies on are spelt out here.
#pragma once

#include <cmath>
#include <cstdint>

// Truncates toward zero; saturates beyond the 32-bit range; NaN gives 0
// (what the ARM hardware does; x86's cvttsd2si would give INT32_MIN).
inline int32_t RealToInt32(double x)
{
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0) return INT32_MAX;
    if (x <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Rounds to the nearest single-precision value. Beyond the largest float
// plus half a step the result is infinite, as IEEE rounding gives it.
inline float NarrowToFloat(double x)
{
    constexpr double kOverflow = 0x1.ffffffp127;
    if (x >= kOverflow) return INFINITY;
    if (x <= -kOverflow) return -INFINITY;
    return static_cast<float>(x);
}

// 32-bit product that wraps as two's complement, as the camera's CPU does.
inline int32_t WrappingMul32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
