// The engine's Decoder: one thread's genuine decoder and its cache, for the
// parallel parse's workers, the executor's shards and the checker.
#include "decoder.h"

#include "guarded.h"
#include "images.h"

#include <new>

namespace {

// Its type is defined in yolo_txt, whose state holds the decoder it calls.
struct Decoder {
    PyObject_HEAD
    WarmMemory warm;
    bool closed;
};

Decoder* as_decoder(PyObject* self) { return reinterpret_cast<Decoder*>(self); }

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "Decoder() takes no arguments");
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Decoder* d = as_decoder(self);
    new (&d->warm) WarmMemory();
    d->closed = false;
    return self;
}

void decoder_dealloc(PyObject* self) {
    Decoder* d = as_decoder(self);
    PyTypeObject* type = Py_TYPE(self);
    d->warm.~WarmMemory();
    type->tp_free(self);
    Py_DECREF(type);
}

// size(path): (width, height), or None when the decoder gives no image.
PyObject* decoder_size(PyObject* self, PyObject* path) {
    Decoder* d = as_decoder(self);
    if (d->closed) {
        PyErr_SetString(PyExc_ValueError, "size() on a closed Decoder");
        return nullptr;
    }
    State* st = static_cast<State*>(PyType_GetModuleState(Py_TYPE(self)));
    if (!st) return nullptr;
    return guarded([&]() -> PyObject* {
        Ref img = genuine_decode(st, path, d->warm);
        // Closed during the call (by the path's __fspath__, say): the cache the
        // decode made anew goes too, and the image with it once freed.
        if (d->closed) d->warm.close();
        if (!img) return nullptr;
        if (img.get() == Py_None) return img.release();
        return size_of(st, img.get());
    });
}

void close_decoder(PyObject* self) {
    Decoder* d = as_decoder(self);
    d->closed = true;
    d->warm.close();
}

PyObject* decoder_close(PyObject* self, PyObject*) {
    close_decoder(self);
    Py_RETURN_NONE;
}

PyObject* decoder_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* decoder_exit(PyObject* self, PyObject*) {
    close_decoder(self);
    Py_RETURN_FALSE;
}

PyMethodDef decoder_methods[] = {
    {"size", decoder_size, METH_O, "size(path) -> (width, height), or None when the image does not decode"},
    {"close", decoder_close, METH_NOARGS, "Free the decoder's cached memory; it decodes nothing more."},
    {"__enter__", decoder_enter, METH_NOARGS, nullptr},
    {"__exit__", decoder_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_doc, const_cast<char*>("Decoder(): the genuine image decoder for one thread, decoding into a "
                                  "cache of its own.")},
    {0, nullptr},
};

PyType_Spec decoder_spec = {
    "velmor_rt.data.parsers._yolo_txt_engine.Decoder", sizeof(Decoder), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,     decoder_slots,
};

// output_form(on=None), bound to yolo_txt: whether the genuine decoder is called
// in its output form; with `on`, set first (on only where the decoder offers it).
// Every decode of the process follows it, so that tests can take either path.
PyObject* output_form(PyObject* yolo_txt, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "output_form() takes at most 1 argument (%zd given)", nargs);
        return nullptr;
    }
    State* st = state_of(yolo_txt);
    if (nargs && args[0] != Py_None) {
        if (!PyBool_Check(args[0])) {
            PyErr_Format(PyExc_TypeError, "output_form() argument must be a bool or None, not %T", args[0]);
            return nullptr;
        }
        bool on = args[0] == Py_True && offers_output_form(st->cv2_imread);
        Py_SETREF(st->cv2_output_form, PyBool_FromLong(on));
    }
    return Py_NewRef(st->cv2_output_form);
}

PyMethodDef output_form_def = {
    "output_form", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(output_form)), METH_FASTCALL,
    "output_form(on=None) -> bool: whether the genuine decoder is called as imread(path, None, flags) off "
    "the main thread."};

}  // namespace

int add_decoder(PyObject* engine, PyObject* yolo_txt) {
    // Defined in yolo_txt, whose state holds the decoder it calls and the type;
    // bound in the engine.
    State* st = state_of(yolo_txt);
    if (!st->decoder_type && !(st->decoder_type = PyType_FromModuleAndSpec(yolo_txt, &decoder_spec, nullptr)))
        return -1;
    if (PyModule_AddObjectRef(engine, "Decoder", st->decoder_type) < 0) return -1;
    Ref name = Ref::steal(PyModule_GetNameObject(engine));
    Ref switch_ = name ? Ref::steal(PyCFunction_NewEx(&output_form_def, yolo_txt, name.get())) : Ref();
    return switch_ ? PyModule_AddObjectRef(engine, "output_form", switch_.get()) : -1;
}
