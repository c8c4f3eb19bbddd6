#include "text.h"

#include <charconv>
#include <cmath>

namespace {

bool is_line_break(char c) {
    return c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c' || c == '\x1c' || c == '\x1d' || c == '\x1e';
}

// ASCII whitespace as the host's str.split() sees it: \t..\r and \x1c..\x20.
bool is_space(char c) { return (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= ' '); }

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

}  // namespace

bool next_ascii_line(std::string_view text, size_t& pos, std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t end = pos;
    while (end < text.size() && !is_line_break(text[end])) ++end;
    line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size())
        pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    return true;
}

void split_ascii_fields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    size_t i = 0;
    while (true) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size()) return;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        fields.push_back(line.substr(start, i - start));
    }
}

bool is_ascii(std::string_view text) {
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

bool parse_plain_double(std::string_view field, double& value) {
    bool negative = !field.empty() && field.front() == '-';
    if (!field.empty() && (field.front() == '+' || negative)) field.remove_prefix(1);
    if (!is_plain_decimal(field)) return false;
    auto [end, err] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (err != std::errc() || end != field.data() + field.size()) return false;
    // Overflow and underflow are left to the host, whose rounding is then certain.
    if (value != 0.0 && !std::isnormal(value)) return false;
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
