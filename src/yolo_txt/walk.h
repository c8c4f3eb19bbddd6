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
#include <unordered_map>
#include <vector>

#include "classes.h"
#include "dispatch.h"
#include "module.h"
#include "text.h"
#include "warm_memory.h"

// How a walk departs from parse_yolo's own: where sizes come from, what it does
// with a problem, and what it hands back. The defaults are parse_yolo's.
struct WalkOptions {
    PyObject* sizes = nullptr;     // a decoded-ahead size source (start/take/stop), borrowed, or null
    PyObject* problems = nullptr;  // a list that records each problem, borrowed; null raises at the first
    PyObject* lines = nullptr;     // a list that receives the facts of lines findings are about, or null
    double min_box = 0;            // with lines: a kept box narrower or lower than this is one of them
    double clamp_slack = 0;        // ... and one that ran past the image by more than this share of a side
    PyObject* spec = nullptr;      // data.yaml's mapping, loaded by the caller, borrowed, or null
    bool keep = true;              // return the records
    bool warn = true;              // warn the tally at the end
    bool count = false;            // count the kept instances per category
    PyObject* source_error = nullptr;  // what a size source raises when it breaks down, borrowed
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
    // Started and still taken from.
    bool running() const { return running_; }
    // Its start or stop raised: the walk ends there, even one recording problems.
    bool failed() const { return failed_; }

    // Starts the source on these images' path texts, in walk order. 0, or -1.
    int start(const std::vector<ImageFile>& images);
    // The size decoded ahead for image `index`. None from the source is
    // decoded again through `warm` before it is _image_size's error for `path`.
    Ref take(size_t index, PyObject* path, WarmMemory& warm);
    // No more sizes will be taken. 0, or -1.
    int stop();
    // Stops it with a failure pending, which stays (a second failure is
    // reported as unraisable, a second KeyboardInterrupt is the first).
    void stop_keeping_failure();

private:
    State* st_;
    PyObject* source_;  // borrowed, or null
    bool running_ = false;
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

// What a check keeps of a walk's boxed lines: the lines a finding may be about,
// each as (record, label path, line number, class id, box before clamping, box,
// kept, the earlier line it repeats or None, whether it is the first kept box of
// its class id), so that a walk of many lines hands over few. A repeat is a kept
// line of the same image with an equal class id and box; a line is also handed
// over when its box is under the minimum, or ran past a side of the image by
// more than the slack's share of it before clamping. They are kept natively
// and made objects once the walk is done: while it goes on, decoding threads
// wait for the interpreter lock it holds.
class LineFacts {
public:
    LineFacts(PyObject* out, double min_box, double clamp_slack)
        : out_(out), min_box_(min_box), clamp_slack_(clamp_slack) {}

    // A new image's lines follow: none repeats a line of the one before. Its
    // size, when known natively (else every clamped box is handed over).
    void next_image(bool size_known, double width, double height) {
        kept_.clear();
        by_hash_.clear();
        size_known_ = size_known;
        width_ = width;
        height_ = height;
    }
    // A line that reached the box step. 0, or -1 with an error set.
    int add(PyObject* record, PyObject* label, Py_ssize_t lineno, PyObject* class_id, const float raw[4],
            const float box[4], bool kept);
    // The kept facts appended to the output list, in walk order. 0, or -1.
    int hand_over();

private:
    struct Fact {
        Ref record, label, class_id;
        Py_ssize_t lineno, earlier;  // earlier: the line repeated, or 0
        float raw[4], box[4];
        bool kept, first;
    };
    struct Kept {
        Ref class_id;
        float box[4];
        Py_ssize_t lineno;
    };
    // The earlier kept line of this image that `class_id` and `box` repeat, or 0;
    // remembers them when none does. -1 with an error set.
    Py_ssize_t repeated(PyObject* class_id, const float box[4], Py_ssize_t lineno);
    // Whether this is the first kept box of `class_id` in the walk. -1 with an error set.
    int first_of_class(PyObject* class_id);

    // Whether a box before clamping ran past the image by more than the slack.
    bool past_slack(const float raw[4]) const;

    PyObject* out_;  // borrowed list
    double min_box_, clamp_slack_;
    bool size_known_ = false;
    double width_ = 0, height_ = 0;
    std::vector<Kept> kept_;                           // this image's kept lines
    std::unordered_multimap<size_t, size_t> by_hash_;  // into kept_, by class id and box
    Ref classes_;                                      // the class ids with a kept box so far
    std::vector<Fact> facts_;                          // handed over when the walk is done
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

// walk.cpp: the walk of parse_yolo with `options`, for the engine module: the
// tuple (records or None, tally dict). Null with an error set.
PyObject* walk_with(PyObject* module, PyObject* yaml_path, PyObject* labelspace, PyObject* split,
                    const WalkOptions& options);
