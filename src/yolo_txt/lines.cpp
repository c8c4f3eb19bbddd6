// Label lines: one line of a label file into at most one instance, through
// _class_name, the label space, the coordinates, require_finite and the box
// converters, each natively where the namespace holds the module's own.
#include "walk.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "geometry.h"
#include "line_facts.h"

namespace {

// How many label lines a long walk goes between checks for a pending signal.
constexpr unsigned kSignalCheckLines = 1024;

// The fields of a line split natively from ASCII text.
struct AsciiFields {
    const std::vector<Field>& fields;

    size_t size() const { return fields.size(); }
    Ref object(size_t i) const {
        std::string_view text = fields[i].text;
        return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    Ref class_id(PyObject* where) const {
        long long id;
        if (parse_plain_int(fields[0].text, id)) return Ref::steal(PyLong_FromLongLong(id));
        Ref raw = object(0);
        return raw ? class_id_of(raw.get(), where) : Ref();
    }
    bool value(size_t i, double& out) const {
        if (field_value(fields[i], out)) return true;
        Ref raw = object(i);
        Ref number = raw ? Ref::steal(PyNumber_Float(raw.get())) : Ref();
        if (!number) return false;
        out = PyFloat_AS_DOUBLE(number.get());
        return true;
    }
};

// The fields of a line as str.split() gave them.
struct StrFields {
    PyObject* list;

    size_t size() const { return static_cast<size_t>(PyList_GET_SIZE(list)); }
    Ref object(size_t i) const { return Ref::borrow(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i))); }
    Ref class_id(PyObject* where) const { return class_id_of(object(0).get(), where); }
    bool value(size_t i, double& out) const {
        Ref number = Ref::steal(PyNumber_Float(object(i).get()));
        if (!number) return false;
        out = PyFloat_AS_DOUBLE(number.get());
        return true;
    }
};

// What `name` is bound to now: `found` by the snapshot, else a full lookup.
Ref bound_now(PyObject* module, PyObject* found, PyObject* name) {
    return found ? Ref::borrow(found) : lookup(module, name);
}

// The class name of a line: the module's own _class_name natively, whatever
// else is bound by a call. `id` receives the integer class id where the module's
// own resolution read it, for a walk that collects line facts.
template <class Fields>
Ref class_name(Lines& lines, const Fields& f, PyObject* where, Ref& id) {
    State* st = state_of(lines.module);
    if (snapshot(lines.module).own(FN_CLASS_NAME)) {
        id = f.class_id(where);
        return id ? lines.class_names.name_of(st, lines.spec, id.get(), where) : Ref();
    }
    Ref fn = lookup(lines.module, st->s__class_name);
    Ref raw = fn ? f.object(0) : Ref();
    return raw ? call(fn.get(), {lines.spec, raw.get(), where}) : Ref();
}

// The integer class id of a line whose name a rebound _class_name gave: int()
// of its first field, or None where int() refuses it (that _class_name took it).
template <class Fields>
Ref class_id_for_facts(const Fields& f, PyObject* where) {
    Ref id = f.class_id(where);
    if (!id) PyErr_Clear();
    return id ? id : Ref::borrow(Py_None);
}

// True when NumPy would cast `v` to float32 without an overflow or underflow,
// which its error state could turn into a warning or an error.
bool casts_quietly(double v) {
    float f = static_cast<float>(v);
    if (std::isinf(f) && !std::isinf(v)) return false;
    return !(std::isfinite(v) && v != 0.0 && std::fabs(f) < FLT_MIN);
}

// The line's values read by the host's float(), into `values`.
template <class Fields>
bool read_values(std::vector<double>& values, const Fields& f) {
    values.clear();
    for (size_t i = 1; i < f.size(); ++i) {
        double v;
        if (!f.value(i, v)) return false;
        values.push_back(v);
    }
    return true;
}

// np.asarray(<values as floats>, dtype=float32) by whatever `asarray` is.
Ref asarray_call(State* st, const std::vector<double>& values, PyObject* asarray, PyObject* float32) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return {};
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* number = PyFloat_FromDouble(values[i]);
        if (!number) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
    }
    return call(asarray, {list.get(), float32}, st->kw_dtype);
}

// The longest values array kept for reuse: a polygon of 32 vertices.
constexpr npy_intp kSpareLength = 64;

// A float32 array of `n` values for a line: an earlier line's array of that
// length when one was kept (see keep_if_unobserved), else a new one.
Ref reusable_values(LineScratch& scratch, npy_intp n) {
    if (n < static_cast<npy_intp>(scratch.spare_values.size()) &&
        scratch.spare_values[static_cast<size_t>(n)])
        return std::move(scratch.spare_values[static_cast<size_t>(n)]);
    Ref arr = Ref::steal(PyArray_SimpleNew(1, &n, NPY_FLOAT32));
    if (!arr) return arr;
    scratch.fresh_flags = PyArray_FLAGS(reinterpret_cast<PyArrayObject*>(arr.get()));
    scratch.fresh_dtype = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(arr.get()));
    return arr;
}

// Keeps a values array this walk made for a later line when no one but the
// walk can reach it any more (no other reference, no weak reference, no view)
// and it is still exactly as made: reusing it then cannot be told from a new one.
void keep_if_unobserved(LineScratch& scratch, Ref& vals) {
    if (Py_REFCNT(vals.get()) != 1) return;
    auto* a = reinterpret_cast<PyArrayObject*>(vals.get());
    bool plain = reinterpret_cast<PyArrayObject_fields*>(a)->weakreflist == nullptr && !PyArray_BASE(a) &&
                 PyArray_NDIM(a) == 1 && PyArray_DESCR(a) == scratch.fresh_dtype &&
                 PyArray_FLAGS(a) == scratch.fresh_flags;
    if (!plain || PyArray_DIM(a, 0) > kSpareLength) return;
    auto n = static_cast<size_t>(PyArray_DIM(a, 0));
    if (scratch.spare_values.size() <= n) scratch.spare_values.resize(n + 1);
    scratch.spare_values[n] = std::move(vals);
}

// What the genuine np.asarray(values, dtype=np.float32) builds of the scratch's
// values: natively when every value casts quietly (`made` then says so), else
// by that very call.
Ref float32_values(State* st, LineScratch& scratch, bool& made) {
    const std::vector<double>& values = scratch.values;
    if (!std::all_of(values.begin(), values.end(), casts_quietly))
        return asarray_call(st, values, st->np_asarray, st->np_float32);
    made = true;
    npy_intp n = static_cast<npy_intp>(values.size());
    Ref arr = reusable_values(scratch, n);
    if (!arr) return {};
    float* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (npy_intp i = 0; i < n; ++i) data[i] = static_cast<float>(values[static_cast<size_t>(i)]);
    return arr;
}

// np.asarray([float(x) for x in fields[1:]], dtype=np.float32), with `np`
// looked up where Python evaluates it: before the values and again after.
// `made` tells whether the walk made the array itself.
template <class Fields>
Ref coordinates(PyObject* module, LineScratch& scratch, const Fields& f, bool& made) {
    State* st = state_of(module);
    if (snapshot(module).numpy)
        return read_values(scratch.values, f) ? float32_values(st, scratch, made) : Ref();
    Ref np = lookup(module, st->s_np);
    Ref asarray = np ? attr(np.get(), st->s_asarray) : Ref();
    if (!asarray || !read_values(scratch.values, f)) return {};
    Ref np_again = lookup(module, st->s_np);
    Ref float32 = np_again ? attr(np_again.get(), st->s_float32) : Ref();
    if (!float32) return {};
    if (is_genuine_asarray(st, np_again.get(), asarray.get(), float32.get()))
        return float32_values(st, scratch, made);
    return asarray_call(st, scratch.values, asarray.get(), float32.get());
}

// The pixel box of the coordinates: _from_cxcywh for four values, else
// _from_polygon. With `raw`, the module's own converter copies the box before
// clamping there, when it can (`have_raw`).
Ref convert(PyObject* module, PyObject* vals, PyObject* width, PyObject* height, bool& polygon, float* raw,
            bool& have_raw) {
    Py_ssize_t n = PyObject_Size(vals);
    if (n < 0) return {};
    polygon = n != 4;
    FunctionId id = polygon ? FN_FROM_POLYGON : FN_FROM_CXCYWH;
    PyObject* args[] = {vals, width, height};
    if (snapshot(module).own(id))
        return Ref::steal(
            convert_body(module, polygon ? Converter::Polygon : Converter::CentreBox, args, raw, &have_raw));
    State* st = state_of(module);
    Ref fn = lookup(module, polygon ? st->s__from_polygon : st->s__from_cxcywh);
    return fn ? call(fn.get(), {vals, width, height}) : Ref();
}

// `box[hi] - box[lo] <= 0` by the box's own operators.
int edge_collapsed_by_operators(PyObject* box, long lo, long hi) {
    Ref i = Ref::steal(PyLong_FromLong(hi)), j = Ref::steal(PyLong_FromLong(lo)),
        zero = Ref::steal(PyLong_FromLong(0));
    Ref a = Ref::steal(PyObject_GetItem(box, i.get()));
    Ref b = a ? Ref::steal(PyObject_GetItem(box, j.get())) : Ref();
    Ref diff = b ? Ref::steal(PyNumber_Subtract(a.get(), b.get())) : Ref();
    return diff ? truth(Ref::steal(PyObject_RichCompare(diff.get(), zero.get(), Py_LE))) : -1;
}

// Whether the box has no width or no height, compared in float32. Natively for
// a plain float32 array of finite values (where NumPy could not warn).
int is_degenerate(PyObject* box) {
    if (PyArray_CheckExact(box)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(box);
        if (PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_FLOAT32 && PyArray_ISNOTSWAPPED(arr) &&
            PyArray_DIM(arr, 0) >= 4) {
            float b[4];
            for (int k = 0; k < 4; ++k) std::memcpy(&b[k], PyArray_GETPTR1(arr, k), sizeof(float));
            float dx = b[2] - b[0], dy = b[3] - b[1];
            if (std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]) &&
                std::isfinite(dx) && std::isfinite(dy))
                return dx <= 0 || dy <= 0;
        }
    }
    int x = edge_collapsed_by_operators(box, 0, 2);
    return x != 0 ? x : edge_collapsed_by_operators(box, 1, 3);
}

// rec.instances.append(Instance(category_id=cid, box=box)).
int add_instance(Lines& lines, PyObject* rec, PyObject* cid, PyObject* box) {
    State* st = state_of(lines.module);
    Ref instances = attr(rec, st->s_instances);
    if (!instances) return -1;
    Ref append = PyList_CheckExact(instances.get()) ? Ref() : attr(instances.get(), st->s_append);
    if (!PyList_CheckExact(instances.get()) && !append) return -1;
    Ref type = bound_now(lines.module, snapshot(lines.module).instance, st->s_Instance);
    Ref instance = type ? call(type.get(), {cid, box}, st->kw_instance) : Ref();
    if (!instance) return -1;
    int r = append ? (call(append.get(), {instance.get()}) ? 0 : -1)
                   : PyList_Append(instances.get(), instance.get());
    return r < 0 ? -1 : lines.tally.kept(cid);
}

// "<label path>:<line number>", built directly for an ASCII path since it is
// made for every line.
Ref location(PyObject* label_path, Py_ssize_t lineno) {
    if (!PyUnicode_IS_ASCII(label_path))
        return Ref::steal(PyUnicode_FromFormat("%U:%zd", label_path, lineno));
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    for (size_t k = static_cast<size_t>(lineno); p == end || k; k /= 10)
        *--p = static_cast<char>('0' + k % 10);
    *--p = ':';
    Py_ssize_t nd = end - p;
    Py_ssize_t n = PyUnicode_GET_LENGTH(label_path);
    Ref out = Ref::steal(PyUnicode_New(n + nd, 127));
    if (!out) return {};
    char* data = static_cast<char*>(PyUnicode_DATA(out.get()));
    std::memcpy(data, PyUnicode_DATA(label_path), static_cast<size_t>(n));
    std::memcpy(data + n, p, static_cast<size_t>(nd));
    return out;
}

// The clamped pixel box of `vals` computed natively, as the module's own
// converters and _clip would compute it, when those are what is bound and the
// arithmetic is one they would do natively too; counts the polygon. 0 when the
// converters must be called instead.
int box_natively(PyObject* module, Tally& tally, const ImageContext& ctx, PyObject* vals, float box[4],
                 float raw[4]) {
    PyArrayObject* a = native_vector(vals);
    if (!a || !ctx.native_size) return 0;
    bool polygon = PyArray_DIM(a, 0) != 4;
    const Snapshot& now = snapshot(module);
    bool own = now.numpy && now.own(FN_CLIP) && now.own(polygon ? FN_FROM_POLYGON : FN_FROM_CXCYWH);
    Converter converter = polygon ? Converter::Polygon : Converter::CentreBox;
    if (!own || !native_box(a, converter, ctx.sx, ctx.sy, box)) return 0;
    std::memcpy(raw, box, 4 * sizeof(float));
    clamp_box(box, ctx.sx, ctx.sy);
    tally.polygons += polygon;
    return 1;
}

// A line that reached the box step, as place_box hands it to the line facts.
struct BoxedLine {
    Py_ssize_t lineno;
    PyObject* class_id;  // the integer class id, or None
};

int place_box(Lines& lines, const ImageContext& ctx, PyObject* cid, PyObject* vals, const BoxedLine& line);

// One non-blank label line, located at `where`, into at most one instance.
template <class Fields>
int line_instance(Lines& lines, const ImageContext& ctx, const Fields& f, PyObject* where,
                  Py_ssize_t lineno) {
    State* st = state_of(lines.module);
    size_t n = f.size();
    if (n < 5 || n % 2 == 0) {
        PyErr_Format(
            PyExc_ValueError,
            "%U: expected 'cls cx cy w h' or 'cls x1 y1 ... xn yn' (odd field count), got %zu fields", where,
            n);
        return -1;
    }
    Ref id;
    Ref name = class_name(lines, f, where, id);
    Ref cid =
        name ? call_method(lines.labelspace, st->s_category_id, {name.get(), ctx.label_path}, st->kw_context)
             : Ref();
    if (!cid) return -1;
    if (cid.get() == Py_None) return 0;
    bool made = false;
    Ref vals = coordinates(lines.module, lines.scratch, f, made);
    Ref check =
        vals ? bound_now(lines.module, snapshot(lines.module).require_finite, st->s_require_finite) : Ref();
    if (!check || !call(check.get(), {vals.get(), where, ctx.img.name.get(), name.get(), st->s_coordinates},
                        st->kw_require_finite))
        return -1;
    // An unreadable image's lines are checked up to the steps that need its size.
    if (ctx.record && lines.facts && !id) id = class_id_for_facts(f, where);
    int r = ctx.record ? place_box(lines, ctx, cid.get(), vals.get(), BoxedLine{lineno, id.get()}) : 0;
    if (made) keep_if_unobserved(lines.scratch, vals);
    return r;
}

// One non-blank label line, numbered from 1.
template <class Fields>
int walk_line(Lines& lines, const ImageContext& ctx, const Fields& f, Py_ssize_t lineno) {
    Ref where = location(ctx.label_path, lineno);
    if (!where) return -1;
    int r = line_instance(lines, ctx, f, where.get(), lineno);
    return r < 0 ? lines.problems.record(Scope::Line, ctx.label_path, lineno) : r;
}

// The four values of a box a converter returned, as floats; false (no error
// left) when it cannot be read so, since collecting facts must not change the walk.
bool box_values(PyObject* box, float out[4]) {
    if (PyArrayObject* a = native_vector(box); a && PyArray_DIM(a, 0) >= 4) {
        for (int k = 0; k < 4; ++k) std::memcpy(&out[k], PyArray_GETPTR1(a, k), sizeof(float));
        return true;
    }
    for (Py_ssize_t k = 0; k < 4; ++k) {
        Ref item = Ref::steal(PySequence_GetItem(box, k));
        double v = item ? PyFloat_AsDouble(item.get()) : -1.0;
        if (!item || (v == -1.0 && PyErr_Occurred())) return PyErr_Clear(), false;
        out[k] = static_cast<float>(v);
    }
    return true;
}

// The box of a line's checked values, dropped when degenerate, else appended
// to the record as an instance of category `cid`.
int place_box(Lines& lines, const ImageContext& ctx, PyObject* cid, PyObject* vals, const BoxedLine& line) {
    float native[4], raw[4];
    Tally& tally = lines.tally;
    if (box_natively(lines.module, tally, ctx, vals, native, raw)) {
        bool kept = native[2] - native[0] > 0 && native[3] - native[1] > 0;
        if (!kept) ++tally.degenerate;
        Ref box = kept ? new_box(native) : Ref();
        if (kept && (!box || add_instance(lines, ctx.record, cid, box.get()) < 0)) return -1;
        return lines.facts ? lines.facts->add(ctx.record, ctx.label_path, line.lineno, line.class_id, raw,
                                              native, kept)
                           : 0;
    }
    bool polygon, have_raw = false;
    Ref box =
        convert(lines.module, vals, ctx.width, ctx.height, polygon, lines.facts ? raw : nullptr, have_raw);
    if (!box) return -1;
    tally.polygons += polygon;
    int degenerate = is_degenerate(box.get());
    if (degenerate < 0) return -1;
    if (degenerate)
        ++tally.degenerate;
    else if (add_instance(lines, ctx.record, cid, box.get()) < 0)
        return -1;
    // A converter of the caller's returns the box already clamped: it then
    // stands for the box before clamping too.
    float values[4];
    if (!lines.facts || !box_values(box.get(), values)) return 0;
    return lines.facts->add(ctx.record, ctx.label_path, line.lineno, line.class_id, have_raw ? raw : values,
                            values, !degenerate);
}

// Lets a pending signal (Ctrl-C) end a long walk.
int check_signals(LineScratch& scratch) {
    if (++scratch.lines_since_check < kSignalCheckLines) return 0;
    scratch.lines_since_check = 0;
    return PyErr_CheckSignals();
}

int walk_ascii_lines(Lines& lines, const ImageContext& ctx, std::string_view text) {
    std::vector<Field>& fields = lines.scratch.fields;
    size_t pos = 0;
    for (Py_ssize_t lineno = 1; next_ascii_line(text, pos, fields); ++lineno) {
        if (fields.empty()) continue;
        if (walk_line(lines, ctx, AsciiFields{fields}, lineno) < 0 || check_signals(lines.scratch) < 0)
            return -1;
    }
    return 0;
}

// `text.splitlines()` and `line.split()` by str's own operations, for text that
// is not ASCII.
int walk_str_lines(Lines& lines, const ImageContext& ctx, PyObject* text) {
    State* st = state_of(lines.module);
    bool str = PyUnicode_CheckExact(text);
    Ref split = str ? Ref::steal(PyUnicode_Splitlines(text, 0)) : call_method(text, st->s_splitlines, {});
    Ref it = split ? Ref::steal(PyObject_GetIter(split.get())) : Ref();
    if (!it) return -1;
    Py_ssize_t lineno = 0;
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        ++lineno;
        Ref parts = PyUnicode_CheckExact(line.get()) ? Ref::steal(PyUnicode_Split(line.get(), nullptr, -1))
                                                     : call_method(line.get(), st->s_split, {});
        Ref list = parts ? Ref::steal(PySequence_List(parts.get())) : Ref();
        if (!list) return -1;
        if (PyList_GET_SIZE(list.get()) == 0) continue;
        if (walk_line(lines, ctx, StrFields{list.get()}, lineno) < 0 || check_signals(lines.scratch) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int walk_label_lines(Lines& lines, const ImageContext& ctx, const LabelText& label) {
    if (lines.facts)
        lines.facts->next_image(ctx.record ? ctx.width : nullptr, ctx.record ? ctx.height : nullptr);
    return label.ascii.data() ? walk_ascii_lines(lines, ctx, label.ascii)
                              : walk_str_lines(lines, ctx, label.text.get());
}
