// The engine: a private module of this shared object through which the
// parallel parse and the dataset checker walk with yolo_txt's own code, against
// its namespace, watchers and captured originals. yolo_txt's namespace gains
// nothing; the module is loaded from this same file under its own name.
#include "decoder.h"
#include "decoder_lines.h"
#include "facts.h"
#include "guarded.h"
#include "layout.h"
#include "line_facts.h"
#include "near_pairs.h"
#include "pool.h"
#include "walk.h"

#include <string>
#include <utility>

namespace {

// Every member is an owned reference, visited and cleared alike.
struct EngineState {
    // A member added here also has to be added to engine_traverse and engine_clear, or its
    // reference leaks and cycles through it are never collected. Members stay null until
    // engine_exec fills them, so an import that fails halfway leaves a state that can still be
    // visited and cleared.
    PyObject* yolo_txt;      // the module whose namespace every walk reads
    PyObject* source_error;  // SourceError: a size source broke down, which ends a walk
    PyObject* line_fact;     // LineFact, LineFacts and its iterator: what walk(lines=True) hands back
    PyObject* line_facts;
    PyObject* line_facts_iter;
    PyObject* split_layout;  // SplitLayout and ListedImage: what walk(layout=True) hands back
    PyObject* listed_image;
};

// An unchecked cast that takes no reference: it holds for the state's type slots, which
// engine_exec fills with type objects only.
PyTypeObject* as_type(PyObject* type) { return reinterpret_cast<PyTypeObject*>(type); }

// Borrowed memory that lives as long as the module object. It is null before the interpreter has
// allocated the state, which is why engine_traverse and engine_clear test it; the methods run
// after engine_exec and do not.
EngineState* engine_state(PyObject* engine) { return static_cast<EngineState*>(PyModule_GetState(engine)); }

// The text up to the "--" line is what Python shows as the function's signature. Its defaults are
// written by hand, so a change to the locals or the format string in engine_walk has to be
// repeated here.
const char kWalkDoc[] =
    "walk(yaml_path, labelspace, split, *, sizes=None, problems=None, keep=True, warn=True, count=True,\n"
    "     lines=False, line_facts=None, spec=None, min_box=0.0, clamp_slack=0.0, layout=False,\n"
    "     names=None)\n"
    "--\n\n"
    "parse_yolo's walk of one split, returning (records or None, tally).\n\n"
    "sizes: a source of decoded-ahead image sizes (start(paths), take(i), stop()),\n"
    "taken while the namespace holds the genuine decoder. problems: a list that\n"
    "receives (scope, place, line, exception) for each problem, the walk going on;\n"
    "None raises at the first. keep: return the records. warn: issue the tally's\n"
    "warnings as parse_yolo does, attributed to the caller of the calling function.\n"
    "count: count the kept instances per category into the tally; without it the\n"
    "tally's instances and categories stay empty, and a line costs no dict update.\n"
    "lines: the tally gains \"lines\", a LineFacts: the lines that reached the box\n"
    "step that a finding may be about, in walk order, each made a LineFact when it\n"
    "is read (by index, in turn, or by of(test), those one test kept): a repeat, the\n"
    "first of a class, a kept box narrower or lower than min_box pixels, and a box\n"
    "that ran past a side of the image by more than clamp_slack times its length\n"
    "before clamping. A LineFact unpacks as the 9-tuple (record, label, line,\n"
    "class_id, raw, box, kept, earlier, first): the box before clamping and the box\n"
    "as four floats each, the earlier line of the image it repeats or None, whether\n"
    "it is the walk's first kept box of its class id. Its attributes add tiny (the\n"
    "kept box is under min_box), width and height (the box's, in pixels), and\n"
    "past_side ('width', 'height' or None), past and share: the side of the image\n"
    "the box ran furthest past by share, by more than clamp_slack of it, and by how\n"
    "many pixels and what share (0.0 for none). line_facts: the tests run, some of\n"
    "\"repeat\", \"first\", \"tiny\" and \"past\" (None: all four); a line is handed\n"
    "over only for a test asked for, and reads as none for the others (earlier None,\n"
    "first and tiny False, past_side None). spec: data.yaml's mapping, already\n"
    "loaded, read in place of the file (whose directory still resolves the split).\n"
    "layout: the tally gains \"layout\", None when the split did not resolve, else a\n"
    "SplitLayout(images_dir, labels_dir, images): the resolved directories as str,\n"
    "and a tuple of ListedImage(path, stem, label) in walk order, one per image\n"
    "listed (unreadable ones included; none when the listing failed): its path as\n"
    "problems place it, its stem and the label file read for it, or that would be.\n"
    "names: the file names of the images to walk, in walk order (a range of what\n"
    "listing() gave), taken in place of listing the images directory: the walk of\n"
    "those images alone, as the whole split's walk walks them.";

const char kListingDoc[] =
    "listing(yaml_path, split, spec=None)\n"
    "--\n\n"
    "The file names of the split's kept images in walk order, as walk() lists them,\n"
    "walking none: a list, or None where walk() would not list the directory\n"
    "natively. What walk() would record as a problem of data.yaml or the split\n"
    "raises here. spec: as walk()'s.";

// Leaving spec out and passing None come to the same thing: both reach list_split as a null
// pointer, which stands for reading data.yaml itself.
PyObject* engine_listing(PyObject* engine, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"yaml_path", "split", "spec", nullptr};
    PyObject *yaml_path, *split, *spec = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:listing", const_cast<char**>(keywords), &yaml_path,
                                     &split, &spec))
        return nullptr;
    PyObject* module = engine_state(engine)->yolo_txt;
    return guarded([&] { return list_split(module, yaml_path, spec == Py_None ? nullptr : spec, split); });
}

// The line tests `names` asks for: an iterable of "repeat", "first", "tiny"
// and "past"; None asks for all four. false with an error set.
bool line_tests_of(PyObject* names, LineTests& tests) {
    // None leaves `tests` as the caller made it, so "all four" rests on the default values of
    // LineTests.
    if (names == Py_None) return true;
    // All tests start off, so an empty iterable asks for none and a repeated name changes nothing:
    // ("tiny", "tiny", "past") ends with repeat and first false, tiny and past true.
    tests = LineTests{false, false, false, false};
    // A bare string is iterable too: "tiny" is read letter by letter and ends in the ValueError
    // below, for the unknown test 't'.
    Ref it = Ref::steal(PyObject_GetIter(names));
    if (!it) return false;
    while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
        bool* test = nullptr;
        // Finds the flag that belongs to the name. The type check comes first because the
        // comparison accepts str objects only; an item of another type matches nothing and is
        // reported as an unknown test.
        for (auto [text, flag] : {std::pair{"repeat", &tests.repeat}, std::pair{"first", &tests.first},
                                  std::pair{"tiny", &tests.tiny}, std::pair{"past", &tests.past}})
            if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), text) == 0)
                test = flag;
        if (!test) {
            PyErr_Format(PyExc_ValueError,
                         "line_facts: unknown test %R; the tests are 'repeat', 'first', 'tiny' and 'past'",
                         name.get());
            return false;
        }
        *test = true;
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so only the error
    // indicator tells a finished list of names from a broken one.
    return !PyErr_Occurred();
}

// Turns the Python arguments into WalkOptions and hands them to walk_with. The options own
// nothing: they hold borrowed references and the addresses of two locals, line_types and
// layout_types, so they are valid only until this call returns.
PyObject* engine_walk(PyObject* engine, PyObject* args, PyObject* kwargs) {
    // The names, the codes of the format string and the addresses passed after it pair up by
    // position. A new argument goes into all three at the same place, and into kWalkDoc.
    static const char* keywords[] = {
        "yaml_path", "labelspace", "split", "sizes",   "problems",    "keep",   "warn",  "count",
        "lines",     "line_facts", "spec",  "min_box", "clamp_slack", "layout", "names", nullptr};
    PyObject *yaml_path, *labelspace, *split, *sizes = Py_None, *problems = Py_None, *line_facts = Py_None,
                                              *spec = Py_None, *names = Py_None;
    // These are int because the "p" code writes an int. An argument that is not given leaves its
    // variable untouched, so the initial values are the defaults.
    int keep = 1, warn = 1, count = 1, lines = 0, layout = 0;
    double min_box = 0, clamp_slack = 0;
    // The "$" after "|" makes everything from sizes onwards keyword-only, so those can be
    // reordered without breaking a caller; the first three may be given either way.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOppppOOddpO:walk", const_cast<char**>(keywords),
                                     &yaml_path, &labelspace, &split, &sizes, &problems, &keep, &warn, &count,
                                     &lines, &line_facts, &spec, &min_box, &clamp_slack, &layout, &names))
        return nullptr;
    // Subclasses of list pass, while a tuple or another sequence is refused here, before anything
    // is walked.
    if (problems != Py_None && !PyList_Check(problems)) {
        PyErr_Format(PyExc_TypeError, "problems must be a list or None, not %T", problems);
        return nullptr;
    }
    EngineState* st = engine_state(engine);
    LayoutTypes layout_types{as_type(st->split_layout), as_type(st->listed_image)};
    WalkOptions options;
    // From here on None becomes a null pointer, the one form of "not given" that walk_with sees
    // for sizes, problems, spec and names.
    options.sizes = sizes == Py_None ? nullptr : sizes;
    options.problems = problems == Py_None ? nullptr : problems;
    LineFactTypes line_types{as_type(st->line_fact), as_type(st->line_facts), as_type(st->line_facts_iter)};
    options.lines = lines;
    // Checked even when lines is false, so a misspelt test name raises in either case, and before
    // the walk begins.
    if (!line_tests_of(line_facts, options.line_tests)) return nullptr;
    options.line_types = &line_types;
    options.min_box = min_box;
    options.clamp_slack = clamp_slack;
    options.spec = spec == Py_None ? nullptr : spec;
    options.keep = keep;
    options.warn = warn;
    options.count = count;
    options.names = names == Py_None ? nullptr : names;
    options.source_error = st->source_error;
    // Here the pointer is itself the switch: null means no layout. The line types differ, being
    // passed every time with options.lines as a separate flag.
    options.layout = layout ? &layout_types : nullptr;
    return guarded([&] { return walk_with(st->yolo_txt, yaml_path, labelspace, split, options); });
}

const char kResolveDoc[] =
    "resolve(yaml_path, split, spec=None)\n"
    "--\n\n"
    "The split's directories as walk() resolves them, listing and reading nothing\n"
    "in them: the pair (images_dir, labels_dir) as str, each None where walk()\n"
    "would stop short of it (no such split, no images directory, no sibling\n"
    "labels). What walk() would record as a problem raises nothing here. spec: as\n"
    "walk()'s.";

// Runs the same resolve_split step as a walk would, then turns how far it got into a pair: both
// directories, the images directory alone, or neither.
PyObject* engine_resolve(PyObject* engine, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"yaml_path", "split", "spec", nullptr};
    PyObject *yaml_path, *split, *spec = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:resolve", const_cast<char**>(keywords), &yaml_path,
                                     &split, &spec))
        return nullptr;
    PyObject* module = engine_state(engine)->yolo_txt;
    return guarded([&]() -> PyObject* {
        Split out;
        Scope scope;
        Ref place;
        // On failure an error is set, yet `out` and `place` may already be partly filled; the code
        // below reads them to tell how far the resolving came.
        bool resolved =
            resolve_split(module, yaml_path, spec == Py_None ? nullptr : spec, split, out, scope, place);
        // What the walk records is the dataset's problem; anything else ends a walk too.
        if (!resolved) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so the first test
            // lets them through to the caller. MemoryError does derive from it and needs the
            // second test. Other errors, such as a missing split, are dropped and show up as None
            // in the result.
            if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
                return nullptr;
            // The error has to go before PyObject_Str is called below, since Python code must not
            // be run with an exception pending.
            PyErr_Clear();
        }
        // Once the images directory is found, it is the place of the split's problems.
        bool images_found = resolved || (out.images_dir && place.get() == out.images_dir.get());
        // With images found but no labels, this gives the path and the next step gives None:
        // ("/d/images", None). When resolving stopped earlier, both are None. A null `images`
        // means that str() itself raised.
        Ref images = images_found ? Ref::steal(PyObject_Str(out.images_dir.get())) : Ref::borrow(Py_None);
        // The labels are not converted once `images` has failed, so the first error stays the one
        // reported. A null `labels` therefore covers a failure of either conversion, and the
        // return below needs to test it alone.
        Ref labels = !images    ? Ref()
                     : resolved ? Ref::steal(PyObject_Str(out.labels_dir.get()))
                                : Ref::borrow(Py_None);
        // PyTuple_Pack takes references of its own, so the two Refs still release theirs on
        // return.
        return labels ? PyTuple_Pack(2, images.get(), labels.get()) : nullptr;
    });
}

const char kDecoderLinesDoc[] =
    "decoder_lines(hook)\n"
    "--\n\n"
    "Sets the hook that the decoder's own lines go to (None: none), returning the\n"
    "previous one or None. The decoder's JPEG library writes its warnings to the C\n"
    "library's stderr, naming no file, past OpenCV's log level. While a hook is set,\n"
    "what a decode by a walk, a Decoder, a DecodePool or named() writes there is\n"
    "passed, once the decode returns, to hook(path, text) on the decoding thread;\n"
    "what anything else writes goes to stderr as before.";

// The hook is not kept in EngineState, so the module argument goes unused and engine_traverse does
// not visit the hook.
PyObject* engine_decoder_lines(PyObject*, PyObject* hook) { return decoder_lines::set_hook(hook); }

const char kNamedDoc[] =
    "named(path, decode, *args)\n"
    "--\n\n"
    "decode(*args), with the decoder's lines it writes passed to the hook of\n"
    "decoder_lines() as about `path`.";

// Called with a borrowed array of positional arguments. METH_FASTCALL without METH_KEYWORDS means
// that Python itself rejects keyword arguments, so `decode` can be given positional ones only.
PyObject* engine_named(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError, "named() takes a path, a callable and its arguments");
        return nullptr;
    }
    // Passes on the tail of the same array without copying it: for named(p, f, 1, 2), nargs is 4,
    // f is args[1] and receives the 2 values from args + 2. The offset flag is not set in the
    // count, so the callee may not write to the slot before them.
    return named(args[0],
                 [&] { return Ref::steal(PyObject_Vectorcall(args[1], args + 2, nargs - 2, nullptr)); })
        .release();
}

// Each entry's flags have to match its function's real parameters, because the casts through void
// (*)() silence the compiler's check. The null entry ends the table.
PyMethodDef engine_methods[] = {
    {"decoder_lines", engine_decoder_lines, METH_O, kDecoderLinesDoc},
    {"named", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_named)), METH_FASTCALL,
     kNamedDoc},
    {"walk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_walk)),
     METH_VARARGS | METH_KEYWORDS, kWalkDoc},
    {"resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_resolve)),
     METH_VARARGS | METH_KEYWORDS, kResolveDoc},
    {"listing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_listing)),
     METH_VARARGS | METH_KEYWORDS, kListingDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The name of the yolo_txt module beside the engine: `<package>.yolo_txt` for
// the engine `<package>._yolo_txt_engine`. The host's engine walks with
// velmor_rt.data.parsers.yolo_txt, whose imports bind the host's types; one
// loaded in another package walks with the yolo_txt loaded there, whose
// relative imports bind that package's (the checker's stand-ins).
std::string sibling_yolo_txt(PyObject* engine) {
    // The name must not be null, which engine_exec checks beforehand. For "a.b._yolo_txt_engine"
    // the last dot is at 3, so "a.b." is kept and "a.b.yolo_txt" results. Without a dot, npos + 1
    // wraps to 0, the prefix is empty and the name is plain "yolo_txt".
    std::string name = PyModule_GetName(engine);
    return name.substr(0, name.rfind('.') + 1) + "yolo_txt";
}

// Fills the state of a newly created engine module. Each new object is stored in the state as soon
// as it exists, so the early returns release nothing themselves: engine_free does so when the
// failed module is dropped.
int engine_exec(PyObject* engine) {
    if (!PyModule_GetName(engine)) return -1;
    std::string yolo_txt_name = sibling_yolo_txt(engine);
    PyObject* yolo_txt = PyImport_ImportModule(yolo_txt_name.c_str());
    if (!yolo_txt) return -1;
    engine_state(engine)->yolo_txt = yolo_txt;
    // Walks use this module as their own, so another module that merely sits under the expected
    // name makes the import fail here instead of failing in the middle of a walk.
    if (!is_yolo_txt(yolo_txt)) {
        PyErr_Format(PyExc_ImportError, "%s is not this engine's module", yolo_txt_name.c_str());
        return -1;
    }
    // Raised by a size source for a failure of its own (a worker or an executor
    // that broke down): that ends the walk, even one that records problems.
    PyObject* source_error =
        PyErr_NewExceptionWithDoc("velmor_rt.data.parsers._yolo_txt_engine.SourceError",
                                  "A size source broke down: no fault of the dataset, so it ends every walk.",
                                  PyExc_RuntimeError, nullptr);
    if (!source_error) return -1;
    // The state keeps the reference made above, and the module attribute gets a second one. The
    // class is new for each engine module, so an except clause naming one engine's SourceError
    // does not catch another's, although both print the same qualified name.
    engine_state(engine)->source_error = source_error;
    if (PyModule_AddObjectRef(engine, "SourceError", source_error) < 0) return -1;
    // The walk's named results, made for this module and kept in its state.
    EngineState* st = engine_state(engine);
    // Pairs each state slot with the function that makes its type, so that the loop treats the
    // three alike. The LineFacts pair is made separately below, as one call fills two slots.
    const std::pair<PyObject**, PyTypeObject* (*)()> types[] = {{&st->line_fact, new_line_fact_type},
                                                                {&st->split_layout, new_split_layout_type},
                                                                {&st->listed_image, new_listed_image_type}};
    for (auto [slot, make] : types) {
        PyTypeObject* type = make();
        if (!type) return -1;
        *slot = reinterpret_cast<PyObject*>(type);
        // Publishes the type under the last part of its own name and takes a further reference, so
        // the slot's reference remains the state's.
        if (PyModule_AddType(engine, type) < 0) return -1;
    }
    // The order matters: the first call fills st->line_facts, which the second then reads. The
    // iterator type is not published here and is kept in the state alone.
    if (new_line_facts_types(engine, &st->line_facts, &st->line_facts_iter) < 0 ||
        PyModule_AddObjectRef(engine, "LineFacts", st->line_facts) < 0)
        return -1;
    if (add_decoder(engine, yolo_txt) < 0 || add_facts(engine) < 0) return -1;
    if (add_near_pairs(engine) < 0) return -1;
    // The last step's result is the result of the whole initialisation: a -1 from it makes the
    // import fail, as from the steps before.
    return add_pool_type(engine, yolo_txt);
}

// Shows the garbage collector the references held in the state, which it cannot find by itself.
// Py_VISIT skips null members, so a half-filled state is fine.
int engine_traverse(PyObject* engine, visitproc visit, void* arg) {
    EngineState* st = engine_state(engine);
    if (st) {
        Py_VISIT(st->yolo_txt);
        Py_VISIT(st->source_error);
        Py_VISIT(st->line_fact);
        Py_VISIT(st->line_facts);
        Py_VISIT(st->line_facts_iter);
        Py_VISIT(st->split_layout);
        Py_VISIT(st->listed_image);
    }
    return 0;
}

// Py_CLEAR nulls each member before dropping its reference, so code run by that drop never meets a
// stale pointer, and a second call, as from engine_free after a collection, does nothing.
int engine_clear(PyObject* engine) {
    EngineState* st = engine_state(engine);
    if (st) {
        Py_CLEAR(st->yolo_txt);
        Py_CLEAR(st->source_error);
        Py_CLEAR(st->line_fact);
        Py_CLEAR(st->line_facts);
        Py_CLEAR(st->line_facts_iter);
        Py_CLEAR(st->split_layout);
        Py_CLEAR(st->listed_image);
    }
    return 0;
}

// A module freed by its reference count alone has not been through engine_clear, so the references
// are dropped here.
void engine_free(void* engine) { engine_clear(static_cast<PyObject*>(engine)); }

// The two declarations match how add_facts works: facts_type and native_facts are process-wide
// objects, created on first use without a lock. They cannot be shared between isolated
// interpreters, and creating them relies on the interpreter lock, which a free-threaded Python
// turns on for this module.
PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(engine_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The state size makes the interpreter allocate a zeroed EngineState for each module object, so
// engines loaded in different packages each keep their own yolo_txt and types.
PyModuleDef engine_def = {
    PyModuleDef_HEAD_INIT, "_yolo_txt_engine", "yolo_txt's walk, for the parallel parse and the checker.",
    sizeof(EngineState),   engine_methods,     engine_slots,
    engine_traverse,       engine_clear,       engine_free,
};

}  // namespace

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs engine_exec. The part after PyInit_ has to equal the last part of the name the module
// is loaded under.
PyMODINIT_FUNC PyInit__yolo_txt_engine() { return PyModuleDef_Init(&engine_def); }
