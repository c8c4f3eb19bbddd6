// Image probing: an image's pixel size from a full decode, and a label file's
// image found by stem in the sibling images directory.
#include <cstddef>
#include <cstdint>

// Some 3.13 headers declare these two without C linkage; declared first here,
// they keep it.
extern "C" int PyTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size);
extern "C" int PyTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr);

#include "images.h"

#include "dispatch.h"
#include "function.h"
#include "numpy_api.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {

// ---- warm memory

// The tracemalloc domain of the blocks a cache holds, so that traced memory
// counts a cached block as it counted the array that freed it.
constexpr unsigned kTraceDomain = 0x79747874;
// Smaller blocks are left to the C allocator, which keeps them warm itself.
constexpr size_t kMinCached = 64 * 1024;
constexpr int kCachedBlocks = 2;

// Every block the handler makes carries its capacity ahead of the array's data,
// so that a block lent for a smaller array comes back at its full size.
struct alignas(16) Block {
    size_t capacity;
};

Block* block_of(void* data) { return static_cast<Block*>(data) - 1; }

Block* new_block(size_t bytes, bool zeroed) {
    if (bytes > SIZE_MAX - sizeof(Block)) return nullptr;
    void* p = zeroed ? std::calloc(1, sizeof(Block) + bytes) : std::malloc(sizeof(Block) + bytes);
    Block* b = static_cast<Block*>(p);
    if (b) b->capacity = bytes;
    return b;
}

// What tracemalloc counts for `b` beyond the array NumPy traces in it.
void trace(Block* b, size_t bytes) {
    if (bytes)
        PyTraceMalloc_Track(kTraceDomain, reinterpret_cast<uintptr_t>(b), bytes);
    else
        PyTraceMalloc_Untrack(kTraceDomain, reinterpret_cast<uintptr_t>(b));
}

void release(Block* b) {
    trace(b, 0);
    std::free(b);
}

// NumPy's handler over a cache of the largest blocks freed into it. NumPy
// allocates and frees array data with the GIL held, so one thread at a time.
struct BlockCache {
    PyDataMem_Handler handler;
    Block* blocks[kCachedBlocks] = {};
    bool closed = false;  // the call has ended: every block goes straight back

    // The smallest cached block that holds `bytes` without wasting half of it.
    Block* take(size_t bytes) {
        int best = -1;
        for (int i = 0; i < kCachedBlocks; ++i) {
            Block* b = blocks[i];
            if (b && b->capacity >= bytes && b->capacity / 2 <= bytes &&
                (best < 0 || b->capacity < blocks[best]->capacity))
                best = i;
        }
        if (best < 0) return nullptr;
        Block* b = blocks[best];
        blocks[best] = nullptr;
        trace(b, b->capacity - bytes);
        return b;
    }

    // Keeps `b` in place of the smallest cached block when it is larger.
    void give(Block* b) {
        if (closed || b->capacity < kMinCached) return release(b);
        int slot = 0;
        for (int i = 0; i < kCachedBlocks; ++i) {
            if (!blocks[i]) {
                slot = i;
                break;
            }
            if (blocks[i]->capacity < blocks[slot]->capacity) slot = i;
        }
        if (blocks[slot] && blocks[slot]->capacity >= b->capacity) return release(b);
        if (blocks[slot]) release(blocks[slot]);
        blocks[slot] = b;
        trace(b, b->capacity);
    }

    void close() {
        closed = true;
        for (Block*& b : blocks)
            if (b) release(std::exchange(b, nullptr));
    }
};

void* cache_malloc(void* ctx, size_t bytes) {
    Block* b = bytes >= kMinCached ? static_cast<BlockCache*>(ctx)->take(bytes) : nullptr;
    if (!b) b = new_block(bytes, false);
    return b ? b + 1 : nullptr;
}

void* cache_calloc(void*, size_t nelem, size_t elsize) {
    if (elsize && nelem > SIZE_MAX / elsize) return nullptr;
    Block* b = new_block(nelem * elsize, true);
    return b ? b + 1 : nullptr;
}

void* cache_realloc(void* ctx, void* data, size_t bytes) {
    if (!data) return cache_malloc(ctx, bytes);
    if (bytes > SIZE_MAX - sizeof(Block)) return nullptr;
    Block* b = block_of(data);
    trace(b, 0);
    Block* moved = static_cast<Block*>(std::realloc(b, sizeof(Block) + bytes));
    if (!moved) return nullptr;
    moved->capacity = bytes;
    return moved + 1;
}

void cache_free(void* ctx, void* data, size_t) {
    if (data) static_cast<BlockCache*>(ctx)->give(block_of(data));
}

const char kHandlerName[] = "mem_handler";

// The capsule outlives the call while an array made under it is alive; the cache
// goes with the capsule.
void destroy_cache(PyObject* capsule) {
    auto* cache = static_cast<BlockCache*>(PyCapsule_GetContext(capsule));
    cache->close();
    delete cache;
}

Ref new_handler() {
    auto* cache = new (std::nothrow) BlockCache{};
    if (!cache) {
        PyErr_NoMemory();
        return {};
    }
    std::strcpy(cache->handler.name, "yolo_txt_warm_memory");
    cache->handler.version = 1;
    cache->handler.allocator = {cache, cache_malloc, cache_calloc, cache_realloc, cache_free};
    Ref capsule = Ref::steal(PyCapsule_New(&cache->handler, kHandlerName, nullptr));
    if (!capsule || PyCapsule_SetContext(capsule.get(), cache) < 0 ||
        PyCapsule_SetDestructor(capsule.get(), destroy_cache) < 0) {
        delete cache;
        return {};
    }
    return capsule;
}

// ---- the decode

// (height, width) as shape[:2]; an exact tuple (what a real array has) is read in place.
bool rows_and_columns(PyObject* shape, Ref& rows, Ref& columns) {
    if (PyTuple_CheckExact(shape) && PyTuple_GET_SIZE(shape) >= 2) {
        rows = Ref::borrow(PyTuple_GET_ITEM(shape, 0));
        columns = Ref::borrow(PyTuple_GET_ITEM(shape, 1));
        return true;
    }
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref slice = two ? Ref::steal(PySlice_New(nullptr, two.get(), nullptr)) : Ref();
    Ref head = slice ? Ref::steal(PyObject_GetItem(shape, slice.get())) : Ref();
    Ref pair[2];
    if (!head || !unpack(head.get(), pair, 2)) return false;
    rows = pair[0];
    columns = pair[1];
    return true;
}

// (width, height) of a decoded image, as host ints, from its shape.
PyObject* size_of(State* st, PyObject* img) {
    Ref shape = Ref::steal(PyObject_GetAttr(img, st->s_shape));
    Ref rows, columns;
    if (!shape || !rows_and_columns(shape.get(), rows, columns)) return nullptr;
    Ref width = Ref::steal(PyNumber_Long(columns.get()));
    if (!width) return nullptr;
    Ref height = Ref::steal(PyNumber_Long(rows.get()));
    if (!height) return nullptr;
    return PyTuple_Pack(2, width.get(), height.get());
}

// Whether `text` holds a lone surrogate: the host's form of a file name whose
// bytes are not UTF-8, which has no UTF-8 encoding.
bool has_surrogate(PyObject* text) {
    int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
        if (Py_UNICODE_IS_SURROGATE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// What the genuine decoder is handed for `path`: the path unchanged, or
// os.fsencode(os.fspath(path)) when its text has no UTF-8 form, which the
// decoder's binding cannot take but names the same file as bytes.
Ref decoder_path(PyObject* path) {
    if (PyBytes_Check(path)) return Ref::borrow(path);
    Ref text = PyUnicode_Check(path) ? Ref::borrow(path) : Ref::steal(PyOS_FSPath(path));
    if (!text) {
        // Not a path: the decoder reports that in its own words.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
        PyErr_Clear();
        return Ref::borrow(path);
    }
    if (!PyUnicode_Check(text.get()) || !has_surrogate(text.get())) return Ref::borrow(path);
    return Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
}

// ---- Decoder: one thread's genuine decoder and its cache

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
        Ref size = Ref::steal(genuine_size(st, path, d->warm));
        // Closed during the call (by the path's __fspath__, say): the cache the
        // decode made anew goes too, and the image with it once freed.
        if (d->closed) d->warm.close();
        return size.release();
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

}  // namespace

Ref WarmMemory::decode(State* st, PyObject* path) {
    Ref target = decoder_path(path);
    if (!target || (!handler_ && !(handler_ = new_handler()))) return {};
    Ref previous = Ref::steal(PyDataMem_SetHandler(handler_.get()));
    if (!previous) return {};
    Ref img = call(st->cv2_imread, {target.get(), st->cv2_imread_color});
    PyObject* raised = PyErr_GetRaisedException();
    Ref ours = Ref::steal(PyDataMem_SetHandler(previous.get()));
    if (!ours) {
        Py_XDECREF(raised);
        return {};
    }
    PyErr_SetRaisedException(raised);
    return img;
}

void WarmMemory::close() noexcept {
    if (!handler_) return;
    static_cast<BlockCache*>(PyCapsule_GetContext(handler_.get()))->close();
    handler_ = Ref();
}

void raise_unreadable(PyObject* path) {
    // The path as passed (its str() when it is not text), then the constant text.
    Ref text = PyUnicode_Check(path) ? Ref::borrow(path) : Ref::steal(PyObject_Str(path));
    if (!text) return;
    PyErr_Format(PyExc_ValueError,
                 "%U: cannot read image. YOLO labels are normalised, so the image is "
                 "required to recover pixel coordinates.",
                 text.get());
}

PyObject* genuine_size(State* st, PyObject* path, WarmMemory& warm) {
    Ref img = warm.decode(st, path);
    if (!img) return nullptr;
    if (img.get() == Py_None) return img.release();
    return size_of(st, img.get());
}

bool raise_if_no_descriptor(PyObject* path) {
    if (!PyUnicode_Check(path)) return false;
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(path));
    if (!bytes) return PyErr_Clear(), false;
    int fd = open(PyBytes_AS_STRING(bytes.get()), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    if (errno != EMFILE && errno != ENFILE) return false;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    return true;
}

bool look_up_decoder(PyObject* module, DecoderLookup& found) {
    State* st = state_of(module);
    found.cv2 = lookup(module, st->s_cv2);
    found.imread = found.cv2 ? Ref::steal(PyObject_GetAttr(found.cv2.get(), st->s_imread)) : Ref();
    found.flag = found.imread ? Ref::steal(PyObject_GetAttr(found.cv2.get(), st->s_IMREAD_COLOR)) : Ref();
    return bool(found.flag);
}

PyObject* image_size_with(State* st, PyObject* path, const DecoderLookup& found, WarmMemory& warm) {
    Ref img = is_genuine_decoder(st, found.cv2.get(), found.imread.get(), found.flag.get())
                  ? warm.decode(st, path)
                  : call(found.imread.get(), {path, found.flag.get()});
    if (!img) return nullptr;
    if (img.get() == Py_None) {
        raise_unreadable(path);
        return nullptr;
    }
    return size_of(st, img.get());
}

int add_decoder_type(PyObject* engine, PyObject* yolo_txt) {
    // Defined in yolo_txt, whose state holds the decoder it calls; bound in the engine.
    Ref type = Ref::steal(PyType_FromModuleAndSpec(yolo_txt, &decoder_spec, nullptr));
    if (!type) return -1;
    return PyModule_AddObjectRef(engine, "Decoder", type.get());
}

// _image_size(path): (width, height) of the decoded image, cv2 looked up per call.
// Its one decode goes through a cache of its own, freed on return, as a walk's.
PyObject* image_size_body(PyObject* module, PyObject* const* args) {
    DecoderLookup found;
    WarmMemory warm;
    if (!look_up_decoder(module, found)) return nullptr;
    return image_size_with(state_of(module), args[0], found, warm);
}

// _find_image(labels_dir, stem): the first existing images_dir / f"{stem}{ext}"
// over the module's current IMAGE_EXTS, as built, or None.
PyObject* find_image_body(PyObject* module, PyObject* const* args) {
    State* st = state_of(module);
    PyObject* stem = args[1];
    Ref parent = Ref::steal(PyObject_GetAttr(args[0], st->s_parent));
    if (!parent) return nullptr;
    Ref images_dir = Ref::steal(PyNumber_TrueDivide(parent.get(), st->s_images));
    if (!images_dir) return nullptr;
    Ref exts = lookup(module, st->s_IMAGE_EXTS);
    Ref it = exts ? Ref::steal(PyObject_GetIter(exts.get())) : Ref();
    if (!it) return nullptr;
    while (Ref ext = Ref::steal(PyIter_Next(it.get()))) {
        Ref head = Ref::steal(PyObject_Format(stem, nullptr));
        Ref tail = head ? Ref::steal(PyObject_Format(ext.get(), nullptr)) : Ref();
        Ref name = tail ? Ref::steal(PyUnicode_Concat(head.get(), tail.get())) : Ref();
        Ref candidate = name ? Ref::steal(PyNumber_TrueDivide(images_dir.get(), name.get())) : Ref();
        Ref exists = candidate ? call_method(candidate.get(), st->s_exists, {}) : Ref();
        if (!exists) return nullptr;
        int hit = PyObject_IsTrue(exists.get());
        if (hit < 0) return nullptr;
        if (hit) return candidate.release();
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}
