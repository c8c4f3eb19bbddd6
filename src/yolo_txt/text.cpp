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
constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The most digits for which every integer is an exact double.
constexpr size_t kShortDigits = 15;

// The digit at t[i] as a number, or a value above 9 for any other byte.
unsigned digit_at(const char* t, size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(t[i])) - '0';
}

// Reads the field that starts at t[i] up to the next whitespace, taking in its
// digits while it still looks like a short plain decimal.
Field scan_field(const char* t, size_t n, size_t& i) {
    Field f;
    size_t start = i;
    f.negative = t[i] == '-';
    i += f.negative || t[i] == '+';
    size_t digits = 0, scale = 0;
    for (unsigned d; i < n && (d = digit_at(t, i)) <= 9; ++i, ++digits) f.digits = f.digits * 10 + d;
    if (i < n && t[i] == '.')
        for (unsigned d; ++i < n && (d = digit_at(t, i)) <= 9; ++digits, ++scale)
            f.digits = f.digits * 10 + d;
    bool whole = i == n || class_of(t[i]);
    while (i < n && !class_of(t[i])) ++i;
    f.text = std::string_view(t + start, i - start);
    if (whole && digits >= 1 && digits <= kShortDigits) f.scale = static_cast<int>(scale);
    return f;
}

}  // namespace

bool next_ascii_line(std::string_view text, size_t& pos, std::vector<Field>& fields) {
    fields.clear();
    size_t n = text.size(), i = pos;
    if (i >= n) return false;
    const char* t = text.data();
    while (i < n) {
        unsigned char c = class_of(t[i]);
        if (c & kBreak) break;
        if (c)
            ++i;
        else
            fields.push_back(scan_field(t, n, i));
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

bool field_value(const Field& field, double& value) {
    if (field.scale >= 0) {
        value = static_cast<double>(field.digits) / kPow10[field.scale];
    } else {
        std::string_view s = field.text;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
        if (!is_plain_decimal(s)) return false;
        auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (err != std::errc() || end != s.data() + s.size()) return false;
        // Overflow and underflow are left to the host, whose rounding is then certain.
        if (value != 0.0 && !std::isnormal(value)) return false;
    }
    if (field.negative) value = -value;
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
