// Class-id resolution: the id field of a label line to the class name that
// data.yaml's `names` gives for it.
#pragma once

#include <cstdint>
#include <vector>

#include "module.h"

// `raw` as an integer by the host's int(); the module's not-an-integer error,
// with no cause, when int() raises ValueError. Null with an error set on failure.
Ref class_id_of(PyObject* raw, PyObject* where);

// The class name that `spec`'s `names` entry gives for the integer `idx`, as
// text, or the module's error naming `where`. Null with an error set on failure.
Ref class_name_of(State* st, PyObject* spec, PyObject* idx, PyObject* where);

// class_name_of for one walk, answered from a table while data.yaml's `names`
// is a plain map of integer ids to text: read once, and kept while neither the
// map nor the spec changes (both are watched, so a change moves the generation
// on). Any other id, `names` or spec goes to class_name_of itself.
class ClassNames {
public:
    Ref name_of(State* st, PyObject* spec, PyObject* idx, PyObject* where);

private:
    void refill(State* st, PyObject* spec);

    bool current_ = false;
    uint64_t generation_ = 0;
    std::vector<Ref> by_id_;  // the text for each id, or null
};
