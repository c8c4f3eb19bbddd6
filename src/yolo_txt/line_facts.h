// What a check keeps of a walk's boxed lines: the lines a finding may be
// about, handed over as a LineFacts of the engine module, a sequence that
// makes each one a LineFact when it is read, so that a walk of many lines
// hands over few, and a million never exist as objects at once. A line is one of them when it repeats a kept
// line of the same image (an equal class id and box), is the walk's first kept
// box of its class id, is a kept box under the minimum, or ran past a side of
// the image by more than the slack's share of it before clamping: each of the
// four only when the check asks for it (LineTests), so that a fact no selected
// kind reads is never looked for, let alone kept. What a finding's message
// needs is decided here, once, so that the checker does not redo the
// arithmetic. The facts are kept natively, and made objects only when read
// (so never while the walk goes on, whose decoding threads wait for the
// interpreter lock it holds).
#pragma once

#include "ref.h"

#include <vector>

// A new LineFact type, for one engine module's state. Null with an error set.
PyTypeObject* new_line_fact_type();
// The LineFacts type and its iterator's, new for the engine module `engine`,
// into `facts` and `iter`. 0, or -1 with an error set.
int new_line_facts_types(PyObject* engine, PyObject** facts, PyObject** iter);

// The types of what a walk's line facts become.
struct LineFactTypes {
    PyTypeObject* fact;   // LineFact
    PyTypeObject* facts;  // LineFacts
    PyTypeObject* iter;   // its iterator
};

// The tests a walk runs on each boxed line; a fact whose test is off reads as
// none (earlier None, first and tiny False, past_side None).
struct LineTests {
    bool repeat = true;  // an earlier kept line of the image with an equal class id and box
    bool first = true;   // the walk's first kept box of the class id
    bool tiny = true;    // a kept box under min_box
    bool past = true;    // a box past the image by more than clamp_slack of a side
};

class LineFacts {
public:
    // `types` and the shared texts of past_side, `width_side` and
    // `height_side`, borrowed.
    LineFacts(const LineFactTypes* types, PyObject* width_side, PyObject* height_side, LineTests tests,
              double min_box, double clamp_slack)
        : types_(types),
          width_side_(width_side),
          height_side_(height_side),
          tests_(tests),
          min_box_(min_box),
          clamp_slack_(clamp_slack) {}

    // A new image's lines follow: none repeats a line of the one before.
    // `width` and `height` are its record's (null when it has none): float()
    // of each is what a box is measured against, and an image whose sides
    // float() refuses has no box past it.
    void next_image(PyObject* width, PyObject* height);
    // A line that reached the box step. 0, or -1 with an error set.
    int add(PyObject* record, PyObject* label, Py_ssize_t lineno, PyObject* class_id, const float raw[4],
            const float box[4], bool kept);
    // The kept facts, in walk order, moved into a new LineFacts. Null with an error set.
    Ref hand_over();

    enum class Side : unsigned char { None, Width, Height };
    struct Fact {
        Ref record, label, class_id;
        Py_ssize_t lineno, earlier;  // earlier: the line repeated, or 0
        float raw[4], box[4];
        bool kept, first, tiny;
        Side side;
        double past, share;  // how far past `side`, in pixels and as a share of it; 0 for none
    };
    // The values the LineFact before made, which the next one shares where
    // it has the same: a line written many times makes its objects once.
    struct Made {
        float box[4];
        Ref box_tuple, width, height;
        Py_ssize_t earlier = 0;
        Ref earlier_int;
    };

private:
    struct Kept {
        Ref class_id;
        float box[4];
        Py_ssize_t lineno;
        size_t hash;  // of the class id and box
    };
    // The earlier kept line of this image that `class_id` and `box` repeat, or 0;
    // remembers them when none does. -1 with an error set.
    Py_ssize_t repeated(PyObject* class_id, const float box[4], Py_ssize_t lineno);
    // The slots doubled (64 at first), the kept lines placed in them again.
    void grow_slots();
    // Whether this is the first kept box of `class_id` in the walk. -1 with an error set.
    int first_of_class(PyObject* class_id);
    // The side a box before clamping ran furthest past, by share, when that is
    // more than the slack of it: `fact.side`, `past` and `share`.
    void furthest_past(const float raw[4], Fact& fact) const;
    const LineFactTypes* types_;
    PyObject *width_side_, *height_side_;
    LineTests tests_;
    double min_box_, clamp_slack_;
    bool sized_ = false;  // this image's sides are known as floats
    double width_ = 0, height_ = 0;
    // With the repeat test: this image's kept lines, and an open-addressed table
    // of them by hash (index + 1, 0 for a free slot; a power of two long, at most
    // half full), which costs a line no allocation of its own.
    std::vector<Kept> kept_;
    std::vector<size_t> slots_;
    Ref classes_;  // with the first test: the class ids with a kept box so far
    // Moved into the LineFacts when the walk is done. One block, which the C
    // allocator maps apart once it is large and so returns whole when it is
    // freed: a deque's small blocks, freed, stayed in the process between its
    // other allocations, where the interpreter's objects do not go.
    std::vector<Fact> facts_;
};
