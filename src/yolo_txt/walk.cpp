// The walk driver: a split's images in order, each with its size, its record
// and its label file's instances; then the tally, warned or handed back.
#include "walk.h"

#include "geometry.h"
#include "images.h"
#include "line_facts.h"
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

// One walk's parts. Declared in the order they are needed: the feed outlives
// what reports its failure, and the lines' parts are there before the lines.
struct Walk {
    Walk(PyObject* module, PyObject* yaml_path, PyObject* labelspace, const WalkOptions& options)
        : module(module),
          yaml_path(yaml_path),
          options(options),
          feed(state_of(module), options.sizes),
          problems(options, feed),
          line_facts(options.line_types, state_of(module)->s_width, state_of(module)->s_height,
                     options.line_tests, options.min_box, options.clamp_slack),
          layout(options.layout),
          lines{module,      labelspace, nullptr, options.lines ? &line_facts : nullptr,
                class_names, scratch,    tally,   problems} {
        tally.count = options.count;
    }

    PyObject* module;
    PyObject* yaml_path;
    WalkOptions options;
    Split split;
    Dirs dirs{};
    Ref records;
    Tally tally;
    SizeFeed feed;
    Problems problems;
    ClassNames class_names;
    LineScratch scratch;
    LineFacts line_facts;
    Layout layout;
    Lines lines;
    std::string buffer;  // the label file being read, reused from file to file
    WarmMemory warm;     // the genuine decoder's output blocks, for the next image
};

// os.path.abspath(str(img_path)). A natively listed image's path is already
// absolute and normal, which is what the genuine abspath would return.
Ref absolute_path(PyObject* module, const ImageFile& img) {
    if (!img.path && snapshot(module).abspath) return img.path_text;
    State* st = state_of(module);
    Ref os = lookup(module, st->s_os);
    Ref os_path = os ? attr(os.get(), st->s_path) : Ref();
    Ref abspath = os_path ? attr(os_path.get(), st->s_abspath) : Ref();
    return abspath ? call(abspath.get(), {img.path_text.get()}) : Ref();
}

// (width, height) from _image_size: the module's own natively, its decode
// taken from the feed while the decoder it looks up is the genuine one.
bool image_size(Walk& w, size_t index, const ImageFile& img, Ref& width, Ref& height) {
    State* st = state_of(w.module);
    Ref size;
    if (snapshot(w.module).own(FN_IMAGE_SIZE)) {
        DecoderLookup found;
        // A lookup that failed finds no genuine decoder: no later image takes a
        // size from the feed.
        if (!look_up_decoder(w.module, found)) return w.feed.stop_keeping_failure(), false;
        if (!found.genuine && w.feed.stop() < 0) return false;
        size = w.feed.running() ? w.feed.take(index, img.path_text.get(), w.warm)
                                : Ref::steal(image_size_with(st, img.path_text.get(), found, w.warm));
    } else {
        Ref fn = lookup(w.module, st->s__image_size);
        if (!fn) return w.feed.stop_keeping_failure(), false;
        if (w.feed.stop() < 0) return false;
        size = call(fn.get(), {img.path_text.get()});
    }
    Ref pair[2];
    if (!size || !unpack(size.get(), pair, 2)) return false;
    width = pair[0];
    height = pair[1];
    return true;
}

// str(), .stem and .name of a path object listed by its own methods.
bool describe_path(State* st, ImageFile& img) {
    img.path_text = Ref::steal(PyObject_Str(img.path.get()));
    img.stem = img.path_text ? attr(img.path.get(), st->s_stem) : Ref();
    img.name = img.stem ? attr(img.path.get(), st->s_name) : Ref();
    return bool(img.name);
}

// The image's size and record; a null record when the image could not be read
// and the walk records that problem.
int image_record(Walk& w, size_t index, const ImageFile& img, Ref& width, Ref& height, Ref& record) {
    State* st = state_of(w.module);
    if (image_size(w, index, img, width, height)) {
        Ref record_type = lookup(w.module, st->s_ImageRecord);
        Ref image_path = record_type ? absolute_path(w.module, img) : Ref();
        record = image_path
                     ? call(record_type.get(), {image_path.get(), width.get(), height.get(), img.stem.get()},
                            st->kw_record)
                     : Ref();
        if (record) return 0;
    }
    return w.problems.record(Scope::Image, img.path_text.get(), 0);
}

// The instances of the image's label file, if it has one.
int walk_label(Walk& w, const ImageFile& img, PyObject* record, PyObject* width, PyObject* height) {
    LabelText label;
    label.named_always = w.layout.wanted();
    int present = read_label(w.module, w.dirs, img, w.buffer, label);
    // Out of descriptors while the decoding ahead may hold the last ones: read
    // again with it stopped. Its workers open their files inside the decoder,
    // where no share of the descriptors can be kept back for the walk.
    int again = present < 0 ? w.feed.stop_for_descriptors() : 0;
    if (again < 0) return -1;
    if (again) {
        label = LabelText{};
        label.named_always = w.layout.wanted();
        present = read_label(w.module, w.dirs, img, w.buffer, label);
    }
    if (w.layout.wanted()) w.layout.add(img.path_text.get(), img.stem.get(), label.path.get());
    w.tally.labelled += label.found;
    if (present < 0) {
        bool named = bool(label.context);
        return w.problems.record(named ? Scope::Label : Scope::Image,
                                 named ? label.context.get() : img.path_text.get(), 0);
    }
    if (!present) return 0;
    ImageContext ctx{img, record, width, height, label.context.get(), false, 0, 0};
    ctx.native_size = record && native_size(width, &ctx.sx) && native_size(height, &ctx.sy);
    return walk_label_lines(w.lines, ctx, label);
}

// One image: its size, its record, and the instances of its label file.
int walk_image(Walk& w, size_t index, ImageFile& img) {
    if (img.path && !describe_path(state_of(w.module), img))
        return w.problems.record(Scope::Image, img.path.get(), 0);
    ++w.tally.images;
    Ref width, height, record;
    if (image_record(w, index, img, width, height, record) < 0 ||
        walk_label(w, img, record.get(), width.get(), height.get()) < 0)
        return -1;
    if (PyErr_CheckSignals() < 0) return -1;
    return record && w.options.keep ? PyList_Append(w.records.get(), record.get()) : 0;
}

// One warning per counted kind, in sorted kind order, attributed to the caller
// of the Python function the walk runs under: stacklevel=2.
int warn_issues(PyObject* module, PyObject* yaml_path, const Tally& tally) {
    State* st = state_of(module);
    const std::pair<const char*, Py_ssize_t> kinds[] = {{kDegenerate, tally.degenerate},
                                                        {kPolygon, tally.polygons}};
    for (const auto& [kind, count] : kinds) {
        if (!count) continue;
        Ref where = text_of(yaml_path);
        Ref message =
            where ? Ref::steal(PyUnicode_FromFormat("%U: %s (x%zd)", where.get(), kind, count)) : Ref();
        Ref warnings = message ? lookup(module, st->s_warnings) : Ref();
        Ref warn = warnings ? attr(warnings.get(), st->s_warn) : Ref();
        Ref level = warn ? Ref::steal(PyLong_FromLong(2)) : Ref();
        if (!level || !call(warn.get(), {message.get(), PyExc_UserWarning, level.get()}, st->kw_stacklevel))
            return -1;
    }
    return 0;
}

// Whether the images take sizes decoded ahead: they were listed natively (only
// their path texts are known before the walk reaches them), and the first
// would find _image_size the module's own and the genuine decoder, read
// without running any code of the caller's; with a decoder of the caller's,
// decoding ahead would be work thrown away.
bool decodes_ahead(PyObject* module, const std::vector<ImageFile>& images) {
    if (images.empty() || images.front().path) return false;
    const Snapshot& now = snapshot(module);
    return now.own(FN_IMAGE_SIZE) && now.decoder;
}

// The listed images, walked in order, and the split's end: the warnings, then
// the empty-split error.
int walk_images(Walk& w, std::vector<ImageFile>& images) {
    if (w.feed.given() && decodes_ahead(w.module, images) && w.feed.start(images) < 0) return -1;
    w.layout.listed(images.size());
    for (size_t i = 0; i < images.size(); ++i)
        if (walk_image(w, i, images[i]) < 0) return -1;
    if (w.feed.stop() < 0 || (w.options.warn && warn_issues(w.module, w.yaml_path, w.tally) < 0)) return -1;
    if (!images.empty()) return 0;
    Ref dir = text_of(w.split.images_dir.get());
    if (dir) PyErr_Format(PyExc_ValueError, "%U: no images found", dir.get());
    return w.problems.record(Scope::Split, w.split.images_dir.get(), 0);
}

// The split's directories as the listing and the label reads take them.
bool dirs_of(State* st, const Split& split, Dirs& dirs) {
    dirs.images = split.images_dir.get();
    dirs.labels = split.labels_dir.get();
    dirs.genuine = of_path_type(st, dirs.images) && of_path_type(st, dirs.labels);
    if (!dirs.genuine) return true;
    dirs.images_text = Ref::steal(PyObject_Str(dirs.images));
    dirs.labels_text = dirs.images_text ? Ref::steal(PyObject_Str(dirs.labels)) : Ref();
    return bool(dirs.labels_text);
}

// The split resolved and its images walked. Problems the walk records end it
// early with 0; anything else is -1.
int walk_split(Walk& w, PyObject* split) {
    Scope scope;
    Ref place;
    if (!resolve_split(w.module, w.yaml_path, w.options.spec, split, w.split, scope, place))
        return w.problems.record(scope, place.get(), 0);
    w.lines.spec = w.split.spec.get();
    if (!dirs_of(state_of(w.module), w.split, w.dirs)) return -1;
    std::vector<ImageFile> images;
    if (w.options.names) {
        if (name_images(w.module, w.dirs, w.options.names, images) < 0) return -1;
    } else if (list_images(w.module, w.dirs, images) < 0) {
        return w.problems.record(Scope::Split, w.split.images_dir.get(), 0);
    }
    return walk_images(w, images);
}

// The split's layout as the walk resolved and listed it; None when the split
// did not resolve.
Ref layout_of(const Walk& w) {
    const Dirs& dirs = w.dirs;
    if (!dirs.images) return Ref::borrow(Py_None);
    Ref images = dirs.genuine ? dirs.images_text : Ref::steal(PyObject_Str(dirs.images));
    Ref labels = !images ? Ref() : dirs.genuine ? dirs.labels_text : Ref::steal(PyObject_Str(dirs.labels));
    return labels ? w.layout.object(images.get(), labels.get()) : Ref();
}

}  // namespace

int SizeFeed::start(const std::vector<ImageFile>& images) {
    Ref paths = Ref::steal(PyList_New(static_cast<Py_ssize_t>(images.size())));
    if (!paths) return -1;
    for (size_t i = 0; i < images.size(); ++i)
        PyList_SET_ITEM(paths.get(), static_cast<Py_ssize_t>(i), Py_NewRef(images[i].path_text.get()));
    if (!call_method(source_, st_->s_start, {paths.get()})) return failed_ = true, -1;
    running_ = true;
    return 0;
}

namespace {

// The walk's own decode of `path`, and the error for an image it gave nothing
// for: the exhausted descriptors' when those were the cause, else _image_size's.
Ref decode_here(State* st, PyObject* path, WarmMemory& warm) {
    Ref size = Ref::steal(genuine_size(st, path, warm));
    if (size.get() != Py_None) return size;
    if (!raise_if_no_descriptor(path)) raise_unreadable(path);
    return {};
}

}  // namespace

Ref SizeFeed::take(size_t index, PyObject* path, WarmMemory& warm) {
    if (alone_) return decode_here(st_, path, warm);
    Ref size = take_from(st_, source_, index);
    if (size.get() != Py_None) return size;
    // None proves nothing about the image (the decoder gives nothing for a file
    // it could not open): the walk decodes it itself, as the serial parse does
    // (a pool has already decoded it again alone), and only then is it
    // _image_size's error, or the exhausted descriptors' when those were the cause.
    if (!is_decode_pool(source_)) {
        size = decode_here(st_, path, warm);
        if (size) return size;
    } else if (!raise_if_no_descriptor(path)) {
        raise_unreadable(path);
    }
    // The source's workers may have held the last descriptors: stopped, it
    // holds none, and the image is decoded once more.
    if (stop_for_descriptors() <= 0) return {};
    return decode_here(st_, path, warm);
}

int SizeFeed::stop() {
    alone_ = false;
    if (!running_) return 0;
    running_ = false;
    if (stop_source(st_, source_)) return 0;
    failed_ = true;
    return -1;
}

int SizeFeed::stop_for_descriptors() {
    if (!running_) return 0;
    PyObject* exc = PyErr_GetRaisedException();
    if (!is_out_of_descriptors(exc)) {
        PyErr_SetRaisedException(exc);
        return 0;
    }
    Py_DECREF(exc);
    if (stop() < 0) return -1;
    alone_ = true;
    return 1;
}

void SizeFeed::stop_keeping_failure() {
    if (!running_) return;
    PyObject* pending = PyErr_GetRaisedException();
    // Ctrl-C pressed again while the source waits for the decodes in flight is
    // the interrupt already on its way out, not a second one.
    bool interrupted = PyErr_GivenExceptionMatches(pending, PyExc_KeyboardInterrupt);
    if (stop() < 0 || (interrupted && PyErr_CheckSignals() < 0)) {
        if (interrupted && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(source_);
    }
    PyErr_SetRaisedException(pending);
}

int Tally::kept(PyObject* cid) {
    if (!count) return 0;
    ++instances;
    PyObject* n;
    if (PyDict_GetItemRef(categories.get(), cid, &n) < 0) return -1;
    Ref before = Ref::steal(n);
    Ref after = Ref::steal(PyLong_FromSsize_t((before ? PyLong_AsSsize_t(before.get()) : 0) + 1));
    return after ? PyDict_SetItem(categories.get(), cid, after.get()) : -1;
}

Ref Tally::as_dict() const {
    return Ref::steal(Py_BuildValue("{s:n,s:n,s:n,s:O,s:n,s:n}", "images", images, "labelled", labelled,
                                    "instances", instances, "categories", categories.get(), kDegenerate,
                                    degenerate, kPolygon, polygons));
}

int Problems::record(Scope scope, PyObject* place, Py_ssize_t lineno) {
    // Running out of memory, an interrupt, an exit or a size source that broke
    // down is no fault of the dataset.
    if (!list_ || !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
        feed_.failed() || (source_error_ && PyErr_ExceptionMatches(source_error_)))
        return -1;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref where = Ref::steal(PyObject_Str(place));
    Ref line = where ? Ref::steal(lineno ? PyLong_FromSsize_t(lineno) : Py_NewRef(Py_None)) : Ref();
    Ref entry =
        line ? Ref::steal(Py_BuildValue("(sOOO)", scope_name(scope), where.get(), line.get(), exc.get()))
             : Ref();
    return entry ? PyList_Append(list_, entry.get()) : -1;
}

PyObject* parse_yolo_body(PyObject* module, PyObject* const* args) {
    // args: yaml_path, labelspace, images_root (never read), split.
    Walk w(module, args[0], args[1], WalkOptions{});
    w.records = Ref::steal(PyList_New(0));
    if (!w.records || walk_split(w, args[3]) < 0) return nullptr;
    return w.records.release();
}

PyObject* list_split(PyObject* module, PyObject* yaml_path, PyObject* spec, PyObject* split) {
    Split resolved;
    Scope scope;
    Ref place;
    Dirs dirs{};
    if (!resolve_split(module, yaml_path, spec, split, resolved, scope, place) ||
        !dirs_of(state_of(module), resolved, dirs))
        return nullptr;
    Ref names;
    return listed_names(module, dirs, names) < 0 ? nullptr : names.release();
}

PyObject* walk_with(PyObject* module, PyObject* yaml_path, PyObject* labelspace, PyObject* split,
                    const WalkOptions& options) {
    Walk w(module, yaml_path, labelspace, options);
    w.records = Ref::steal(PyList_New(0));
    w.tally.categories = w.records ? Ref::steal(PyDict_New()) : Ref();
    if (!w.tally.categories || walk_split(w, split) < 0) return nullptr;
    Ref tally = w.tally.as_dict();
    if (!tally) return nullptr;
    if (options.lines) {
        Ref facts = w.line_facts.hand_over();
        if (!facts || PyDict_SetItemString(tally.get(), "lines", facts.get()) < 0) return nullptr;
    }
    if (options.layout) {
        Ref layout = layout_of(w);
        if (!layout || PyDict_SetItemString(tally.get(), "layout", layout.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(2, options.keep ? w.records.get() : Py_None, tally.get());
}
