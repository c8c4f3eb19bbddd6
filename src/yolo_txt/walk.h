// The walk over one split, shared by its four files: split.cpp resolves the
// split from data.yaml, files.cpp lists its images and reads their label files,
// lines.cpp turns one label line into at most one instance, and walk.cpp drives
// the walk image by image. parse_yolo walks by the contract; the engine module
// walks the same way with the options below.
//
// Each part takes only what it uses: the split's directories (Dirs), the
// tally (Tally), where problems go (Problems), the label lines' reused buffers
// (LineScratch), and the source of sizes decoded ahead (SizeFeed), which only
// the driver touches.
#pragma once

#include "numpy_api.h"

#include <string>
#include <string_view>
#include <vector>

#include "classes.h"
#include "dispatch.h"
#include "layout.h"
#include "line_facts.h"
#include "module.h"
#include "text.h"
#include "warm_memory.h"

// How a walk departs from parse_yolo's own: where sizes come from, what it does
// with a problem, and what it hands back. The defaults are parse_yolo's.
struct WalkOptions {
    PyObject* sizes = nullptr;     // a decoded-ahead size source (start/take/stop), borrowed, or null
    PyObject* problems = nullptr;  // a list that records each problem, borrowed; null raises at the first
    bool lines = false;            // hand back the facts of lines findings are about
    LineTests line_tests;          // with lines: the facts looked for (all four by default)
    double min_box = 0;            // ... a kept box narrower or lower than this is tiny
    double clamp_slack = 0;        // ... and one past the image by more than this share of a side is past it
    PyObject* spec = nullptr;      // data.yaml's mapping, loaded by the caller, borrowed, or null
    bool keep = true;              // return the records
    bool warn = true;              // warn the tally at the end
    bool count = false;            // count the kept instances per category
    PyObject* names = nullptr;     // the images walked, by file name, in place of the listing; or null
    PyObject* source_error = nullptr;  // what a size source raises when it breaks down, borrowed

    // The engine's types of what it hands back, borrowed.
    const LineFactTypes* line_types = nullptr;  // with lines: the facts', and each fact's
    const LayoutTypes* layout = nullptr;        // the split's layout's, to hand it back; or null
};

// Where a problem lies, for a walk that records problems.
enum class Scope { DataYaml, Split, Image, Label, Line };

struct Split {
    Ref spec;        // data.yaml's mapping
    Ref images_dir;  // the split's resolved images directory
    Ref labels_dir;  // its sibling `labels`
};

// The split's two directories as the listing and the label reads use them.
struct Dirs {
    PyObject* images;  // borrowed from the Split
    PyObject* labels;
    bool genuine = false;  // both are exactly the path type pathlib.Path builds here
    Ref images_text;       // str(images), when genuine
    Ref labels_text;       // str(labels), when genuine

    // Whether they may be read natively now: of the genuine path type, its
    // methods and what they call unpatched.
    bool native(PyObject* module) const { return genuine && snapshot(module).path_type; }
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

    bool named_always = false;  // asked for: `path` even when there is no file to read
    Ref path;                   // then str(label path), or null when it could not be built
};

// What a walk counts: warned at the end of parse_yolo, handed back by the engine.
struct Tally {
    bool count = false;  // count the kept instances per category
    Py_ssize_t degenerate = 0;
    Py_ssize_t polygons = 0;
    Py_ssize_t images = 0;
    Py_ssize_t labelled = 0;
    Py_ssize_t instances = 0;
    Ref categories;  // {category id: kept instances}, for the engine

    // Counts a kept instance of category `cid`, when counting. 0, or -1.
    int kept(PyObject* cid);
    // The tally as the engine hands it back.
    Ref as_dict() const;
};

// The walk's source of sizes decoded ahead, over its whole life: started with
// the images' paths, taken from image by image, stopped once no more sizes will
// be taken, and in any case when it goes out of scope, however the walk ended
// (an error, an interrupt, a C++ exception on its way to the boundary).
//
// The source is the caller's Python object (start(paths), take(i), stop()), or
// the engine's DecodePool, whose sizes take() reads natively (pool.h).
class SizeFeed {
public:
    SizeFeed(State* st, PyObject* source) : st_(st), source_(source) {}
    SizeFeed(const SizeFeed&) = delete;
    SizeFeed& operator=(const SizeFeed&) = delete;
    ~SizeFeed() { stop_keeping_failure(); }

    // Whether there is a source to start at all.
    bool given() const { return source_ != nullptr; }
    // Started and still taken from: from the source, or decoded on the walk's
    // own thread once the source was stopped for want of descriptors.
    bool running() const { return running_ || alone_; }
    // Its start or stop raised: the walk ends there, even one recording problems.
    bool failed() const { return failed_; }

    // Starts the source on these images' path texts, in walk order. 0, or -1.
    int start(const std::vector<ImageFile>& images);
    // The size decoded ahead for image `index`. None from the source is
    // decoded again through `warm` before it is _image_size's error for `path`.
    Ref take(size_t index, PyObject* path, WarmMemory& warm);
    // No more sizes will be taken. 0, or -1.
    int stop();
    // With an error pending: when it is the process out of descriptors while
    // the source runs, whose workers may hold the last ones, stops the source
    // and clears it, returning 1 for the walk to try again as the serial walk
    // would, every later image decoded on its own thread; 0, the error left,
    // otherwise; -1 when the stop failed.
    int stop_for_descriptors();
    // Stops it with a failure pending, which stays (a second failure is
    // reported as unraisable, a second KeyboardInterrupt is the first).
    void stop_keeping_failure();

private:
    State* st_;
    PyObject* source_;  // borrowed, or null
    bool running_ = false;
    bool alone_ = false;  // stopped for want of descriptors: the walk decodes
    bool failed_ = false;
};

// Where a walk's problems go: recorded into the caller's list, or raised.
class Problems {
public:
    Problems(const WalkOptions& options, const SizeFeed& feed)
        : list_(options.problems), source_error_(options.source_error), feed_(feed) {}

    // With an error pending: records it as a problem at `scope`, `place` and
    // `lineno` (0 for none) and clears it, returning 0, when the walk records
    // problems and the error is one the dataset caused; else leaves it, returning -1.
    int record(Scope scope, PyObject* place, Py_ssize_t lineno);

private:
    PyObject* list_;
    PyObject* source_error_;
    const SizeFeed& feed_;
};

// What label lines reuse from line to line: field and value buffers, spare
// values arrays, and the count towards the next signal check.
struct LineScratch {
    std::vector<Field> fields;
    std::vector<double> values;
    std::vector<Ref> spare_values;         // by length: a values array no one else can reach
    int fresh_flags = 0;                   // the flags of a new values array
    PyArray_Descr* fresh_dtype = nullptr;  // and its dtype: NumPy's own float32, which lives on
    unsigned lines_since_check = 0;
};

// What the label lines of one walk read and write.
struct Lines {
    PyObject* module;
    PyObject* labelspace;
    PyObject* spec;    // data.yaml's mapping
    LineFacts* facts;  // what a check keeps of the boxed lines, or null
    ClassNames& class_names;
    LineScratch& scratch;
    Tally& tally;
    Problems& problems;
};

// The host's f-string text of `obj`: format(obj, '').
inline Ref text_of(PyObject* obj) { return Ref::steal(PyObject_Format(obj, nullptr)); }

inline Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// Truth of a new reference: 1, 0, or -1 with an error set (also for null).
inline int truth(const Ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// split.cpp: data.yaml at `yaml_path` loaded (or `spec`, when the caller loaded
// it already), and the split's images and labels directories found. On failure,
// `scope` and `place` say where the problem lies.
bool resolve_split(PyObject* module, PyObject* yaml_path, PyObject* spec, PyObject* split, Split& out,
                   Scope& scope, Ref& place);

// files.cpp: the kept images of the split, in walk order. 0, or -1.
int list_images(PyObject* module, const Dirs& dirs, std::vector<ImageFile>& out);
// files.cpp: the images of `names` (a sequence of file names of the images
// directory, in walk order: a range of its listing), as the listing would have
// made them; natively read directories only. 0, or -1.
int name_images(PyObject* module, const Dirs& dirs, PyObject* names, std::vector<ImageFile>& out);
// files.cpp: the file names of the split's kept images in walk order, as a
// list; None where the directories are not read natively. 0, or -1.
int listed_names(PyObject* module, const Dirs& dirs, Ref& names);
// files.cpp: the image's label file, read into `buffer` when read natively: 1
// with its text, 0 when there is none, -1. `label.context` names the file once
// it is known to exist.
int read_label(PyObject* module, const Dirs& dirs, const ImageFile& img, std::string& buffer,
               LabelText& label);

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

// lines.cpp: every line of a label file's text. 0, or -1.
int walk_label_lines(Lines& lines, const ImageContext& ctx, const LabelText& label);

// walk.cpp: the split resolved and its kept images' file names listed, in walk
// order, for the engine module: a list, or None where the directories are not
// read natively. Null with the error the walk would record set.
PyObject* list_split(PyObject* module, PyObject* yaml_path, PyObject* spec, PyObject* split);
// walk.cpp: the walk of parse_yolo with `options`, for the engine module: the
// tuple (records or None, tally dict). Null with an error set.
PyObject* walk_with(PyObject* module, PyObject* yaml_path, PyObject* labelspace, PyObject* split,
                    const WalkOptions& options);
