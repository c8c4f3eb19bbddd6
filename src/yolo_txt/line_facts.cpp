// The line facts of a check: which boxed lines a finding may be about, and
// what its message says of each, decided while the walk goes on and handed
// over as LineFacts once it is done.
#include "line_facts.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

PyStructSequence_Field kFields[] = {
    {"record", "the image's ImageRecord"},
    {"label", "the label file's path"},
    {"line", "the line's number, from 1"},
    {"class_id", "the line's integer class id, or None"},
    {"raw", "the pixel box before clamping, (x1, y1, x2, y2)"},
    {"box", "the pixel box clamped to the image"},
    {"kept", "whether the box became an instance (one clamped to nothing is dropped)"},
    {"earlier", "the earlier kept line of the image with an equal class id and box, or None"},
    {"first", "whether it is the walk's first kept box of its class id"},
    {"tiny", "kept, and narrower or lower than min_box pixels"},
    {"width", "the box's width in pixels"},
    {"height", "the box's height in pixels"},
    {"past_side",
     "'width' or 'height': the side the box ran furthest past before clamping, by share, "
     "when more than clamp_slack of it; else None"},
    {"past", "how many pixels it ran past that side; 0.0 for none"},
    {"share", "that as a share of the side; 0.0 for none"},
    {nullptr, nullptr},
};

// The first nine fields are the fact's sequence, as a checker unpacks it.
PyStructSequence_Desc kDesc = {
    "velmor_rt.data.parsers._yolo_txt_engine.LineFact",
    "A boxed line a finding may be about, as walk(lines=...) hands it over.",
    kFields,
    9,
};

// The hash of a class id and a box, equal for equal values (0.0 and -0.0 alike).
// Mixed at the end so that its low bits, which pick a slot, depend on every
// bit: a whole pixel's float has its low bits all zero.
size_t key_hash(Py_hash_t class_hash, const float box[4]) {
    uint64_t h = static_cast<uint64_t>(class_hash);
    for (int k = 0; k < 4; ++k) {
        float v = box[k] == 0.0f ? 0.0f : box[k];
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        h = (h ^ bits) * 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

// float(side), into `out`; false, no error left, when there is no side or
// float() refuses it.
bool side_length(PyObject* side, double& out) {
    if (!side) return false;
    if (PyLong_CheckExact(side)) {
        out = PyLong_AsDouble(side);
    } else {
        Ref number = Ref::steal(PyNumber_Float(side));
        if (!number) return PyErr_Clear(), false;
        out = PyFloat_AS_DOUBLE(number.get());
        return true;
    }
    if (out == -1.0 && PyErr_Occurred()) return PyErr_Clear(), false;
    return true;
}

// A new tuple of a box's four values as floats.
Ref box_tuple(const float box[4]) {
    Ref out = Ref::steal(PyTuple_New(4));
    for (Py_ssize_t k = 0; out && k < 4; ++k) {
        PyObject* v = PyFloat_FromDouble(double{box[k]});
        if (!v) return {};
        PyTuple_SET_ITEM(out.get(), k, v);
    }
    return out;
}

}  // namespace

PyTypeObject* new_line_fact_type() { return PyStructSequence_NewType(&kDesc); }

void LineFacts::next_image(PyObject* width, PyObject* height) {
    // Cleared in time of the image before's lines: a table a larger image
    // grew shrinks to fit the one before.
    size_t fit = std::bit_ceil(std::max<size_t>(64, 4 * kept_.size()));
    kept_.clear();
    slots_.assign(std::min(slots_.size(), fit), 0);
    sized_ = side_length(width, width_) && side_length(height, height_);
}

void LineFacts::grow_slots() {
    std::vector<size_t> slots(std::max<size_t>(64, 2 * slots_.size()), 0);
    size_t mask = slots.size() - 1;
    for (size_t k = 0; k < kept_.size(); ++k) {
        size_t i = kept_[k].hash & mask;
        while (slots[i]) i = (i + 1) & mask;
        slots[i] = k + 1;
    }
    slots_.swap(slots);
}

Py_ssize_t LineFacts::repeated(PyObject* class_id, const float box[4], Py_ssize_t lineno) {
    Py_hash_t class_hash = PyObject_Hash(class_id);
    if (class_hash == -1) return -1;
    size_t h = key_hash(class_hash, box);
    if (2 * (kept_.size() + 1) > slots_.size()) grow_slots();
    size_t mask = slots_.size() - 1, i = h & mask;
    for (; slots_[i]; i = (i + 1) & mask) {
        const Kept& earlier = kept_[slots_[i] - 1];
        if (earlier.hash != h || !std::equal(box, box + 4, earlier.box)) continue;
        int same = PyObject_RichCompareBool(class_id, earlier.class_id.get(), Py_EQ);
        if (same < 0) return -1;
        if (same) return earlier.lineno;
    }
    kept_.push_back(Kept{Ref::borrow(class_id), {box[0], box[1], box[2], box[3]}, lineno, h});
    slots_[i] = kept_.size();
    return 0;
}

int LineFacts::first_of_class(PyObject* class_id) {
    if (class_id == Py_None) return 0;
    if (!classes_ && !(classes_ = Ref::steal(PySet_New(nullptr)))) return -1;
    int seen = PySet_Contains(classes_.get(), class_id);
    if (seen != 0) return seen < 0 ? -1 : 0;
    return PySet_Add(classes_.get(), class_id) < 0 ? -1 : 1;
}

void LineFacts::furthest_past(const float raw[4], Fact& fact) const {
    fact.side = Side::None;
    fact.past = fact.share = 0;
    if (!sized_) return;
    // max() keeps the first of equal values, as the checker's own max(-lo, hi - size, 0.0).
    auto side = [&](Side which, double lo, double hi, double size) {
        if (!(size > 0)) return;
        double past = std::max({-lo, hi - size, 0.0});
        if (!(past > clamp_slack_ * size)) return;
        double share = past / size;
        // The width wins a tie: the height must go further past by share.
        if (fact.side == Side::None || share > fact.share)
            fact.side = which, fact.past = past, fact.share = share;
    };
    side(Side::Width, raw[0], raw[2], width_);
    side(Side::Height, raw[1], raw[3], height_);
}

int LineFacts::add(PyObject* record, PyObject* label, Py_ssize_t lineno, PyObject* class_id,
                   const float raw[4], const float box[4], bool kept) {
    Py_ssize_t earlier = kept && tests_.repeat ? repeated(class_id, box, lineno) : 0;
    int first = kept && tests_.first && earlier >= 0 ? first_of_class(class_id) : 0;
    if (earlier < 0 || first < 0) return -1;
    Fact fact{Ref::borrow(record),
              Ref::borrow(label),
              Ref::borrow(class_id),
              lineno,
              earlier,
              {raw[0], raw[1], raw[2], raw[3]},
              {box[0], box[1], box[2], box[3]},
              kept,
              first != 0,
              kept && tests_.tiny &&
                  (double{box[2]} - double{box[0]} < min_box_ || double{box[3]} - double{box[1]} < min_box_),
              Side::None,
              0,
              0};
    if (tests_.past && !std::equal(raw, raw + 4, box)) furthest_past(raw, fact);
    if (!fact.earlier && !fact.first && !fact.tiny && fact.side == Side::None) return 0;
    facts_.push_back(std::move(fact));
    return 0;
}

Ref LineFacts::object(const Fact& f, PyObject* zero, Made& made) const {
    Ref out = Ref::steal(PyStructSequence_New(type_));
    if (!out) return {};
    // A fact whose box is bit for bit the one before's shares its tuple and
    // sides, and one that repeats the line the one before repeats shares that
    // line's number; a fact never clamped has one tuple for both boxes, and one
    // past no side shares one 0.0. A line written many times over thus makes
    // its objects once, and a walk of many facts is spared most of its allocations.
    if (!made.box_tuple || std::memcmp(made.box, f.box, sizeof made.box) != 0) {
        made.box_tuple = box_tuple(f.box);
        made.width =
            made.box_tuple ? Ref::steal(PyFloat_FromDouble(double{f.box[2]} - double{f.box[0]})) : Ref();
        made.height =
            made.width ? Ref::steal(PyFloat_FromDouble(double{f.box[3]} - double{f.box[1]})) : Ref();
        if (!made.height) {
            made.box_tuple = Ref();
            return {};
        }
        std::memcpy(made.box, f.box, sizeof made.box);
    }
    if (f.earlier && f.earlier != made.earlier) {
        made.earlier_int = Ref::steal(PyLong_FromSsize_t(f.earlier));
        made.earlier = made.earlier_int ? f.earlier : 0;
        if (!made.earlier_int) return {};
    }
    bool clamped = !std::equal(f.raw, f.raw + 4, f.box);
    Ref raw = clamped ? box_tuple(f.raw) : made.box_tuple;
    if (!raw) return {};
    bool past = f.side != Side::None;
    // The slots not yet filled are null, which the fact's dealloc skips.
    Py_ssize_t k = 0;
    auto put = [&](PyObject* item) {
        if (item) PyStructSequence_SetItem(out.get(), k++, item);
        return item != nullptr;
    };
    PyObject* side = f.side == Side::Width ? width_side_ : f.side == Side::Height ? height_side_ : Py_None;
    bool filled = put(Py_NewRef(f.record.get())) && put(Py_NewRef(f.label.get())) &&
                  put(PyLong_FromSsize_t(f.lineno)) && put(Py_NewRef(f.class_id.get())) &&
                  put(raw.release()) && put(Py_NewRef(made.box_tuple.get())) &&
                  put(PyBool_FromLong(f.kept)) &&
                  put(Py_NewRef(f.earlier ? made.earlier_int.get() : Py_None)) &&
                  put(PyBool_FromLong(f.first)) && put(PyBool_FromLong(f.tiny)) &&
                  put(Py_NewRef(made.width.get())) && put(Py_NewRef(made.height.get())) &&
                  put(Py_NewRef(side)) && put(past ? PyFloat_FromDouble(f.past) : Py_NewRef(zero)) &&
                  put(past ? PyFloat_FromDouble(f.share) : Py_NewRef(zero));
    if (filled && k != Py_ssize_t(std::size(kFields)) - 1) {
        PyErr_SetString(PyExc_SystemError, "LineFact: a field left unfilled");
        return {};
    }
    return filled ? out : Ref();
}

int LineFacts::hand_over() {
    // What the tests kept while the walk went on is no longer needed: freed
    // before the objects are made.
    std::vector<Kept>().swap(kept_);
    std::vector<size_t>().swap(slots_);
    classes_ = Ref();
    Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    if (!zero) return -1;
    Made made{};
    for (const Fact& f : facts_) {
        Ref fact = object(f, zero.get(), made);
        if (!fact || PyList_Append(out_, fact.get()) < 0) return -1;
    }
    std::vector<Fact>().swap(facts_);
    return 0;
}
