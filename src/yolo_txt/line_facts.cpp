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

namespace {

// The sequence of a walk's kept facts, and an iterator over some or all of them.
using Fact = LineFacts::Fact;
using Made = LineFacts::Made;
using Side = LineFacts::Side;

struct FactsObject {
    PyObject_HEAD
    std::vector<Fact> facts;
    PyTypeObject* fact_type;  // the engine's LineFact and the LineFacts iterator, owned
    PyTypeObject* iter_type;
    Ref width_side, height_side, zero;  // shared by every fact that reads them
};

struct FactIterObject {
    PyObject_HEAD
    FactsObject* facts;  // owned
    size_t next;
    unsigned tests;  // the facts read: those any of these tests kept (kTests bits); 0 for every one
    Made made;       // shared with the next fact read where it is the same
};

// The tests by name, as bits of FactIterObject::tests.
constexpr std::pair<const char*, unsigned> kTests[] = {{"repeat", 1}, {"first", 2}, {"tiny", 4}, {"past", 8}};

bool kept_by(const Fact& f, unsigned tests) {
    if (!tests) return true;
    unsigned by = (f.earlier ? 1 : 0) | (f.first ? 2 : 0) | (f.tiny ? 4 : 0) | (f.side != Side::None ? 8 : 0);
    return (by & tests) != 0;
}

Ref fact_object(const FactsObject* self, const Fact& f, Made& made) {
    Ref out = Ref::steal(PyStructSequence_New(self->fact_type));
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
    PyObject* side = f.side == Side::Width    ? self->width_side.get()
                     : f.side == Side::Height ? self->height_side.get()
                                              : Py_None;
    bool filled =
        put(Py_NewRef(f.record.get())) && put(Py_NewRef(f.label.get())) &&
        put(PyLong_FromSsize_t(f.lineno)) && put(Py_NewRef(f.class_id.get())) && put(raw.release()) &&
        put(Py_NewRef(made.box_tuple.get())) && put(PyBool_FromLong(f.kept)) &&
        put(Py_NewRef(f.earlier ? made.earlier_int.get() : Py_None)) && put(PyBool_FromLong(f.first)) &&
        put(PyBool_FromLong(f.tiny)) && put(Py_NewRef(made.width.get())) &&
        put(Py_NewRef(made.height.get())) && put(Py_NewRef(side)) &&
        put(past ? PyFloat_FromDouble(f.past) : Py_NewRef(self->zero.get())) &&
        put(past ? PyFloat_FromDouble(f.share) : Py_NewRef(self->zero.get()));
    if (filled && k != Py_ssize_t(std::size(kFields)) - 1) {
        PyErr_SetString(PyExc_SystemError, "LineFact: a field left unfilled");
        return {};
    }
    return filled ? out : Ref();
}

}  // namespace

Ref LineFacts::hand_over() {
    // What the tests kept while the walk went on is no longer needed.
    std::vector<Kept>().swap(kept_);
    std::vector<size_t>().swap(slots_);
    classes_ = Ref();
    Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    if (!zero) return {};
    PyTypeObject* type = types_->facts;
    Ref out = Ref::steal(type->tp_alloc(type, 0));
    if (!out) return {};
    auto* self = reinterpret_cast<FactsObject*>(out.get());
    new (&self->facts) std::vector<Fact>(std::move(facts_));
    self->fact_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(types_->fact));
    self->iter_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(types_->iter));
    new (&self->width_side) Ref(Ref::borrow(width_side_));
    new (&self->height_side) Ref(Ref::borrow(height_side_));
    new (&self->zero) Ref(std::move(zero));
    return out;
}

namespace {

int facts_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<FactsObject*>(op);
    Py_VISIT(Py_TYPE(op));
    for (const Fact& f : self->facts) {
        Py_VISIT(f.record.get());
        Py_VISIT(f.label.get());
        Py_VISIT(f.class_id.get());
    }
    return 0;
}

int facts_clear(PyObject* op) {
    std::vector<Fact>().swap(reinterpret_cast<FactsObject*>(op)->facts);
    return 0;
}

void facts_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<FactsObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    self->facts.~vector();
    Py_DECREF(self->fact_type);
    Py_DECREF(self->iter_type);
    self->width_side.~Ref();
    self->height_side.~Ref();
    self->zero.~Ref();
    type->tp_free(op);
    Py_DECREF(type);
}

Py_ssize_t facts_length(PyObject* op) { return Py_ssize_t(reinterpret_cast<FactsObject*>(op)->facts.size()); }

PyObject* facts_item(PyObject* op, Py_ssize_t i) {
    auto* self = reinterpret_cast<FactsObject*>(op);
    if (i < 0 || size_t(i) >= self->facts.size()) {
        PyErr_SetString(PyExc_IndexError, "LineFacts index out of range");
        return nullptr;
    }
    Made made{};
    return fact_object(self, self->facts[size_t(i)], made).release();
}

PyObject* new_iter(PyObject* op, unsigned tests) {
    auto* self = reinterpret_cast<FactsObject*>(op);
    auto* it = PyObject_GC_New(FactIterObject, self->iter_type);
    if (!it) return nullptr;
    it->facts = reinterpret_cast<FactsObject*>(Py_NewRef(op));
    it->next = 0;
    it->tests = tests;
    new (&it->made) Made{};
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PyObject* facts_iter(PyObject* op) { return new_iter(op, 0); }

PyObject* facts_of(PyObject* op, PyObject* name) {
    for (auto [text, bit] : kTests)
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0)
            return new_iter(op, bit);
    PyErr_Format(PyExc_ValueError, "of: unknown test %R; the tests are 'repeat', 'first', 'tiny' and 'past'",
                 name);
    return nullptr;
}

int iter_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<FactIterObject*>(op)->facts);
    return 0;
}

void iter_dealloc(PyObject* op) {
    auto* it = reinterpret_cast<FactIterObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_DECREF(it->facts);
    it->made.~Made();
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject* iter_next(PyObject* op) {
    auto* it = reinterpret_cast<FactIterObject*>(op);
    const std::vector<Fact>& facts = it->facts->facts;
    while (it->next < facts.size() && !kept_by(facts[it->next], it->tests)) ++it->next;
    if (it->next >= facts.size()) return nullptr;  // past the end, or the facts cleared by the collector
    return fact_object(it->facts, facts[it->next++], it->made).release();
}

const char kFactsDoc[] =
    "The boxed lines a finding may be about, as walk(lines=True) hands them over,\n"
    "in walk order: each made a LineFact when it is read (by index, or in turn).";

PyMethodDef facts_methods[] = {
    {"of", facts_of, METH_O,
     "of(test): an iterator over the facts that test kept, 'repeat', 'first', 'tiny' or 'past', in walk "
     "order"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot facts_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(facts_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(facts_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(facts_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(facts_iter)},
    {Py_sq_length, reinterpret_cast<void*>(facts_length)},
    {Py_sq_item, reinterpret_cast<void*>(facts_item)},
    {Py_tp_methods, facts_methods},
    {Py_tp_doc, const_cast<char*>(kFactsDoc)},
    {0, nullptr},
};

PyType_Spec facts_spec = {
    "velmor_rt.data.parsers._yolo_txt_engine.LineFacts",
    sizeof(FactsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    facts_slots,
};

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

PyType_Spec iter_spec = {
    "velmor_rt.data.parsers._yolo_txt_engine.LineFactsIterator",
    sizeof(FactIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    iter_slots,
};

}  // namespace

int new_line_facts_types(PyObject* engine, PyObject** facts, PyObject** iter) {
    *facts = PyType_FromModuleAndSpec(engine, &facts_spec, nullptr);
    *iter = *facts ? PyType_FromModuleAndSpec(engine, &iter_spec, nullptr) : nullptr;
    return *iter ? 0 : -1;
}
