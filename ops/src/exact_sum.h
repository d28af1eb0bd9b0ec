// Exact sums of float samples, for the float blur's windows that double prefix sums
// cannot give exactly (a wide dynamic range, a NaN or an infinity in the line).
//
// Every finite float is a whole multiple of 2^-149 below 2^128, so a signed fixed-point
// number of five 64-bit limbs in units of 2^-149 holds the sum of any 2^31 of them without
// loss. Samples enter and leave a window by exact additions and subtractions; NaNs and
// infinities are counted apart, so they leave a window as cleanly as they entered it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace corvel {

class ExactSum {
public:
    void add(float x) { step(x, false); }
    void remove(float x) { step(x, true); }

    // The window's mean as the float blur defines it: the exact sum rounded to the
    // nearest double, divided by the count in double, rounded to the nearest float. A NaN,
    // or both infinities, give NaN; one infinity gives that infinity.
    float mean(int32_t count) const {
        if (nans_ > 0 || (posInf_ > 0 && negInf_ > 0)) return std::numeric_limits<float>::quiet_NaN();
        if (posInf_ > 0) return std::numeric_limits<float>::infinity();
        if (negInf_ > 0) return -std::numeric_limits<float>::infinity();
        return static_cast<float>(toDouble() / static_cast<double>(count));
    }

    // The exact sum of the finite samples, rounded to the nearest double (ties to even).
    double toDouble() const {
        uint64_t m[kLimbs];
        std::memcpy(m, limbs_, sizeof m);
        const bool negative = (m[kLimbs - 1] >> 63) != 0;
        if (negative) {  // two's complement magnitude
            uint64_t carry = 1;
            for (int k = 0; k < kLimbs; ++k) {
                m[k] = ~m[k] + carry;
                carry = carry != 0 && m[k] == 0 ? 1 : 0;
            }
        }
        int top = kLimbs - 1;
        while (top >= 0 && m[top] == 0) --top;
        if (top < 0) return 0.0;
        // The 64 bits from the highest set bit down.
        const int lead = 63 - std::countl_zero(m[top]);
        const int high = 64 * top + lead;  // position of the highest set bit
        if (high < 63) {  // below 2^63: the signed conversion rounds it directly
            const double value = static_cast<double>(static_cast<int64_t>(m[0])) * powerOfTwo(-149);
            return negative ? -value : value;
        }
        const int shift = high - 63;  // the window's lowest bit position
        const int limb = shift / 64, bit = shift % 64;
        const uint64_t window = bit == 0 ? m[limb] : (m[limb] >> bit) | (m[limb + 1] << (64 - bit));
        bool sticky = bit != 0 && (m[limb] & ((uint64_t{1} << bit) - 1)) != 0;
        for (int k = 0; k < limb && !sticky; ++k) sticky = m[k] != 0;
        // Halved, the lost bit and the bits below kept as one sticky bit (the window's top
        // bit is set, so that is far below the 53 bits kept) for the signed conversion,
        // which rounds to nearest, ties to even, the same everywhere.
        const uint64_t halved = (window >> 1) | (window & 1) | (sticky ? 1 : 0);
        const double value = static_cast<double>(static_cast<int64_t>(halved)) * powerOfTwo(shift + 1 - 149);
        return negative ? -value : value;
    }

private:
    static constexpr int kLimbs = 5;

    // 2^e for -1022 <= e <= 1023: the product with it is exact wherever it is used here.
    static double powerOfTwo(int e) {
        return std::bit_cast<double>(static_cast<uint64_t>(1023 + e) << 52);
    }

    void step(float x, bool out) {
        const uint32_t bits = std::bit_cast<uint32_t>(x);
        const uint32_t exponent = (bits >> 23) & 0xFF;
        const uint32_t fraction = bits & 0x7FFFFF;
        const bool negative = (bits >> 31) != 0;
        const int32_t delta = out ? -1 : 1;
        if (exponent == 0xFF) {
            if (fraction != 0)
                nans_ += delta;
            else if (negative)
                negInf_ += delta;
            else
                posInf_ += delta;
            return;
        }
        if (exponent == 0 && fraction == 0) return;
        // x = mantissa * 2^(shift - 149).
        const uint64_t mantissa = exponent == 0 ? fraction : (fraction | 0x800000u);
        const int shift = exponent == 0 ? 0 : static_cast<int>(exponent) - 1;
        const int limb = shift / 64, bit = shift % 64;
        uint64_t part[2] = {mantissa << bit, bit == 0 ? 0 : mantissa >> (64 - bit)};
        if (negative != out)
            subtract(limb, part);
        else
            addParts(limb, part);
    }

    void addParts(int limb, const uint64_t part[2]) {
        uint64_t carry = 0;
        for (int k = limb; k < kLimbs; ++k) {
            const uint64_t p = k - limb < 2 ? part[k - limb] : 0;
            const uint64_t s = limbs_[k] + p;
            const uint64_t c1 = s < p ? 1 : 0;
            limbs_[k] = s + carry;
            carry = c1 | (limbs_[k] < carry ? 1 : 0);
            if (carry == 0 && k - limb >= 1) break;
        }
    }
    void subtract(int limb, const uint64_t part[2]) {
        uint64_t borrow = 0;
        for (int k = limb; k < kLimbs; ++k) {
            const uint64_t p = k - limb < 2 ? part[k - limb] : 0;
            const uint64_t d = limbs_[k] - p;
            const uint64_t b1 = limbs_[k] < p ? 1 : 0;
            limbs_[k] = d - borrow;
            borrow = b1 | (d < borrow ? 1 : 0);
            if (borrow == 0 && k - limb >= 1) break;
        }
    }

    uint64_t limbs_[kLimbs] = {};  // two's complement, units of 2^-149
    int32_t nans_ = 0, posInf_ = 0, negInf_ = 0;
};

// One box pass of radius r over a line of n floats read at in[k * stride] and written at
// out[k * stride], every window summed exactly.
inline void exactBoxPass(const float* in, float* out, int32_t n, int32_t r, std::ptrdiff_t stride) {
    ExactSum sum;
    for (int32_t k = 0; k <= r && k < n; ++k) sum.add(in[k * stride]);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = i - r > 0 ? i - r : 0;
        const int32_t hi = i + r < n - 1 ? i + r : n - 1;
        out[i * stride] = sum.mean(hi - lo + 1);
        if (i + r + 1 < n) sum.add(in[(i + r + 1) * stride]);
        if (i - r >= 0) sum.remove(in[(i - r) * stride]);
    }
}


// The columns of a streaming column walk that left the fast path: each keeps its exact
// first- and second-pass window sums (the samples that leave them are in the walk's
// rings). `flag` marks a column for the exact path; the next `forEach` hands it over once
// as fresh, then as an ordinary exact column. Its memory is taken when a column is first
// flagged and kept for the next walk.
class ExactColumns {
public:
    struct Column {
        int32_t index = 0;
        ExactSum x, q;
    };

    void begin(int32_t columns) {
        columns_.clear();
        fresh_.clear();
        state_.clear();
        columnCount_ = columns;
    }

    void flag(int32_t index) {
        if (state_.empty()) state_.assign(static_cast<std::size_t>(columnCount_), 0);
        if (state_[static_cast<std::size_t>(index)] != 0) return;
        state_[static_cast<std::size_t>(index)] = 1;
        Column c;
        c.index = index;
        fresh_.push_back(c);
    }

    // f(column, fresh) for every exact column, the fresh ones last.
    template <class F>
    void forEach(F&& f) {
        for (Column& c : columns_) f(c, false);
        if (fresh_.empty()) return;
        for (Column& c : fresh_) {
            f(c, true);
            columns_.push_back(c);
        }
        fresh_.clear();
    }

private:
    std::vector<Column> columns_;
    std::vector<Column> fresh_;
    std::vector<uint8_t> state_;  // per column: 1 once flagged
    int32_t columnCount_ = 0;
};

}  // namespace corvel
