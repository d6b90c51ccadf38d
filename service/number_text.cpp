#include "service/number_text.h"

#include <cstring>

// value / 10, exact for every 32-bit value (0xCCCCCCCD is 2^35 / 10 rounded
// up, off by less than a fortieth of a unit). A multiplication: the
// camera's CPU has no divide instruction, and at -Os the compiler calls a
// library routine for a division, 600 bytes of the handler's flash.
static uint32_t Tenth(uint32_t value)
{
    return static_cast<uint32_t>((uint64_t{value} * 0xCCCCCCCDu) >> 35);
}

// Writes `value`'s decimal digits, at least `width` of them (leading
// zeros). Out of line, and without an array of its own: the camera's flash.
[[gnu::noinline]] static char *Digits(char *out, uint32_t value, size_t width)
{
    size_t n = 1;
    for (uint32_t rest = Tenth(value); rest != 0; rest = Tenth(rest)) ++n;
    if (n < width) n = width;
    for (size_t i = n; i > 0; --i) {
        uint32_t tenth = Tenth(value);
        out[i - 1] = static_cast<char>('0' + (value - tenth * 10));
        value = tenth;
    }
    return out + n;
}

// The digits of mantissa * 2^exponent (exponent >= 1, mantissa >= 2^23): a
// whole number of up to 39 digits. Decimal digits, least significant first,
// shifted left up to 28 bits at a time: a digit shifted by 28 bits plus the
// carry stays below 2^32 on the camera's CPU.
static char *WholeDigits(char *out, uint32_t mantissa, int exponent)
{
    constexpr int kStep = 28;
    uint8_t digits[40];
    size_t used = 0;
    for (uint32_t m = mantissa; m != 0; m = Tenth(m)) digits[used++] = static_cast<uint8_t>(m - Tenth(m) * 10);
    for (int left = exponent; left > 0; left -= kStep) {
        int shift = left < kStep ? left : kStep;
        uint32_t carry = 0;
        for (size_t i = 0; i < used; ++i) {
            uint32_t t = (uint32_t{digits[i]} << shift) + carry;
            carry = Tenth(t);
            digits[i] = static_cast<uint8_t>(t - carry * 10);
        }
        for (; carry != 0; carry = Tenth(carry)) digits[used++] = static_cast<uint8_t>(carry - Tenth(carry) * 10);
    }
    while (used > 0) *out++ = static_cast<char>('0' + digits[--used]);
    return out;
}

size_t FloatText(char *out, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    char *p = out;
    if ((bits >> 31) != 0) *p++ = '-';
    uint32_t biased = (bits >> 23) & 0xff;
    uint32_t fraction = bits & 0x7fffff;
    if (biased == 0xff) {
        memcpy(p, fraction != 0 ? "nan" : "inf", 4);
        return static_cast<size_t>(p + 3 - out);
    }
    // value = whole * 2^exponent exactly, then with the fraction split off:
    // value = whole * 2^exponent + part / 2^shift, exponent >= 0, part < 2^shift.
    uint32_t whole = biased != 0 ? fraction | 0x800000 : fraction;
    int exponent = biased != 0 ? static_cast<int>(biased) - 150 : -149;
    uint32_t millionths = 0;
    if (exponent < 0) {
        int shift = -exponent; // 1..149
        uint32_t part = shift < 32 ? whole & ((uint32_t{1} << shift) - 1) : whole;
        whole = shift < 32 ? whole >> shift : 0;
        exponent = 0;
        // Millionths: part * 10^6 / 2^shift, rounded half to even. part *
        // 10^6 is below 2^24 * 2^20: from a shift of 45 on it is below half
        // a millionth, and the millionths are 0.
        if (shift <= 44) {
            uint64_t scaled = uint64_t{part} * 1000000u;
            uint64_t below = scaled & ((uint64_t{1} << shift) - 1);
            uint64_t half = uint64_t{1} << (shift - 1);
            millionths = static_cast<uint32_t>(scaled >> shift);
            // whole * 10^6 is even: the parity of the rounded value is the
            // parity of its millionths.
            if (below > half || (below == half && (millionths & 1) != 0)) ++millionths;
            if (millionths == 1000000) {
                millionths = 0;
                ++whole;
            }
        }
    }
    p = exponent == 0 ? Digits(p, whole, 1) : WholeDigits(p, whole, exponent);
    *p++ = '.';
    p = Digits(p, millionths, 6);
    *p = '\0';
    return static_cast<size_t>(p - out);
}

size_t IntText(char *out, int32_t value)
{
    char *p = out;
    // The magnitude in unsigned arithmetic: -INT32_MIN has no int32_t.
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        *p++ = '-';
        magnitude = 0u - magnitude;
    }
    return static_cast<size_t>(Digits(p, magnitude, 1) - out);
}
