// File access for the walk: the split's images listed and each image's label
// file read, natively where the directories are the genuine path type, else
// through the path objects' own methods.
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Whether `suffix`, lower-cased, is one of IMAGE_EXTS as bound right now.
int suffix_is_image(PyObject* module, std::string_view suffix) {
    State* st = state_of(module);
    if (snapshot(module).exts && is_ascii(suffix)) {
        PyObject* exts = st->image_exts;
        // str.lower() of ASCII, whatever the C locale says (a Turkish one keeps 'I').
        std::string lower(suffix);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exts); ++i)
            if (lower == PyUnicode_AsUTF8(PyTuple_GET_ITEM(exts, i))) return 1;
        return 0;
    }
    Ref exts = lookup(module, st->s_IMAGE_EXTS);
    if (!exts) return -1;
    Ref text =
        Ref::steal(PyUnicode_DecodeFSDefaultAndSize(suffix.data(), static_cast<Py_ssize_t>(suffix.size())));
    Ref lower = text ? call_method(text.get(), st->s_lower, {}) : Ref();
    return lower ? PySequence_Contains(exts.get(), lower.get()) : -1;
}

// Where the host's suffix begins in a file name (0 < i < len - 1), or npos.
size_t suffix_start(std::string_view name) {
    size_t i = name.rfind('.');
    return (i != std::string_view::npos && i > 0 && i + 1 < name.size()) ? i : std::string_view::npos;
}

// The interpreter lock let go for a run of system calls, taken back for what
// needs it (a signal's handlers, an error to raise) and at the end of the
// scope: a file's read hands the lock over once, not once per call, since
// decoding threads wait for it. Nothing may touch a Python object while it is
// let go.
class Unlocked {
public:
    Unlocked() : thread_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { lock(); }

    // Takes the lock back, keeping errno.
    void lock() {
        if (!thread_) return;
        int error = errno;
        PyEval_RestoreThread(std::exchange(thread_, nullptr));
        errno = error;
    }
    void unlock() {
        if (!thread_) thread_ = PyEval_SaveThread();
    }
    // After EINTR: runs the signals' handlers with the lock held, as the host
    // does before it retries. False, the lock held, when one raised.
    bool signals_handled() {
        lock();
        if (PyErr_CheckSignals() < 0) return false;
        unlock();
        return true;
    }
    // Raises OSError from errno, the lock held.
    void raise_errno() {
        lock();
        PyErr_SetFromErrno(PyExc_OSError);
    }

private:
    PyThreadState* thread_;
};

// `syscall()` with the interpreter lock released, as the host's own file and
// directory operations run their system calls; errno is what it left. It must
// touch no Python object.
template <class Syscall>
auto released(Syscall syscall) {
    Unlocked io;
    return syscall();
}

// The entries of images_dir read natively, as os.scandir reads them for the
// host's iterdir: its audit event first, then opendir and each readdir with the
// interpreter lock released. 0, or -1 with the error scandir would raise.
int read_directory(PyObject* dir_text, std::vector<std::string>& names) {
    Ref fs = Ref::steal(PyUnicode_EncodeFSDefault(dir_text));
    if (!fs || PySys_Audit("os.scandir", "O", dir_text) < 0) return -1;
    const char* path = PyBytes_AS_STRING(fs.get());
    DIR* dir = released([&] { return opendir(path); });
    if (!dir) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir_text), -1;
    // Closed however the listing ends, a failed allocation for a name included.
    struct Closer {
        DIR* dir;
        ~Closer() {
            released([&] { return closedir(dir); });
        }
    } closer{dir};
    while (dirent* entry = released([&] {
               errno = 0;
               return readdir(dir);
           })) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
    }
    int error = errno;
    if (!error) return 0;
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir_text);
    return -1;
}

Ref fs_text(std::string_view bytes) {
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// An image's stem, from its name's bytes as the listing read them: the name
// up to its suffix, as the host's path would give it.
bool add_stem(ImageFile& img) {
    Ref fs = Ref::steal(PyUnicode_EncodeFSDefault(img.name.get()));
    if (!fs) return false;
    std::string_view bytes(PyBytes_AS_STRING(fs.get()), static_cast<size_t>(PyBytes_GET_SIZE(fs.get())));
    img.stem = fs_text(bytes.substr(0, std::min(suffix_start(bytes), bytes.size())));
    return bool(img.stem);
}

// Each image's stem, and its path text: the images directory joined with its name.
int add_stems_and_paths(const Dirs& dirs, std::vector<ImageFile>& images) {
    PyObject* dir = dirs.images_text.get();
    bool root = PyUnicode_GET_LENGTH(dir) == 1;
    for (ImageFile& img : images) {
        if (!add_stem(img)) return -1;
        img.path_text = Ref::steal(root ? PyUnicode_FromFormat("/%U", img.name.get())
                                        : PyUnicode_FromFormat("%U/%U", dir, img.name.get()));
        if (!img.path_text) return -1;
    }
    return 0;
}

// The names of the kept images listed natively, sorted, as the host's iterdir
// and suffix would keep them: each ImageFile with its name alone.
int list_names(PyObject* module, const Dirs& dirs, std::vector<ImageFile>& out) {
    std::vector<std::string> names;
    if (read_directory(dirs.images_text.get(), names) < 0) return -1;
    for (const std::string& name : names) {
        // Every entry's suffix is tested, the empty one too, as IMAGE_EXTS may hold anything.
        size_t dot = std::min(suffix_start(name), name.size());
        int keep = suffix_is_image(module, std::string_view(name).substr(dot));
        if (keep < 0) return -1;
        if (!keep) continue;
        ImageFile img;
        img.name = fs_text(name);
        if (!img.name) return -1;
        out.push_back(std::move(img));
    }
    std::sort(out.begin(), out.end(), [](const ImageFile& a, const ImageFile& b) {
        return PyUnicode_Compare(a.name.get(), b.name.get()) < 0;
    });
    return 0;
}

// The kept images listed natively, as the host's iterdir and suffix would.
int list_native(PyObject* module, const Dirs& dirs, std::vector<ImageFile>& out) {
    return list_names(module, dirs, out) < 0 ? -1 : add_stems_and_paths(dirs, out);
}

// The kept images listed through the path object's own methods: iterdir,
// suffix.lower() in IMAGE_EXTS, sorted.
int list_by_path_methods(PyObject* module, PyObject* images_dir, std::vector<ImageFile>& out) {
    State* st = state_of(module);
    Ref entries = call_method(images_dir, st->s_iterdir, {});
    Ref it = entries ? Ref::steal(PyObject_GetIter(entries.get())) : Ref();
    Ref kept = it ? Ref::steal(PyList_New(0)) : Ref();
    if (!kept) return -1;
    while (Ref path = Ref::steal(PyIter_Next(it.get()))) {
        Ref suffix = attr(path.get(), st->s_suffix);
        Ref lower = suffix ? call_method(suffix.get(), st->s_lower, {}) : Ref();
        Ref exts = lower ? lookup(module, st->s_IMAGE_EXTS) : Ref();
        int keep = exts ? PySequence_Contains(exts.get(), lower.get()) : -1;
        if (keep < 0 || (keep && PyList_Append(kept.get(), path.get()) < 0)) return -1;
    }
    if (PyErr_Occurred() || PyList_Sort(kept.get()) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.get()); ++i) {
        ImageFile img;
        img.path = Ref::borrow(PyList_GET_ITEM(kept.get(), i));
        out.push_back(std::move(img));
    }
    return 0;
}

}  // namespace

int list_images(PyObject* module, const Dirs& dirs, std::vector<ImageFile>& out) {
    return dirs.native(module) ? list_native(module, dirs, out)
                               : list_by_path_methods(module, dirs.images, out);
}

int name_images(PyObject* module, const Dirs& dirs, PyObject* names, std::vector<ImageFile>& out) {
    if (!dirs.native(module)) {
        PyErr_SetString(PyExc_ValueError, "names: the split's directories are not read natively here");
        return -1;
    }
    Ref seq = Ref::steal(PySequence_Fast(names, "names must be a sequence of file names"));
    if (!seq) return -1;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "names must hold str, not %T", name);
            return -1;
        }
        ImageFile img;
        img.name = Ref::steal(PyUnicode_FromObject(name));
        if (!img.name) return -1;
        out.push_back(std::move(img));
    }
    return add_stems_and_paths(dirs, out);
}

int listed_names(PyObject* module, const Dirs& dirs, Ref& names) {
    if (!dirs.native(module)) {
        names = Ref::borrow(Py_None);
        return 0;
    }
    std::vector<ImageFile> images;
    if (list_names(module, dirs, images) < 0) return -1;
    names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(images.size())));
    if (!names) return -1;
    for (size_t i = 0; i < images.size(); ++i)
        PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), images[i].name.release());
    return 0;
}

namespace {

// The label file's path object, `labels_dir / f"{stem}.txt"`.
Ref label_path(State* st, PyObject* labels_dir, const ImageFile& img) {
    Ref stem = text_of(img.stem.get());
    Ref file_name = stem ? Ref::steal(PyUnicode_Concat(stem.get(), st->s_dot_txt)) : Ref();
    return file_name ? Ref::steal(PyNumber_TrueDivide(labels_dir, file_name.get())) : Ref();
}

// str(lbl) as `label.path`, for a walk that names every label file, read or
// not; whatever exists() raised stays, and a str() that fails leaves it unnamed.
void name_anyway(PyObject* lbl, LabelText& label) {
    PyObject* pending = PyErr_GetRaisedException();
    label.path = Ref::steal(PyObject_Str(lbl));
    if (!label.path) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// The label file's text read through the path object's own methods: its
// exists() and read_text(encoding="utf-8"). 1 with the text, 0 when absent, -1.
int read_label_by_path_methods(State* st, PyObject* labels_dir, const ImageFile& img, LabelText& label) {
    Ref lbl = label_path(st, labels_dir, img);
    int exists = lbl ? truth(call_method(lbl.get(), st->s_exists, {})) : -1;
    if (exists <= 0) {
        if (lbl && label.named_always && !label.path) name_anyway(lbl.get(), label);
        return exists;
    }
    label.found = true;
    label.context = Ref::steal(PyObject_Str(lbl.get()));
    if (label.named_always) label.path = label.context;
    label.text =
        label.context ? call_method(lbl.get(), st->s_read_text, {st->s_utf_8}, st->kw_encoding) : Ref();
    if (!label.text) return -1;
    if (PyUnicode_CheckExact(label.text.get()) && PyUnicode_IS_ASCII(label.text.get()))
        label.ascii = std::string_view(static_cast<const char*>(PyUnicode_DATA(label.text.get())),
                                       static_cast<size_t>(PyUnicode_GET_LENGTH(label.text.get())));
    return 1;
}

// The host's file objects release the interpreter lock around every system
// call that may block (a FIFO's open waits for its writer), and retry one that
// a signal interrupted once the signal's handlers have run. So do these.

// Room for `n` bytes in `out`, or MemoryError: a file's size comes from the
// dataset, and a huge one must fail as the host's own read fails.
bool reserve(std::string& out, size_t n, Unlocked& io) {
    try {
        out.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        io.lock();
        PyErr_NoMemory();
        return false;
    }
}

// Everything from `fd` to its end: room for its size as fstat saw it and one
// byte more to see the end, doubled while it keeps coming (a FIFO, a device).
// False with an error set and the lock held.
bool read_all(int fd, off_t size, std::string& out, Unlocked& io) {
    size_t used = 0;
    if (!reserve(out, static_cast<size_t>(size) + 1, io)) return false;
    for (;;) {
        ssize_t n = read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) {
            if (!io.signals_handled()) return false;
            continue;
        }
        if (n < 0) return io.raise_errno(), false;
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used == out.size() && !reserve(out, 2 * used, io)) return false;
    }
    out.resize(used);
    return true;
}

// The whole of the file at `path`, read as the host's read_text reads it, the
// file opened once and every system call made without the interpreter lock,
// as the host's file objects make them. 0; or the errno of an open that failed
// (EISDIR for a directory), with no error set, for the caller to raise with the
// file's name; or -1 with an error set.
int read_file(const char* path, std::string& out) {
    out.clear();
    Unlocked io;
    int fd;
    while ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
        if (!io.signals_handled()) return -1;
    if (fd < 0) return errno;
    struct stat sb;
    int r = 0;
    if (fstat(fd, &sb) < 0)
        io.raise_errno(), r = -1;
    else if (S_ISDIR(sb.st_mode))
        r = EISDIR;
    else if (!read_all(fd, S_ISREG(sb.st_mode) ? sb.st_size : 0, out, io))
        r = -1;
    io.unlock();
    close(fd);
    return r;
}

// stat(2) of `path` as exists() makes it: 1, 0, or -1 when exists() would raise.
int stat_released(const char* path) {
    struct stat sb;
    if (released([&] { return stat(path, &sb); }) == 0) return 1;
    // The errors the host's exists() answers False for; others it raises.
    return errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP ? 0 : -1;
}

// The label file read natively, as the genuine path type would read it: its
// audit event, one open, and the error the host raises for what it cannot read.
int read_label_native(State* st, const Dirs& dirs, const ImageFile& img, std::string& buffer,
                      LabelText& label) {
    label.context = Ref::steal(PyUnicode_FromFormat("%U/%U.txt", dirs.labels_text.get(), img.stem.get()));
    if (label.named_always) label.path = label.context;
    Ref fs = label.context ? Ref::steal(PyUnicode_EncodeFSDefault(label.context.get())) : Ref();
    if (!fs) return -1;
    const char* path = PyBytes_AS_STRING(fs.get());
    int exists = stat_released(path);
    // exists() raises its own error, before anything is opened, and the file is
    // not yet known to be there.
    if (exists < 0) {
        label.context = Ref();
        return read_label_by_path_methods(st, dirs.labels, img, label);
    }
    if (!exists) return 0;
    label.found = true;
    if (PySys_Audit("open", "Osi", label.context.get(), "r", O_RDONLY | O_CLOEXEC) < 0) return -1;
    int r = read_file(path, buffer);
    if (r > 0) {
        errno = r;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, label.context.get());
        return -1;
    }
    if (r < 0) return -1;
    if (is_ascii(buffer)) {
        label.ascii = buffer;
        return 1;
    }
    // What the strict UTF-8 text reader makes of it, its error included.
    label.text =
        Ref::steal(PyUnicode_DecodeUTF8(buffer.data(), static_cast<Py_ssize_t>(buffer.size()), "strict"));
    return label.text ? 1 : -1;
}

}  // namespace

int read_label(PyObject* module, const Dirs& dirs, const ImageFile& img, std::string& buffer,
               LabelText& label) {
    State* st = state_of(module);
    if (!img.path && dirs.native(module)) return read_label_native(st, dirs, img, buffer, label);
    return read_label_by_path_methods(st, dirs.labels, img, label);
}
