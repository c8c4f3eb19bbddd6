// The stream that stands in for stderr while a hook is set, and the hook.
#include "decoder_lines.h"

#include <cstdio>

namespace {

PyObject* g_hook = nullptr;  // owned, or null: the C library's stderr is its own
FILE* g_replaced = nullptr;  // the stderr the stream stands in for
FILE* g_stream = nullptr;    // made once, never closed: a thread may hold it still
thread_local bool t_keeping = false;
thread_local std::string t_kept;

ssize_t write_through(void*, const char* data, size_t size) {
    if (t_keeping) {
        t_kept.append(data, size);
        return static_cast<ssize_t>(size);
    }
    return static_cast<ssize_t>(fwrite(data, 1, size, g_replaced));
}

FILE* the_stream() {
    if (!g_stream) {
        cookie_io_functions_t io{nullptr, write_through, nullptr, nullptr};
        g_stream = fopencookie(nullptr, "w", io);
        if (g_stream) setvbuf(g_stream, nullptr, _IONBF, 0);
    }
    return g_stream;
}

}  // namespace

namespace decoder_lines {

bool active() { return g_hook != nullptr; }

bool keeping() { return t_keeping; }

void keep() {
    t_kept.clear();
    t_keeping = true;
}

std::string kept() {
    t_keeping = false;
    std::string text;
    text.swap(t_kept);
    return text;
}

int hand_over(PyObject* path, const std::string& text) {
    // Unset during the decode (by another thread): the lines go where they were going.
    if (!g_hook) return fwrite(text.data(), 1, text.size(), stderr), 0;
    Ref hook = Ref::borrow(g_hook);  // the hook may set another
    Ref line = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!line) return -1;
    Ref done = Ref::steal(PyObject_CallFunctionObjArgs(hook.get(), path, line.get(), nullptr));
    return done ? 0 : -1;
}

PyObject* set_hook(PyObject* hook) {
    if (hook != Py_None && !PyCallable_Check(hook))
        return PyErr_Format(PyExc_TypeError, "decoder_lines: the hook must be callable or None, not %T",
                            hook);
    if (hook != Py_None && !g_hook) {
        FILE* stream = the_stream();
        if (!stream) return PyErr_SetFromErrno(PyExc_OSError);
        g_replaced = stderr;
        stderr = stream;
    } else if (hook == Py_None && g_hook) {
        stderr = g_replaced;
    }
    PyObject* previous = g_hook ? g_hook : Py_NewRef(Py_None);
    g_hook = hook == Py_None ? nullptr : Py_NewRef(hook);
    return previous;
}

}  // namespace decoder_lines
