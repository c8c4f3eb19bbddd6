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

namespace {

// Whether `suffix`, lower-cased, is one of IMAGE_EXTS as bound right now.
int suffix_is_image(Walk& w, std::string_view suffix) {
    Ref exts = lookup(w.module, w.st->s_IMAGE_EXTS);
    if (!exts) return -1;
    if (is_original_exts(w.st, exts.get()) && is_ascii(suffix)) {
        std::string lower(suffix);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exts.get()); ++i)
            if (lower == PyUnicode_AsUTF8(PyTuple_GET_ITEM(exts.get(), i))) return 1;
        return 0;
    }
    Ref text =
        Ref::steal(PyUnicode_DecodeFSDefaultAndSize(suffix.data(), static_cast<Py_ssize_t>(suffix.size())));
    Ref lower = text ? call_method(text.get(), w.st->s_lower, {}) : Ref();
    return lower ? PySequence_Contains(exts.get(), lower.get()) : -1;
}

// Where the host's suffix begins in a file name (0 < i < len - 1), or npos.
size_t suffix_start(std::string_view name) {
    size_t i = name.rfind('.');
    return (i != std::string_view::npos && i > 0 && i + 1 < name.size()) ? i : std::string_view::npos;
}

// The entries of images_dir read natively: 1, or 0 when the directory cannot
// be read natively (the host's iterdir then reports why), or -1.
int read_directory(Walk& w, std::vector<std::string>& names) {
    Ref fs = Ref::steal(PyUnicode_EncodeFSDefault(w.images_text.get()));
    // The audit event the host's iterdir raises through os.scandir.
    if (!fs || PySys_Audit("os.scandir", "O", w.images_text.get()) < 0) return -1;
    DIR* dir = opendir(PyBytes_AS_STRING(fs.get()));
    if (!dir) return 0;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(dir);
    return ok ? 1 : 0;
}

Ref fs_text(std::string_view bytes) {
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The kept images listed natively, as the host's iterdir and suffix would.
int list_native(Walk& w, std::vector<ImageFile>& out) {
    std::vector<std::string> names;
    int r = read_directory(w, names);
    if (r <= 0) return r;
    for (const std::string& name : names) {
        // Every entry's suffix is tested, the empty one too, as IMAGE_EXTS may hold anything.
        size_t dot = std::min(suffix_start(name), name.size());
        int keep = suffix_is_image(w, std::string_view(name).substr(dot));
        if (keep < 0) return -1;
        if (!keep) continue;
        ImageFile img;
        img.name = fs_text(name);
        img.stem = img.name ? fs_text(std::string_view(name).substr(0, dot)) : Ref();
        if (!img.stem) return -1;
        out.push_back(std::move(img));
    }
    std::sort(out.begin(), out.end(), [](const ImageFile& a, const ImageFile& b) {
        return PyUnicode_Compare(a.name.get(), b.name.get()) < 0;
    });
    bool root = PyUnicode_GET_LENGTH(w.images_text.get()) == 1;
    for (ImageFile& img : out) {
        img.path_text = Ref::steal(root ? PyUnicode_FromFormat("/%U", img.name.get())
                                        : PyUnicode_FromFormat("%U/%U", w.images_text.get(), img.name.get()));
        if (!img.path_text) return -1;
    }
    return 1;
}

// The kept images listed through the path object's own methods: iterdir,
// suffix.lower() in IMAGE_EXTS, sorted.
int list_by_path_methods(Walk& w, std::vector<ImageFile>& out) {
    State* st = w.st;
    Ref entries = call_method(w.split.images_dir.get(), st->s_iterdir, {});
    Ref it = entries ? Ref::steal(PyObject_GetIter(entries.get())) : Ref();
    Ref kept = it ? Ref::steal(PyList_New(0)) : Ref();
    if (!kept) return -1;
    while (Ref path = Ref::steal(PyIter_Next(it.get()))) {
        Ref suffix = attr(path.get(), st->s_suffix);
        Ref lower = suffix ? call_method(suffix.get(), st->s_lower, {}) : Ref();
        Ref exts = lower ? lookup(w.module, st->s_IMAGE_EXTS) : Ref();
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

int list_images(Walk& w, std::vector<ImageFile>& out) {
    if (bindings(w).paths) {
        int r = list_native(w, out);
        if (r != 0) return r;
        out.clear();
    }
    return list_by_path_methods(w, out);
}

namespace {

// The label file's text read through the path object's own methods:
// `(labels_dir / f"{stem}.txt")`, its exists() and read_text(encoding="utf-8").
// 1 with the text, 0 when absent, -1.
int read_label_by_path_methods(Walk& w, const ImageFile& img, LabelText& label) {
    State* st = w.st;
    Ref stem = text_of(img.stem.get());
    Ref file_name = stem ? Ref::steal(PyUnicode_Concat(stem.get(), st->s_dot_txt)) : Ref();
    Ref lbl = file_name ? Ref::steal(PyNumber_TrueDivide(w.split.labels_dir.get(), file_name.get())) : Ref();
    int exists = lbl ? truth(call_method(lbl.get(), st->s_exists, {})) : -1;
    if (exists <= 0) return exists;
    label.context = Ref::steal(PyObject_Str(lbl.get()));
    label.text =
        label.context ? call_method(lbl.get(), st->s_read_text, {st->s_utf_8}, st->kw_encoding) : Ref();
    if (!label.text) return -1;
    if (PyUnicode_CheckExact(label.text.get()) && PyUnicode_IS_ASCII(label.text.get()))
        label.ascii = std::string_view(static_cast<const char*>(PyUnicode_DATA(label.text.get())),
                                       static_cast<size_t>(PyUnicode_GET_LENGTH(label.text.get())));
    return 1;
}

// The whole of a regular file, read natively; false when that fails.
bool read_file(const char* path, std::string& out) {
    out.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat sb;
    bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    size_t used = 0;
    while (ok) {
        // Room for the whole file as stat saw it, and one byte more to see its end.
        if (out.size() < used + 1) out.resize(std::max(used + 1, static_cast<size_t>(sb.st_size) + 1));
        ssize_t n = read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        used += static_cast<size_t>(n);
        if (used == out.size()) out.resize(2 * used);
    }
    close(fd);
    out.resize(used);
    return ok;
}

// The label file read natively, as the genuine path type would read it; any
// failure is handed to the host's operations, which report it as the host does.
int read_label_native(Walk& w, const ImageFile& img, LabelText& label) {
    label.context = Ref::steal(PyUnicode_FromFormat("%U/%U.txt", w.labels_text.get(), img.stem.get()));
    Ref fs = label.context ? Ref::steal(PyUnicode_EncodeFSDefault(label.context.get())) : Ref();
    if (!fs) return -1;
    struct stat sb;
    if (stat(PyBytes_AS_STRING(fs.get()), &sb) != 0) {
        // The errors the host's exists() answers False for; others it raises.
        if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return 0;
        return read_label_by_path_methods(w, img, label);
    }
    // The audit event the host's read_text raises when it opens the file.
    if (PySys_Audit("open", "Osi", label.context.get(), "r", O_RDONLY | O_CLOEXEC) < 0) return -1;
    if (!read_file(PyBytes_AS_STRING(fs.get()), w.buffer)) return read_label_by_path_methods(w, img, label);
    if (is_ascii(w.buffer)) {
        label.ascii = w.buffer;
        return 1;
    }
    label.text =
        Ref::steal(PyUnicode_DecodeUTF8(w.buffer.data(), static_cast<Py_ssize_t>(w.buffer.size()), "strict"));
    if (label.text) return 1;
    PyErr_Clear();
    return read_label_by_path_methods(w, img, label);
}

}  // namespace

int read_label(Walk& w, const ImageFile& img, LabelText& label) {
    bool native = !img.path && bindings(w).paths;
    return native ? read_label_native(w, img, label) : read_label_by_path_methods(w, img, label);
}
