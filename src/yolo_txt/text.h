// Reading label text natively, exactly as the host's str.splitlines(),
// str.split(), float() and int() read it, for the inputs where that can be
// proven: ASCII text and plain decimal numbers. Anything else is left to the
// host's own operations by the caller.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// A field of a line. When it is a short plain decimal (an optional sign, then
// at most 15 digits with at most one point among them, no exponent), its digits
// read as one integer and how many of them follow the point: both are exact
// doubles, so one correctly rounded division gives the value float() gives.
struct Field {
    std::string_view text;
    uint64_t digits = 0;  // wraps for long fields, which are never short
    int scale = -1;       // digits after the point; -1 when the field is not a short plain decimal
    bool negative = false;
};

// The fields of the next line of ASCII text from `pos`: the line as
// str.splitlines() breaks it (\n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e; a final
// break adds no empty line), split as str.split() with no argument splits it.
// Advances `pos` past the line break. False when the text is exhausted.
bool next_ascii_line(std::string_view text, size_t& pos, std::vector<Field>& fields);

// True when every byte is ASCII.
bool is_ascii(std::string_view text);

// The value float() gives for a field in plain decimal notation (optional sign,
// digits with at most one point, optional exponent, no underscores), when the
// value is a normal double or zero. False for anything else.
bool field_value(const Field& field, double& value);

// The value int() gives for a field of at most 18 ASCII digits with an optional
// sign. False for anything else.
bool parse_plain_int(std::string_view field, long long& value);
