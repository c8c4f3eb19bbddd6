// The walk over one split, shared by its four files: split.cpp resolves the
// split from data.yaml, files.cpp lists its images and reads their label files,
// lines.cpp turns one label line into at most one instance, and walk.cpp drives
// the walk image by image. parse_yolo walks by the contract; the engine module
// walks the same way with the options below.
#pragma once

#include "numpy_api.h"

#include <string>
#include <string_view>
#include <vector>

#include "classes.h"
#include "dispatch.h"
#include "images.h"
#include "module.h"
#include "text.h"

// How a walk departs from parse_yolo's own: where sizes come from, what it does
// with a problem, and what it hands back. The defaults are parse_yolo's.
struct WalkOptions {
    PyObject* sizes = nullptr;         // a decoded-ahead size source (start/take/stop), borrowed, or null
    PyObject* problems = nullptr;      // a list that records each problem, borrowed; null raises at the first
    PyObject* lines = nullptr;         // a list that receives each boxed line's facts, borrowed, or null
    PyObject* spec = nullptr;          // data.yaml's mapping, loaded by the caller, borrowed, or null
    bool keep = true;                  // return the records
    bool warn = true;                  // warn the tally at the end
    bool count = false;                // count the kept instances per category
    PyObject* source_error = nullptr;  // what a size source raises when it breaks down, borrowed
};

// Where a problem lies, for a walk that records problems.
enum class Scope { DataYaml, Split, Image, Label, Line };

struct Split {
    Ref spec;        // data.yaml's mapping
    Ref images_dir;  // the split's resolved images directory
    Ref labels_dir;  // its sibling `labels`
};

// One kept image file.
struct ImageFile {
    Ref path;       // the host's path object; null when listed natively
    Ref path_text;  // str(path)
    Ref name;       // path.name
    Ref stem;       // path.stem
};

// A label file's text: ASCII text is parsed natively, any other text by str's
// own operations.
struct LabelText {
    Ref context;             // str(label path)
    Ref text;                // the text as a str, when it is not parsed natively
    std::string_view ascii;  // the text to parse natively, when it is all ASCII
    bool found = false;      // the file exists, whether or not it could be read
};

// Which steps of a label line may run natively; see bindings() in lines.cpp.
struct Bindings {
    bool current = false;  // still what the namespaces hold, as of `generation`
    uint64_t generation = 0;
    bool class_name = false;             // _class_name is the module's own
    bool numpy = false;                  // np is the genuine numpy
    bool centre_box = false;             // and _from_cxcywh and _clip are the module's own
    bool polygon = false;                // and _from_polygon and _clip are the module's own
    PyObject* require_finite = nullptr;  // what the namespace binds, borrowed, or null
    PyObject* instance = nullptr;        // likewise for Instance
    bool paths = false;                  // both directories are the genuine path type, its methods unpatched
};

struct Walk {
    Walk(PyObject* module, PyObject* yaml_path, PyObject* labelspace, const WalkOptions& options)
        : module(module),
          st(state_of(module)),
          yaml_path(yaml_path),
          labelspace(labelspace),
          options(options) {}

    PyObject* module;
    State* st;
    PyObject* yaml_path;
    PyObject* labelspace;
    WalkOptions options;
    Split split;
    bool native_paths = false;  // both directories are the genuine path type
    Ref images_text;            // str(images_dir), when native_paths
    Ref labels_text;            // str(labels_dir), when native_paths
    Ref records;
    bool sizes_ahead = false;    // options.sizes is started and still taken from
    bool source_failed = false;  // its start or stop raised: the walk ends there

    // The tally.
    Py_ssize_t degenerate = 0;
    Py_ssize_t polygons = 0;
    Py_ssize_t images = 0;
    Py_ssize_t labelled = 0;
    Py_ssize_t instances = 0;
    Ref categories;  // {category id: kept instances}, when options.count

    unsigned lines_since_check = 0;
    std::vector<Field> fields;   // reused from line to line
    std::vector<double> values;  // reused from line to line
    Bindings bindings;
    ClassNames class_names;
    std::string buffer;             // the label file being read, reused from file to file
    std::vector<Ref> spare_values;  // by length: a values array no one else can reach, free for a later line
    int fresh_flags = 0;            // the flags of a new values array
    PyArray_Descr* fresh_dtype = nullptr;  // and its dtype: NumPy's own float32, which lives on
    Ref spare_location;                    // the last line's location text, free for the next line
    WarmMemory warm;                       // the genuine decoder's output blocks, for the next image
};

// The host's f-string text of `obj`: format(obj, '').
inline Ref text_of(PyObject* obj) { return Ref::steal(PyObject_Format(obj, nullptr)); }

inline Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// Truth of a new reference: 1, 0, or -1 with an error set (also for null).
inline int truth(const Ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// With an error pending: records it as a problem at `scope`, `place` and
// `lineno` (0 for none) and clears it, returning 0, when the walk records
// problems and the error is one the dataset caused; else leaves it, returning -1.
int record_problem(Walk& w, Scope scope, PyObject* place, Py_ssize_t lineno);

// split.cpp: data.yaml loaded, and the split's images and labels directories
// found. On failure, `scope` and `place` say where the problem lies.
bool resolve_split(Walk& w, PyObject* split, Scope& scope, Ref& place);

// files.cpp: the kept images of the split, in walk order. 0, or -1.
int list_images(Walk& w, std::vector<ImageFile>& out);
// files.cpp: the image's label file: 1 with its text, 0 when there is none, -1.
// `label.context` names the file once it is known to exist.
int read_label(Walk& w, const ImageFile& img, LabelText& label);

// Everything about one image that its label lines need.
struct ImageContext {
    const ImageFile& img;
    PyObject* record;  // null when the image could not be read (its lines are still checked)
    PyObject* width;
    PyObject* height;
    PyObject* label_path;  // str(label path)
    bool native_size;      // width and height are what native geometry takes
    float sx, sy;          // ... as float32, when they are
};

// lines.cpp: which steps of a label line, and of a label file, may run
// natively now; memoed for as long as the dispatch's generation stands.
const Bindings& bindings(Walk& w);

// lines.cpp: every line of a label file's text. 0, or -1.
int walk_label_lines(Walk& w, const ImageContext& ctx, const LabelText& label);

// walk.cpp: the walk of parse_yolo with `options`, for the engine module: the
// tuple (records or None, tally dict). Null with an error set.
PyObject* walk_with(PyObject* module, PyObject* yaml_path, PyObject* labelspace, PyObject* split,
                    const WalkOptions& options);
