// The walk driver: a split's images in order, each with its size, its record
// and its label file's instances; then the tally, warned or handed back.
#include "walk.h"

#include "geometry.h"
#include "images.h"
#include "pool.h"

namespace {

constexpr const char kDegenerate[] = "degenerate box dropped";
constexpr const char kPolygon[] = "polygon converted to axis-aligned box";

const char* scope_name(Scope scope) {
    switch (scope) {
        case Scope::DataYaml:
            return "data.yaml";
        case Scope::Split:
            return "split";
        case Scope::Image:
            return "image";
        case Scope::Label:
            return "label";
        case Scope::Line:
            break;
    }
    return "line";
}

// os.path.abspath(str(img_path)). A natively listed image's path is already
// absolute and normal, which is what the genuine abspath would return.
Ref absolute_path(Walk& w, const ImageFile& img) {
    State* st = w.st;
    Ref os = lookup(w.module, st->s_os);
    Ref os_path = os ? attr(os.get(), st->s_path) : Ref();
    Ref abspath = os_path ? attr(os_path.get(), st->s_abspath) : Ref();
    if (!abspath) return {};
    if (!img.path && is_genuine_abspath(st, os.get(), os_path.get(), abspath.get())) return img.path_text;
    return call(abspath.get(), {img.path_text.get()});
}

// Whether the first image would take a size decoded ahead: _image_size is the
// module's own and cv2, its imread and IMREAD_COLOR are the genuine ones. Read
// without running any code of the caller's, since every image looks them up
// again; with a decoder of the caller's, decoding ahead would be work thrown away.
bool decodes_ahead_taken(Walk& w) {
    State* st = w.st;
    Ref fn = lookup(w.module, st->s__image_size);
    Ref cv2 = fn ? lookup(w.module, st->s_cv2) : Ref();
    if (!cv2) return PyErr_Clear(), false;  // the first image raises it again
    if (!is_original(w.module, fn.get(), FN_IMAGE_SIZE) || cv2.get() != st->cv2_module) return false;
    PyObject* ns = PyModule_GetDict(cv2.get());
    return is_genuine_decoder(st, cv2.get(), PyDict_GetItemWithError(ns, st->s_imread),
                              PyDict_GetItemWithError(ns, st->s_IMREAD_COLOR));
}

// Hands the decoded-ahead sizes to the walk's source: every image's path text,
// in walk order. Only natively listed images are decoded ahead, since only
// their path texts are known before the walk reaches them: directories of the
// genuine path type whose methods are patched are listed by those methods.
int start_sizes(Walk& w, const std::vector<ImageFile>& images) {
    if (!w.options.sizes || images.empty() || images.front().path || !decodes_ahead_taken(w)) return 0;
    Ref paths = Ref::steal(PyList_New(static_cast<Py_ssize_t>(images.size())));
    if (!paths) return -1;
    for (size_t i = 0; i < images.size(); ++i)
        PyList_SET_ITEM(paths.get(), static_cast<Py_ssize_t>(i), Py_NewRef(images[i].path_text.get()));
    if (!call_method(w.options.sizes, w.st->s_start, {paths.get()})) return w.source_failed = true, -1;
    w.sizes_ahead = true;
    return 0;
}

// Tells the source that no more sizes will be taken.
int stop_sizes(Walk& w) {
    if (!w.sizes_ahead) return 0;
    w.sizes_ahead = false;
    if (stop_source(w.st, w.options.sizes)) return 0;
    w.source_failed = true;
    return -1;
}

// Stops the source with a failure pending: a lookup that failed finds no
// genuine decoder, so no later image takes a size from it. The failure stays.
// Ctrl-C pressed again while the source waits for the decodes in flight is
// the interrupt already on its way out, not a second one.
void stop_keeping_failure(Walk& w) {
    if (!w.sizes_ahead) return;
    PyObject* pending = PyErr_GetRaisedException();
    bool interrupted = PyErr_GivenExceptionMatches(pending, PyExc_KeyboardInterrupt);
    if (stop_sizes(w) < 0 || (interrupted && PyErr_CheckSignals() < 0)) {
        if (interrupted && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(w.options.sizes);
    }
    PyErr_SetRaisedException(pending);
}

// Stops a source the walk left running, however the walk ended (an error, an
// interrupt, a C++ exception on its way to the boundary), keeping the failure.
struct SourceStopper {
    Walk& w;
    ~SourceStopper() { stop_keeping_failure(w); }
};

// The size the source decoded ahead for image `index`. None proves nothing
// about the image (the decoder gives nothing for a file it could not open):
// the walk decodes it itself, as the serial parse does, and only then is it
// _image_size's error, or the exhausted descriptors' when those were the cause.
Ref take_size(Walk& w, size_t index, const ImageFile& img) {
    Ref size = take_from(w.st, w.options.sizes, index);
    if (size.get() != Py_None) return size;
    PyObject* path = img.path_text.get();
    if (!is_decode_pool(w.options.sizes)) {  // a pool has decoded it again alone
        Ref mine = Ref::steal(genuine_size(w.st, path, w.warm));
        if (mine.get() != Py_None) return mine;
    }
    if (!raise_if_no_descriptor(path)) raise_unreadable(path);
    return {};
}

// (width, height) from _image_size: the module's own natively, its decode
// taken from the source while the decoder it looks up is the genuine one.
bool image_size(Walk& w, size_t index, const ImageFile& img, Ref& width, Ref& height) {
    Ref fn = lookup(w.module, w.st->s__image_size);
    if (!fn) return stop_keeping_failure(w), false;
    Ref size;
    if (is_original(w.module, fn.get(), FN_IMAGE_SIZE)) {
        DecoderLookup found;
        if (!look_up_decoder(w.module, found)) return stop_keeping_failure(w), false;
        if (!is_genuine_decoder(w.st, found.cv2.get(), found.imread.get(), found.flag.get()) &&
            stop_sizes(w) < 0)
            return false;
        size = w.sizes_ahead ? take_size(w, index, img)
                             : Ref::steal(image_size_with(w.st, img.path_text.get(), found, w.warm));
    } else {
        if (stop_sizes(w) < 0) return false;
        size = call(fn.get(), {img.path_text.get()});
    }
    Ref pair[2];
    if (!size || !unpack(size.get(), pair, 2)) return false;
    width = pair[0];
    height = pair[1];
    return true;
}

// str(), .stem and .name of a path object listed by its own methods.
bool describe_path(Walk& w, ImageFile& img) {
    img.path_text = Ref::steal(PyObject_Str(img.path.get()));
    img.stem = img.path_text ? attr(img.path.get(), w.st->s_stem) : Ref();
    img.name = img.stem ? attr(img.path.get(), w.st->s_name) : Ref();
    return bool(img.name);
}

// The image's size and record; a null record when the image could not be read
// and the walk records that problem.
int image_record(Walk& w, size_t index, const ImageFile& img, Ref& width, Ref& height, Ref& record) {
    State* st = w.st;
    if (image_size(w, index, img, width, height)) {
        Ref record_type = lookup(w.module, st->s_ImageRecord);
        Ref image_path = record_type ? absolute_path(w, img) : Ref();
        record = image_path
                     ? call(record_type.get(), {image_path.get(), width.get(), height.get(), img.stem.get()},
                            st->kw_record)
                     : Ref();
        if (record) return 0;
    }
    return record_problem(w, Scope::Image, img.path_text.get(), 0);
}

// The instances of the image's label file, if it has one.
int walk_label(Walk& w, const ImageFile& img, PyObject* record, PyObject* width, PyObject* height) {
    LabelText label;
    int present = read_label(w, img, label);
    w.labelled += label.found;
    if (present < 0) {
        bool named = bool(label.context);
        return record_problem(w, named ? Scope::Label : Scope::Image,
                              named ? label.context.get() : img.path_text.get(), 0);
    }
    if (!present) return 0;
    ImageContext ctx{img, record, width, height, label.context.get(), false, 0, 0};
    ctx.native_size = record && native_size(width, &ctx.sx) && native_size(height, &ctx.sy);
    return walk_label_lines(w, ctx, label);
}

// One image: its size, its record, and the instances of its label file.
int walk_image(Walk& w, size_t index, ImageFile& img) {
    if (img.path && !describe_path(w, img)) return record_problem(w, Scope::Image, img.path.get(), 0);
    ++w.images;
    Ref width, height, record;
    if (image_record(w, index, img, width, height, record) < 0 ||
        walk_label(w, img, record.get(), width.get(), height.get()) < 0)
        return -1;
    if (PyErr_CheckSignals() < 0) return -1;
    return record && w.options.keep ? PyList_Append(w.records.get(), record.get()) : 0;
}

// One warning per counted kind, in sorted kind order, attributed to the caller
// of the Python function the walk runs under: stacklevel=2.
int warn_issues(Walk& w) {
    State* st = w.st;
    const std::pair<const char*, Py_ssize_t> kinds[] = {{kDegenerate, w.degenerate}, {kPolygon, w.polygons}};
    for (const auto& [kind, count] : kinds) {
        if (!count) continue;
        Ref where = text_of(w.yaml_path);
        Ref message =
            where ? Ref::steal(PyUnicode_FromFormat("%U: %s (x%zd)", where.get(), kind, count)) : Ref();
        Ref warnings = message ? lookup(w.module, st->s_warnings) : Ref();
        Ref warn = warnings ? attr(warnings.get(), st->s_warn) : Ref();
        Ref level = warn ? Ref::steal(PyLong_FromLong(2)) : Ref();
        if (!level || !call(warn.get(), {message.get(), PyExc_UserWarning, level.get()}, st->kw_stacklevel))
            return -1;
    }
    return 0;
}

// The listed images, walked in order, and the split's end: the warnings, then
// the empty-split error.
int walk_images(Walk& w, std::vector<ImageFile>& images) {
    if (start_sizes(w, images) < 0) return -1;
    for (size_t i = 0; i < images.size(); ++i)
        if (walk_image(w, i, images[i]) < 0) return -1;
    if (stop_sizes(w) < 0 || (w.options.warn && warn_issues(w) < 0)) return -1;
    if (!images.empty()) return 0;
    Ref dir = text_of(w.split.images_dir.get());
    if (dir) PyErr_Format(PyExc_ValueError, "%U: no images found", dir.get());
    return record_problem(w, Scope::Split, w.split.images_dir.get(), 0);
}

// The split resolved and its images walked. Problems the walk records end it
// early with 0; anything else is -1.
int walk_split(Walk& w, PyObject* split) {
    Scope scope;
    Ref place;
    if (!resolve_split(w, split, scope, place)) return record_problem(w, scope, place.get(), 0);
    State* st = w.st;
    PyTypeObject* path_type = reinterpret_cast<PyTypeObject*>(st->posix_path_type);
    w.native_paths =
        Py_TYPE(w.split.images_dir.get()) == path_type && Py_TYPE(w.split.labels_dir.get()) == path_type;
    if (w.native_paths) {
        w.images_text = Ref::steal(PyObject_Str(w.split.images_dir.get()));
        w.labels_text = w.images_text ? Ref::steal(PyObject_Str(w.split.labels_dir.get())) : Ref();
        if (!w.labels_text) return -1;
    }
    std::vector<ImageFile> images;
    if (list_images(w, images) < 0) return record_problem(w, Scope::Split, w.split.images_dir.get(), 0);
    SourceStopper stopper{w};
    return walk_images(w, images);
}

// The tally as a dict, for a walk that hands it back.
Ref tally_of(const Walk& w) {
    return Ref::steal(Py_BuildValue("{s:n,s:n,s:n,s:O,s:n,s:n}", "images", w.images, "labelled", w.labelled,
                                    "instances", w.instances, "categories", w.categories.get(), kDegenerate,
                                    w.degenerate, kPolygon, w.polygons));
}

}  // namespace

int record_problem(Walk& w, Scope scope, PyObject* place, Py_ssize_t lineno) {
    // Running out of memory, an interrupt, an exit or a size source that broke
    // down is no fault of the dataset.
    if (!w.options.problems || !PyErr_ExceptionMatches(PyExc_Exception) ||
        PyErr_ExceptionMatches(PyExc_MemoryError) || w.source_failed ||
        (w.options.source_error && PyErr_ExceptionMatches(w.options.source_error)))
        return -1;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref where = Ref::steal(PyObject_Str(place));
    Ref line = where ? Ref::steal(lineno ? PyLong_FromSsize_t(lineno) : Py_NewRef(Py_None)) : Ref();
    Ref entry =
        line ? Ref::steal(Py_BuildValue("(sOOO)", scope_name(scope), where.get(), line.get(), exc.get()))
             : Ref();
    return entry ? PyList_Append(w.options.problems, entry.get()) : -1;
}

PyObject* parse_yolo_body(PyObject* module, PyObject* const* args) {
    // args: yaml_path, labelspace, images_root (never read), split.
    Walk w(module, args[0], args[1], WalkOptions{});
    w.records = Ref::steal(PyList_New(0));
    if (!w.records || walk_split(w, args[3]) < 0) return nullptr;
    return w.records.release();
}

PyObject* walk_with(PyObject* module, PyObject* yaml_path, PyObject* labelspace, PyObject* split,
                    const WalkOptions& options) {
    Walk w(module, yaml_path, labelspace, options);
    w.records = Ref::steal(PyList_New(0));
    w.categories = w.records ? Ref::steal(PyDict_New()) : Ref();
    if (!w.categories || walk_split(w, split) < 0) return nullptr;
    Ref tally = tally_of(w);
    if (!tally) return nullptr;
    return PyTuple_Pack(2, options.keep ? w.records.get() : Py_None, tally.get());
}
