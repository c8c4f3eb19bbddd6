// The DecodePool type: the Python face of the decode pool's core
// (pool_core.h), its construction, methods and life, and the walk's native
// hand-over of a pool's sizes (pool.h).
#include "pool.h"

#include "facts.h"
#include "guarded.h"
#include "images.h"
#include "pool_core.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace {

using decode_pool::Core;
using decode_pool::Counters;
using decode_pool::WalkCounters;

// The Python object holds nothing but this pointer: Core has a mutex, threads and containers that
// need real construction, while `tp_alloc` only zeroes memory. `core` is therefore null until
// pool_new() sets it.
struct Pool {
    PyObject_HEAD
    Core* core;
};

// An unchecked cast: `self` must be a DecodePool, as it is in the type's own methods and as other
// callers find out with is_pool_of() first.
Core* core_of(PyObject* self) { return reinterpret_cast<Pool*>(self)->core; }

// Whether `source` is a DecodePool (a subclass's included) of st's.
bool is_pool_of(State* st, PyObject* source) {
    // Null until add_pool_type() has made the type for this state; no source counts as a pool
    // before that.
    auto* type = reinterpret_cast<PyTypeObject*>(st->decode_pool_type);
    return type && PyObject_TypeCheck(source, type);
}

const char kPoolDoc[] =
    "DecodePool(workers, *, decoder=None, facts=None, phash=False, slow=200e-6,\n"
    "           slow_to_start=3, cheap_to_give_back=16, ahead=2)\n"
    "--\n\n"
    "A walk's size source: image sizes decoded ahead on up to `workers` native threads.\n\n"
    "decoder: a factory of stand-in decoders (size(path), close()), one per thread, in\n"
    "place of the genuine decoder. facts: called as facts(path) right after each decode,\n"
    "on the thread that decoded (the engine's own image_facts read there natively, without\n"
    "the interpreter lock, a few images at a time after their sizes went to the walk);\n"
    "facts_of(i) returns its result after take(i), once it is read (facts a worker\n"
    "could not read for want of a file descriptor, read again on the calling thread\n"
    "while no worker holds one). phash: with the engine's own image_facts, each genuine\n"
    "decode's image is hashed right after it, on the thread that decoded, into the\n"
    "phash, mirror and informative of its facts (None with a stand-in decoder). The calling\n"
    "thread decodes until `slow_to_start` decodes in a row took `slow` seconds of CPU\n"
    "time (0: the workers start with the first image), and again once\n"
    "`cheap_to_give_back` workers' decodes in a row took less (0: never). A worker\n"
    "decodes an image only while it lies less than `ahead` per worker ahead of the walk.";

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {
        "workers", "decoder", "facts", "phash", "slow", "slow_to_start", "cheap_to_give_back",
        "ahead",   nullptr};
    // Parsing leaves the variable of an omitted argument untouched, so these initial values are
    // the defaults and must agree with the signature in kPoolDoc.
    Py_ssize_t workers, slow_to_start = 3, cheap = 16, ahead = 2;  // what the doc says
    PyObject *decoder = Py_None, *facts = Py_None;
    double slow = 200e-6;
    int phash = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n|$OOpdnnn:DecodePool", const_cast<char**>(keywords),
                                     &workers, &decoder, &facts, &phash, &slow, &slow_to_start, &cheap,
                                     &ahead))
        return nullptr;
    if (workers < 1 || ahead < 1 || slow_to_start < 0 || cheap < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "DecodePool: workers and ahead must be at least 1, the counts at least 0");
        return nullptr;
    }
    // The hash is handed out only as part of what facts_of() returns, so without facts nothing
    // could deliver it.
    if (phash && facts == Py_None) {
        PyErr_SetString(PyExc_ValueError, "DecodePool: phash travels with the image facts: give facts too");
        return nullptr;
    }
    if (facts != Py_None && !PyCallable_Check(facts)) {
        PyErr_Format(PyExc_TypeError, "facts must be callable or None, not %T", facts);
        return nullptr;
    }
    // A subclass has no module of its own: the state is found through its bases.
    State* st = state_of_type(type);
    if (!st) return PyErr_Format(PyExc_TypeError, "%s is no DecodePool of yolo_txt's", type->tp_name);
    Ref size_name = Ref::steal(PyUnicode_InternFromString("size"));
    if (!size_name) return nullptr;
    // From here each early return drops `self` and so runs pool_dealloc(), which must cope with a
    // null core.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Core* c = new (std::nothrow) Core();
    if (!c) return PyErr_NoMemory();
    reinterpret_cast<Pool*>(self.get())->core = c;
    c->st = st;
    c->workers = workers;
    c->factory = decoder == Py_None ? Ref() : Ref::borrow(decoder);
    c->facts = facts == Py_None ? Ref() : Ref::borrow(facts);
    c->native_facts = is_native_facts(facts);
    // With a facts callable other than the engine's own, phash is quietly turned off: pool_start()
    // then leaves `pixels_of` empty and no image is hashed.
    c->phash = phash && c->native_facts;
    c->size_name = size_name;
    c->slow_seconds = slow;
    c->slow_to_start = slow_to_start;
    c->cheap_to_give_back = cheap;
    c->ahead = ahead;
    return self.release();
}

void pool_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (Core* c = core_of(self)) {
        // No thread outlives its pool, however the pool is let go.
        PyObject* pending = PyErr_GetRaisedException();
        // A deallocator cannot raise, so a KeyboardInterrupt that stop() kept from a decoder's
        // close() is reported as unraisable.
        if (!c->stop()) PyErr_WriteUnraisable(self);
        c->factory = Ref();
        c->facts = Ref();
        c->facts_taken = Ref();
        delete c;
        reinterpret_cast<Pool*>(self)->core = nullptr;
        PyErr_SetRaisedException(pending);
    }
    // An instance of a heap type owns a reference to its type, given up only after `tp_free`,
    // which still needs the type.
    type->tp_free(self);
    Py_DECREF(type);
}

int pool_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Core* c = core_of(self);
    // The collector may come by while the core is not yet set, since the object is tracked from
    // its allocation on.
    if (c) {
        Py_VISIT(c->factory.get());
        Py_VISIT(c->facts.get());
        Py_VISIT(c->facts_taken.get());
    }
    return 0;
}

PyObject* pool_start(PyObject* self, PyObject* paths) {
    Core* c = core_of(self);
    if (c->started) {
        PyErr_SetString(PyExc_RuntimeError, "DecodePool.start() called twice");
        return nullptr;
    }
    if (!PyList_Check(paths)) {
        PyErr_Format(PyExc_TypeError, "paths must be a list, not %T", paths);
        return nullptr;
    }
    // The pool works on its own copy: a caller who later changes the list can neither shift the
    // indices nor slip in an item that is no str, which decode_into() does not check for again.
    Ref copy = Ref::steal(PyList_GetSlice(paths, 0, PyList_GET_SIZE(paths)));
    if (!copy) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(copy.get(), i))) {
            PyErr_SetString(PyExc_TypeError, "paths must be a list of str");
            return nullptr;
        }
    // Stays null without a facts callable, which is how pool_facts_of() knows there is nothing to
    // look up.
    if (c->facts && !(c->facts_taken = Ref::steal(PyDict_New()))) return nullptr;
    return guarded([&]() -> PyObject* {
        c->started = true;
        c->paths = copy;
        c->count = PyList_GET_SIZE(copy.get());
        // One entry per image, sized before any worker starts, so workers only write to existing
        // elements. For other callables the vectors stay empty, and the size test in
        // pool_facts_of() then skips the native path.
        if (c->native_facts) {
            c->native_facts_of.resize(size_t(c->count));
            c->native_state.resize(size_t(c->count));
        }
        if (c->phash) c->pixels_of.resize(size_t(c->count));
        // Four workers with the default `ahead` of 2 share a ring of 8 slots.
        c->ring.resize(size_t(std::max<Py_ssize_t>(1, c->ahead * c->workers)));
        // Only the starting value: each time the workers give the work back, Core::work() raises
        // it to twice itself, at least 6. From 3 it goes to 6, then to 12.
        c->start_after.store(c->slow_to_start);
        // With 0 the workers begin at image 0 right here; otherwise decode_here() starts them once
        // enough slow decodes came in a row. An empty list starts no thread.
        if (c->slow_to_start == 0 && c->count && !c->start_workers(0)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* pool_take(PyObject* self, PyObject* arg) {
    // An int too large for Py_ssize_t raises IndexError instead of being clipped. As -1 is also a
    // valid conversion, only the error indicator tells the two apart.
    Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // Tested before the cast to size_t, so that the message names the index as given; the upper
    // bound is take_from()'s to check.
    if (i < 0) {
        PyErr_Format(PyExc_IndexError, "take(%zd) outside the started images", i);
        return nullptr;
    }
    return take_from(core_of(self)->st, self, size_t(i)).release();
}

PyObject* pool_stop(PyObject* self, PyObject*) {
    // Fails only with the interrupt kept from a decoder's close(), after the threads have ended. A
    // repeated call finds no thread or decoder left to end.
    if (!core_of(self)->stop()) return nullptr;
    Py_RETURN_NONE;
}

// facts_of(i). Facts a worker could not read for want of a descriptor, while
// the others held theirs, prove nothing about the file: read again, alone.
PyObject* pool_facts_of(PyObject* self, PyObject* arg) {
    Core* c = core_of(self);
    // Stays -1 for a key that is not exactly an int, which rules out the reading again below.
    Py_ssize_t i = -1;
    // `paths` is null before start(), and after stop() in a pool without facts.
    if (PyLong_CheckExact(arg) && c->paths) {
        i = PyLong_AsSsize_t(arg);
        // Only images already taken qualify. A worker may still be reading their facts, as it does
        // so after handing over the size; wait_for_facts() waits for that.
        if (i >= 0 && i < c->next_take && size_t(i) < c->native_state.size()) {
            FileFacts read;
            bool kept = c->wait_for_facts(i, read);
            // facts_again() stores the new reading in the same native entry, so the second wait
            // fetches it from there.
            if (kept && out_of_descriptors(read.error))
                kept = c->facts_again(i) && c->wait_for_facts(i, read);
            if (kept)
                return facts_object(read, PyList_GET_ITEM(c->paths.get(), i),
                                    c->pixels_of.empty() ? PixelHash{} : c->pixels_of[size_t(i)]);
            // Without an error, this image's outcome is no native reading, such as the None stored
            // for an image the decoder got nothing from. keep_slot_facts() put that in
            // `facts_taken`, looked up below.
            if (PyErr_Occurred()) return nullptr;
        }
        PyErr_Clear();  // an index past any size: not taken
    }
    // A borrowed pair (raised, value): if the first is True, the second is the exception caught
    // from the callable.
    PyObject* entry = c->facts_taken ? PyDict_GetItemWithError(c->facts_taken.get(), arg) : nullptr;
    bool again = entry && PyTuple_GET_ITEM(entry, 0) == Py_True &&
                 is_out_of_descriptors(PyTuple_GET_ITEM(entry, 1)) && i >= 0 && i < c->count;
    if (again) {
        if (!c->facts_again(i)) return nullptr;
        // Storing the new outcome replaced the old pair in the dict, which may have freed it, so
        // the borrowed pointer must be fetched anew.
        entry = PyDict_GetItemWithError(c->facts_taken.get(), arg);
    }
    // Covers a pool without facts, an image not taken and a failed lookup, such as that of an
    // unhashable key; the last has its own error set, which is kept.
    if (!entry) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_LookupError, "no facts taken for image %R", arg);
        return nullptr;
    }
    PyObject* value = PyTuple_GET_ITEM(entry, 1);
    if (PyTuple_GET_ITEM(entry, 0) == Py_True) {
        // Raised afresh each time, from the exception the callable raised.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
        return nullptr;
    }
    return Py_NewRef(value);
}

PyObject* pool_stats(PyObject* self, PyObject*) {
    Core* c = core_of(self);
    Counters k;
    {
        // Workers update these counters under `mu`. They are copied so that no Python object is
        // built with the mutex held; the walk's counters below are written by the calling thread
        // alone and need no lock.
        std::lock_guard lock(c->mu);
        k = c->counters;
    }
    const WalkCounters& w = c->walk_counters;
    return Py_BuildValue("{s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:d,s:d,s:d,s:d,s:d}", "threads",
                         Py_ssize_t(c->threads.size()), "worker_decodes", k.worker_decodes, "caller_decodes",
                         w.caller_decodes, "takes", w.takes, "starts", w.starts, "give_backs", k.give_backs,
                         "retries", w.retries, "call_wall", k.call_wall * 1e-9, "call_cpu", k.call_cpu * 1e-9,
                         "lock_wait", k.lock_wait * 1e-9, "walk_wait", w.walk_wait * 1e-9, "walk_own",
                         w.walk_own * 1e-9);
}

// Starts nothing: start() is still to be called inside the block.
PyObject* pool_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* pool_exit(PyObject* self, PyObject*) {
    if (!core_of(self)->stop()) return nullptr;
    // False lets an exception from the `with` block go on.
    Py_RETURN_FALSE;
}

PyMethodDef pool_methods[] = {
    {"start", pool_start, METH_O, "start(paths): the images to decode, in walk order"},
    {"take", pool_take, METH_O, "take(i) -> (width, height) or None: image i's size, in walk order"},
    {"stop", pool_stop, METH_NOARGS, "End the workers, waiting for the decodes in flight."},
    {"facts_of", pool_facts_of, METH_O, "facts_of(i): what facts(path) returned for image i, or raises it"},
    {"stats", pool_stats, METH_NOARGS, "Counts and seconds of where the time went, so far."},
    {"__enter__", pool_enter, METH_NOARGS, nullptr},
    {"__exit__", pool_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// There is no `tp_init`: pool_new() does the whole set-up, so a subclass whose __init__ never
// calls the base's still has a complete core.
PyType_Slot pool_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pool_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pool_traverse)},
    {Py_tp_methods, pool_methods},
    {Py_tp_doc, const_cast<char*>(kPoolDoc)},
    {0, nullptr},
};

PyType_Spec pool_spec = {
    "velmor_rt.data.parsers._yolo_txt_engine.DecodePool",          sizeof(Pool), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, pool_slots,
};

}  // namespace

// The type is made from `yolo_txt`, not `engine`, because state_of_type() must reach yolo_txt's
// state from it. The state keeps its own reference and later calls add the same type.
int add_pool_type(PyObject* engine, PyObject* yolo_txt) {
    State* st = state_of(yolo_txt);
    if (!st->decode_pool_type &&
        !(st->decode_pool_type = PyType_FromModuleAndSpec(yolo_txt, &pool_spec, nullptr)))
        return -1;
    return PyModule_AddObjectRef(engine, "DecodePool", st->decode_pool_type);
}

bool is_decode_pool(PyObject* source) {
    State* st = state_of_type(Py_TYPE(source));
    return st && is_pool_of(st, source);
}

Ref take_from(State* st, PyObject* source, size_t index) {
    if (!is_pool_of(st, source)) {
        Ref i = Ref::steal(PyLong_FromSize_t(index));
        return i ? call_method(source, st->s_take, {i.get()}) : Ref();
    }
    Core* c = core_of(source);
    // After stop() the ring's slots are freed and `paths` may be gone, so a stopped pool is
    // refused like one never started.
    if (!c->started || c->stopping || index >= size_t(c->count)) {
        PyErr_Format(PyExc_IndexError, "take(%zu) outside the started images", index);
        return {};
    }
    return Ref::steal(guarded([&] { return c->take(Py_ssize_t(index)); }));
}

bool stop_source(State* st, PyObject* source) {
    // Only whether the call raised matters: a stop() that returns None or False has succeeded.
    if (!is_pool_of(st, source)) return bool(call_method(source, st->s_stop, {}));
    return core_of(source)->stop();
}
