#include "text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace {

enum : unsigned char { kSpace = 1, kBreak = 2 };

// ASCII as the host's str methods class it: whitespace for str.split() is
// \t..\r and \x1c..\x20; of those, str.splitlines() breaks at \n..\r and \x1c..\x1e.
constexpr auto kClass = [] {
    std::array<unsigned char, 256> c{};
    for (int i = '\t'; i <= '\r'; ++i) c[i] = kSpace;
    for (int i = 0x1c; i <= ' '; ++i) c[i] = kSpace;
    for (int i = '\n'; i <= '\r'; ++i) c[i] |= kBreak;
    for (int i = 0x1c; i <= 0x1e; ++i) c[i] |= kBreak;
    return c;
}();

unsigned char class_of(char c) { return kClass[static_cast<unsigned char>(c)]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at the start of `s`.
size_t digit_run(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    return n;
}

// True when `s` (without sign) is digits, optionally a point and digits, with
// at least one digit, then optionally an exponent with signed digits.
bool is_plain_decimal(std::string_view s) {
    size_t whole = digit_run(s);
    s.remove_prefix(whole);
    size_t frac = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        frac = digit_run(s);
        s.remove_prefix(frac);
    }
    if (whole + frac == 0) return false;
    if (s.empty()) return true;
    if (s.front() != 'e' && s.front() != 'E') return false;
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    size_t exp = digit_run(s);
    return exp > 0 && exp == s.size();
}

// Exact powers of ten as doubles.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A plain decimal without exponent of at most 15 digits: its digits and its
// scale are exact doubles, so one correctly rounded division gives the
// correctly rounded value.
bool short_decimal(std::string_view s, double& value) {
    const char *p = s.data(), *end = p + s.size();
    uint64_t mantissa = 0;
    int whole = 0, scale = 0;
    for (; p < end && is_digit(*p); ++p, ++whole) mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    if (p < end && *p == '.')
        for (++p; p < end && is_digit(*p); ++p, ++scale) mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    if (p != end || whole + scale == 0 || whole + scale > 15) return false;
    value = static_cast<double>(mantissa) / kPow10[scale];
    return true;
}

}  // namespace

bool next_ascii_line(std::string_view text, size_t& pos, std::vector<std::string_view>& fields) {
    fields.clear();
    size_t n = text.size(), i = pos;
    if (i >= n) return false;
    const char* t = text.data();
    while (i < n) {
        unsigned char c = class_of(t[i]);
        if (c & kBreak) break;
        if (c) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < n && !class_of(t[i])) ++i;
        fields.emplace_back(t + start, i - start);
    }
    if (i < n) i += (t[i] == '\r' && i + 1 < n && t[i + 1] == '\n') ? 2 : 1;
    pos = i;
    return true;
}

bool is_ascii(std::string_view text) {
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

bool parse_plain_double(std::string_view field, double& value) {
    bool negative = !field.empty() && field.front() == '-';
    if (!field.empty() && (field.front() == '+' || negative)) field.remove_prefix(1);
    if (!short_decimal(field, value)) {
        if (!is_plain_decimal(field)) return false;
        auto [end, err] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (err != std::errc() || end != field.data() + field.size()) return false;
        // Overflow and underflow are left to the host, whose rounding is then certain.
        if (value != 0.0 && !std::isnormal(value)) return false;
    }
    if (negative) value = -value;
    return true;
}

bool parse_plain_int(std::string_view field, long long& value) {
    bool negative = !field.empty() && field.front() == '-';
    if (!field.empty() && (field.front() == '+' || negative)) field.remove_prefix(1);
    if (field.empty() || field.size() > 18 || digit_run(field) != field.size()) return false;
    long long v = 0;
    for (char c : field) v = v * 10 + (c - '0');
    value = negative ? -v : v;
    return true;
}
