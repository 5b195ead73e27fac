// _core.text: the text of a result record, written by walking its Python values once.
//
// Three walks of plain Python values (dict, list, tuple, str, int, float, bool, None):
// repr() of a record, the copy that json.loads(json.dumps(record)) gives back under the
// strict rules, and the bytes of json.dumps(record, ensure_ascii=False, allow_nan=False,
// separators=(",", ":")). The JSON walks answer None where a value needs the standard
// library's own handling (another type, a NaN or infinity, a key other than a string, a huge
// integer, a self-containing value): the caller then takes the standard path, which also
// gives the standard error.
#include "bindings.hpp"

#include <Python.h>
#include <nanobind/stl/string_view.h>

#include <cmath>
#include <algorithm>
#include <memory>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tessivar/json_text.hpp"
#include "tessivar/parallel.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// Deeper values take the standard path (which reports a self-containing one).
constexpr int kMaxDepth = 256;

struct Refused {};  // a value the fast walks leave to the standard library
struct Raised {};   // a Python error is set

void append_utf8(std::string& out, PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw Raised{};
    out.append(data, static_cast<std::size_t>(size));
}

// Machine integers are written here; others by Python.
bool small_int(PyObject* obj, long long& value) {
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return false;
    if (value == -1 && PyErr_Occurred()) throw Raised{};
    return true;
}

// ---- repr ---------------------------------------------------------------------------------

void repr_into(std::string& out, PyObject* obj);

void repr_fallback(std::string& out, PyObject* obj) {
    PyObject* text = PyObject_Repr(obj);
    if (text == nullptr) throw Raised{};
    try {
        append_utf8(out, text);
    } catch (...) {
        Py_DECREF(text);
        throw;
    }
    Py_DECREF(text);
}

// Guards a container as repr does: a value met again inside itself is written as "[...]".
class ReprGuard {
public:
    explicit ReprGuard(PyObject* obj) : obj_(obj) {
        if (Py_EnterRecursiveCall(" while getting the repr of an object")) throw Raised{};
        const int status = Py_ReprEnter(obj);
        if (status < 0) {
            Py_LeaveRecursiveCall();
            throw Raised{};
        }
        seen_ = status > 0;
    }
    ~ReprGuard() {
        if (!seen_) Py_ReprLeave(obj_);
        Py_LeaveRecursiveCall();
    }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    bool seen() const { return seen_; }

private:
    PyObject* obj_;
    bool seen_ = false;
};

void repr_sequence(std::string& out, PyObject* obj, char open, char close, bool tuple) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    if (n == 0) {
        out += open;
        out += close;
        return;
    }
    ReprGuard guard(obj);
    if (guard.seen()) {
        out += open;
        out += "...";
        out += close;
        return;
    }
    out += open;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
        if (i > 0) out += ", ";
        PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
        Py_INCREF(item);  // a custom repr may shrink the list under us
        try {
            repr_into(out, item);
        } catch (...) {
            Py_DECREF(item);
            throw;
        }
        Py_DECREF(item);
    }
    if (tuple && n == 1) out += ',';
    out += close;
}

void repr_dict(std::string& out, PyObject* obj) {
    if (PyDict_GET_SIZE(obj) == 0) {
        out += "{}";
        return;
    }
    ReprGuard guard(obj);
    if (guard.seen()) {
        out += "{...}";
        return;
    }
    out += '{';
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool first = true;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!first) out += ", ";
        first = false;
        Py_INCREF(key);
        Py_INCREF(value);
        try {
            repr_into(out, key);
            out += ": ";
            repr_into(out, value);
        } catch (...) {
            Py_DECREF(key);
            Py_DECREF(value);
            throw;
        }
        Py_DECREF(key);
        Py_DECREF(value);
    }
    out += '}';
}

void repr_into(std::string& out, PyObject* obj) {
    if (PyFloat_CheckExact(obj)) {
        text::append_float_repr(out, PyFloat_AS_DOUBLE(obj));
    } else if (PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj)) {
        text::append_ascii_repr(out, std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))));
    } else if (PyList_CheckExact(obj)) {
        repr_sequence(out, obj, '[', ']', false);
    } else if (PyDict_CheckExact(obj)) {
        repr_dict(out, obj);
    } else if (PyTuple_CheckExact(obj)) {
        repr_sequence(out, obj, '(', ')', true);
    } else if (obj == Py_True) {
        out += "True";
    } else if (obj == Py_False) {
        out += "False";
    } else if (obj == Py_None) {
        out += "None";
    } else {
        long long value = 0;
        if (PyLong_CheckExact(obj) && small_int(obj, value)) {
            text::append_int(out, value);
        } else {
            repr_fallback(out, obj);
        }
    }
}

// ---- strict JSON --------------------------------------------------------------------------

double finite_float(PyObject* obj) {
    const double v = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(v)) throw Refused{};
    return v;
}

std::string_view utf8_view(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: the standard path reports them
        throw Refused{};
    }
    return {data, static_cast<std::size_t>(size)};
}

PyObject* known_bytes(PyObject* known, PyObject* obj);
void json_into(std::string& out, PyObject* obj, int depth, PyObject* known = nullptr);

void json_items(std::string& out, PyObject* obj, int depth, PyObject* known) {
    out += '[';
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        json_into(out, PySequence_Fast_GET_ITEM(obj, i), depth + 1, known);
    }
    out += ']';
}

void json_into(std::string& out, PyObject* obj, int depth, PyObject* known) {
    if (depth > kMaxDepth) throw Refused{};
    if (known != nullptr && (PyList_CheckExact(obj) || PyDict_CheckExact(obj))) {
        if (PyObject* body = known_bytes(known, obj)) {
            out.append(PyBytes_AS_STRING(body), static_cast<std::size_t>(PyBytes_GET_SIZE(body)));
            return;
        }
    }
    if (PyFloat_Check(obj)) {
        text::append_float_repr(out, finite_float(obj));
    } else if (PyUnicode_CheckExact(obj)) {
        text::append_json_string(out, utf8_view(obj));
    } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        json_items(out, obj, depth, known);
    } else if (PyDict_CheckExact(obj)) {
        out += '{';
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        bool first = true;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) throw Refused{};
            if (!first) out += ',';
            first = false;
            text::append_json_string(out, utf8_view(key));
            out += ':';
            json_into(out, value, depth + 1, known);
        }
        out += '}';
    } else if (obj == Py_True) {
        out += "true";
    } else if (obj == Py_False) {
        out += "false";
    } else if (obj == Py_None) {
        out += "null";
    } else {
        long long value = 0;
        if (!PyLong_CheckExact(obj) || !small_int(obj, value)) throw Refused{};
        text::append_int(out, value);
    }
}

// The value json.loads(json.dumps(obj)) gives: new containers (tuples become lists), float
// subclasses as plain floats, the immutable leaves shared. A new reference.
PyObject* json_copy(PyObject* obj, int depth) {
    if (depth > kMaxDepth) throw Refused{};
    if (PyFloat_Check(obj)) {
        const double v = finite_float(obj);
        if (PyFloat_CheckExact(obj)) return Py_NewRef(obj);
        PyObject* copy = PyFloat_FromDouble(v);
        if (copy == nullptr) throw Raised{};
        return copy;
    }
    if (PyUnicode_CheckExact(obj)) {
        utf8_view(obj);  // text the encoder can write
        return Py_NewRef(obj);
    }
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        PyObject* list = PyList_New(n);
        if (list == nullptr) throw Raised{};
        for (Py_ssize_t i = 0; i < n; ++i) {
            try {
                PyList_SET_ITEM(list, i, json_copy(PySequence_Fast_GET_ITEM(obj, i), depth + 1));
            } catch (...) {
                for (Py_ssize_t j = i; j < n; ++j) PyList_SET_ITEM(list, j, Py_NewRef(Py_None));
                Py_DECREF(list);
                throw;
            }
        }
        return list;
    }
    if (PyDict_CheckExact(obj)) {
        PyObject* dict = PyDict_New();
        if (dict == nullptr) throw Raised{};
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            PyObject* item = nullptr;
            try {
                if (!PyUnicode_CheckExact(key)) throw Refused{};
                utf8_view(key);
                item = json_copy(value, depth + 1);
            } catch (...) {
                Py_DECREF(dict);
                throw;
            }
            const int status = PyDict_SetItem(dict, key, item);
            Py_DECREF(item);
            if (status < 0) {
                Py_DECREF(dict);
                throw Raised{};
            }
        }
        return dict;
    }
    if (obj == Py_True || obj == Py_False || obj == Py_None) return Py_NewRef(obj);
    long long value = 0;
    if (!PyLong_CheckExact(obj) || !small_int(obj, value)) throw Refused{};
    return Py_NewRef(obj);
}

// ---- one walk: the log text, the strict JSON bytes and the copy ---------------------------

// Writes repr() of a record and, beside it, its strict JSON bytes and the copy that the JSON
// round trip gives back, so each float is formatted once. The JSON side gives up (and the
// caller takes the standard road) on any value the strict walks above refuse, and on any value
// whose repr runs Python code, which could change the record between the two texts.
class RecordWalk {
public:
    RecordWalk(std::string& text, std::string& json) : text_(text), json_(json) {}

    // A new reference to the copy of obj, or nullptr once the JSON side gave up.
    PyObject* value(PyObject* obj, int depth);
    bool json_ok() const { return json_ok_; }
    bool plain() const { return plain_; }

    // Floats are written after the walk (side by side, without the GIL): their values and the
    // places where their text goes in the log text and in the JSON.
    std::vector<double> floats;
    std::vector<std::size_t> text_at, json_at;

private:
    PyObject* refuse() {
        json_ok_ = false;
        return nullptr;
    }
    PyObject* shared(PyObject* obj) { return json_ok_ ? Py_NewRef(obj) : nullptr; }
    PyObject* number(PyObject* obj);
    PyObject* same_text(PyObject* obj, std::size_t from);
    PyObject* string(PyObject* obj);
    PyObject* sequence(PyObject* obj, int depth, bool tuple);
    PyObject* dict(PyObject* obj, int depth);
    PyObject* other(PyObject* obj);

    std::string& text_;
    std::string& json_;
    bool json_ok_ = true;
    bool plain_ = true;  // every character written here: ASCII, no control characters
};

// The JSON text of obj is what was just written to the log text from `from` on.
PyObject* RecordWalk::same_text(PyObject* obj, std::size_t from) {
    if (json_ok_) json_.append(text_, from, std::string::npos);
    return shared(obj);
}

PyObject* RecordWalk::number(PyObject* obj) {
    const double v = PyFloat_AS_DOUBLE(obj);
    floats.push_back(v);
    text_at.push_back(text_.size());
    if (!std::isfinite(v)) return refuse();
    if (json_ok_) json_at.push_back(json_.size());
    return shared(obj);
}

PyObject* RecordWalk::string(PyObject* obj) {
    if (PyUnicode_IS_ASCII(obj)) {
        text::append_ascii_repr(text_, std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                                        static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))));
    } else {
        repr_fallback(text_, obj);  // the str's own repr runs no Python code
        plain_ = false;
    }
    if (!json_ok_) return nullptr;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: the standard road reports them
        return refuse();
    }
    text::append_json_string(json_, std::string_view(data, static_cast<std::size_t>(size)));
    return Py_NewRef(obj);
}

PyObject* RecordWalk::sequence(PyObject* obj, int depth, bool tuple) {
    const char open = tuple ? '(' : '[', close = tuple ? ')' : ']';
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    nb::object copy;
    if (json_ok_) {
        copy = nb::steal(PyList_New(n));
        if (!copy.is_valid()) throw Raised{};
        json_ += '[';
    }
    if (n == 0) {
        text_ += open;
        text_ += close;
        if (json_ok_) json_ += ']';
        return json_ok_ ? copy.release().ptr() : nullptr;
    }
    ReprGuard guard(obj);
    if (guard.seen()) {
        text_ += open;
        text_ += "...";
        text_ += close;
        return refuse();
    }
    text_ += open;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
        if (i > 0) {
            text_ += ", ";
            if (json_ok_) json_ += ',';
        }
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(obj, i));  // held: a repr may shrink obj
        nb::object item_copy = nb::steal(value(item.ptr(), depth + 1));
        if (json_ok_ && i < n) PyList_SET_ITEM(copy.ptr(), i, item_copy.release().ptr());
    }
    if (tuple && n == 1) text_ += ',';
    text_ += close;
    if (!json_ok_) return nullptr;
    json_ += ']';
    return copy.release().ptr();
}

PyObject* RecordWalk::dict(PyObject* obj, int depth) {
    if (PyDict_GET_SIZE(obj) == 0) {
        text_ += "{}";
        if (json_ok_) json_ += "{}";
        return json_ok_ ? PyDict_New() : nullptr;
    }
    ReprGuard guard(obj);
    if (guard.seen()) {
        text_ += "{...}";
        return refuse();
    }
    nb::object copy;
    if (json_ok_) {
        copy = nb::steal(PyDict_New());
        if (!copy.is_valid()) throw Raised{};
        json_ += '{';
    }
    text_ += '{';
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    bool first = true;
    while (PyDict_Next(obj, &pos, &key, &item)) {
        nb::object k = nb::borrow(key), v = nb::borrow(item);
        if (!first) {
            text_ += ", ";
            if (json_ok_) json_ += ',';
        }
        first = false;
        if (!PyUnicode_CheckExact(key)) refuse();
        nb::object key_copy = nb::steal(value(k.ptr(), depth + 1));
        text_ += ": ";
        if (json_ok_) json_ += ':';
        nb::object item_copy = nb::steal(value(v.ptr(), depth + 1));
        if (json_ok_ && PyDict_SetItem(copy.ptr(), k.ptr(), item_copy.ptr()) < 0) throw Raised{};
    }
    text_ += '}';
    if (!json_ok_) return nullptr;
    json_ += '}';
    return copy.release().ptr();
}

PyObject* RecordWalk::other(PyObject* obj) {
    long long number = 0;
    if (PyLong_CheckExact(obj) && small_int(obj, number)) {
        const std::size_t from = text_.size();
        text::append_int(text_, number);
        return same_text(obj, from);
    }
    repr_fallback(text_, obj);
    plain_ = false;
    return refuse();
}

PyObject* RecordWalk::value(PyObject* obj, int depth) {
    if (depth > kMaxDepth) refuse();
    if (PyFloat_CheckExact(obj)) return number(obj);
    if (PyUnicode_CheckExact(obj)) return string(obj);
    if (PyList_CheckExact(obj)) return sequence(obj, depth, false);
    if (PyDict_CheckExact(obj)) return dict(obj, depth);
    if (PyTuple_CheckExact(obj)) return sequence(obj, depth, true);
    if (obj == Py_True || obj == Py_False || obj == Py_None) {
        text_ += obj == Py_True ? "True" : obj == Py_False ? "False" : "None";
        if (json_ok_) json_ += obj == Py_True ? "true" : obj == Py_False ? "false" : "null";
        return shared(obj);
    }
    return other(obj);
}

nb::object steal_or_raise(PyObject* obj);

// ---- floats written side by side ----------------------------------------------------------

// Buffers above this size are not kept between calls.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 24;

// Below this many floats per thread a file's floats are written on the calling thread.
constexpr std::size_t kFloatsPerThread = 8192;

// Each float's text in a slot of kFloatReprMax characters, kept per thread between calls.
struct FloatTexts {
    std::unique_ptr<char[]> chars;
    std::unique_ptr<unsigned char[]> sizes;
    std::size_t capacity = 0;

    void reserve(std::size_t n) {
        if (n <= capacity && capacity <= kKeptCapacity / text::kFloatReprMax) return;
        chars.reset(new char[n * text::kFloatReprMax]);
        sizes.reset(new unsigned char[n]);
        capacity = n;
    }
};

const FloatTexts& write_floats(const std::vector<double>& values, int threads) {
    thread_local FloatTexts kept;
    FloatTexts& out = kept;  // the helpers write into this thread's buffers
    const std::size_t n = values.size();
    out.reserve(n);
    auto write = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            char* at = out.chars.get() + i * text::kFloatReprMax;
            out.sizes[i] = static_cast<unsigned char>(text::write_float_repr(at, values[i]) - at);
        }
    };
    const std::size_t parts = std::clamp<std::size_t>(n / kFloatsPerThread, 1, static_cast<std::size_t>(std::max(threads, 1)));
    if (parts == 1) {
        write(0, n);
        return out;
    }
    nb::gil_scoped_release released;
    const std::size_t step = (n + parts - 1) / parts;
    parallel_for(parts, [&](std::size_t p) { write(p * step, std::min(n, (p + 1) * step)); }, parts);
    return out;
}

// The text with each float's text put in at its place.
std::size_t stitched_size(const std::string& text, const FloatTexts& floats, std::size_t count) {
    std::size_t size = text.size();
    for (std::size_t i = 0; i < count; ++i) size += floats.sizes[i];
    return size;
}

// Small copies of a fixed size where there is room: a copy of a varying size costs more.
void stitch(char* out, char* end, const std::string& text, const std::vector<std::size_t>& at,
            const FloatTexts& floats) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const std::size_t gap = at[i] - from;
        if (gap <= 8 && at[i] + 8 <= text.size() && out + 8 <= end) {
            std::memcpy(out, text.data() + from, 8);
        } else {
            std::memcpy(out, text.data() + from, gap);
        }
        out += gap;
        from = at[i];
        const char* slot = floats.chars.get() + i * text::kFloatReprMax;
        if (out + text::kFloatReprMax <= end) {
            std::memcpy(out, slot, text::kFloatReprMax);
        } else {
            std::memcpy(out, slot, floats.sizes[i]);
        }
        out += floats.sizes[i];
    }
    std::memcpy(out, text.data() + from, text.size() - from);
}

nb::object stitched_str(const std::string& text, const std::vector<std::size_t>& at, const FloatTexts& floats,
                        bool ascii) {
    const std::size_t size = stitched_size(text, floats, at.size());
    if (ascii) {
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        if (str == nullptr) throw nb::python_error();
        stitch(static_cast<char*>(PyUnicode_DATA(str)), static_cast<char*>(PyUnicode_DATA(str)) + size, text, at, floats);
        return nb::steal(str);
    }
    std::string utf8(size, '\0');
    stitch(utf8.data(), utf8.data() + size, text, at, floats);
    return steal_or_raise(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(size), nullptr));
}

nb::object stitched_bytes(const std::string& json, const std::vector<std::size_t>& at, const FloatTexts& floats) {
    const std::size_t size = stitched_size(json, floats, at.size());
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw nb::python_error();
    stitch(PyBytes_AS_STRING(bytes), PyBytes_AS_STRING(bytes) + size, json, at, floats);
    return nb::steal(bytes);
}

// Sets copy[key] = value on a dict copy and, when key is new, writes the pair into its JSON
// bytes; false when the bytes no longer match (a key that was there keeps its place).
bool set_last(const nb::object& copy, std::string& json, nb::handle key, nb::handle value) {
    if (!PyDict_CheckExact(copy.ptr())) return true;
    if (!PyUnicode_CheckExact(key.ptr()) || !PyUnicode_CheckExact(value.ptr()))
        throw nb::type_error("key and value must be str");
    const int had = PyDict_Contains(copy.ptr(), key.ptr());
    if (had < 0 || PyDict_SetItem(copy.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    if (had) return false;
    json.pop_back();  // the closing brace
    if (PyDict_GET_SIZE(copy.ptr()) > 1) json += ',';
    Py_ssize_t size = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (k == nullptr) throw nb::python_error();
    text::append_json_string(json, std::string_view(k, static_cast<std::size_t>(size)));
    json += ':';
    const char* v = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (v == nullptr) throw nb::python_error();
    text::append_json_string(json, std::string_view(v, static_cast<std::size_t>(size)));
    json += '}';
    return true;
}

// A text buffer kept per thread, so a large record is not written into fresh pages each time;
// a walk entered again from Python code that a repr runs gets a buffer of its own.

class Scratch {
public:
    explicit Scratch(int which) {
        thread_local std::string kept[2];
        thread_local bool busy[2] = {false, false};
        if (!busy[which]) {
            busy_ = &busy[which];
            *busy_ = true;
            buffer_ = &kept[which];
            if (buffer_->capacity() > kKeptCapacity) std::string().swap(*buffer_);
            buffer_->clear();
        }
    }
    ~Scratch() {
        if (busy_ != nullptr) *busy_ = false;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string& get() { return buffer_ != nullptr ? *buffer_ : own_; }

private:
    std::string* buffer_ = nullptr;
    bool* busy_ = nullptr;
    std::string own_;
};

// ---- answers with parts whose bytes are known ----------------------------------------------

// Whether a is b as JSON writes it: the same container types, sizes and key order, and leaves
// of the same type and value (floats bit for bit).
bool same_json(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, b) == 0;
    if (PyLong_CheckExact(a)) return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
    if (PyList_CheckExact(a)) {
        const Py_ssize_t n = PyList_GET_SIZE(a);
        if (n != PyList_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_json(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
        return true;
    }
    if (PyDict_CheckExact(a)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t pa = 0, pb = 0;
        PyObject *ka = nullptr, *va = nullptr, *kb = nullptr, *vb = nullptr;
        while (PyDict_Next(a, &pa, &ka, &va)) {
            if (!PyDict_Next(b, &pb, &kb, &vb)) return false;
            if (!same_json(ka, kb) || !same_json(va, vb)) return false;
        }
        return true;
    }
    return false;
}

// The known bytes of a container, when known maps its id to (the container, its bytes, a
// private copy taken when the bytes were written) and the container still equals that copy.
PyObject* known_bytes(PyObject* known, PyObject* obj) {
    if (known == nullptr || PyDict_GET_SIZE(known) == 0) return nullptr;
    nb::object id = nb::steal(PyLong_FromVoidPtr(obj));
    if (!id.is_valid()) throw Raised{};
    PyObject* part = PyDict_GetItemWithError(known, id.ptr());
    if (part == nullptr) {
        if (PyErr_Occurred()) throw Raised{};
        return nullptr;
    }
    if (!PyTuple_CheckExact(part) || PyTuple_GET_SIZE(part) != 3 || PyTuple_GET_ITEM(part, 0) != obj) return nullptr;
    PyObject* body = PyTuple_GET_ITEM(part, 1);
    if (!PyBytes_CheckExact(body) || !same_json(obj, PyTuple_GET_ITEM(part, 2))) return nullptr;
    return body;
}

nb::object steal_or_raise(PyObject* obj) {
    if (obj == nullptr) throw nb::python_error();
    return nb::steal(obj);
}

}  // namespace

void bind_text(nb::module_& m) {
    nb::module_ sub = m.def_submodule("text", "Text of result records: repr and strict JSON");

    sub.def("repr", [](nb::handle obj) -> nb::object {
        std::string out;
        try {
            repr_into(out, obj.ptr());
        } catch (const Raised&) {
            throw nb::python_error();
        }
        return steal_or_raise(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr));
    }, "obj"_a.none(), "repr(obj), with dicts, lists, tuples, ASCII strings, floats and small ints written here.");

    sub.def("json_bytes", [](nb::handle obj, nb::handle known) -> nb::object {
        if (!known.is_none() && !PyDict_CheckExact(known.ptr())) throw nb::type_error("known must be a dict");
        Scratch scratch(1);
        std::string& out = scratch.get();
        try {
            json_into(out, obj.ptr(), 0, known.is_none() ? nullptr : known.ptr());
        } catch (const Refused&) {
            return nb::none();
        } catch (const Raised&) {
            throw nb::python_error();
        }
        return steal_or_raise(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }, "obj"_a.none(), "known"_a.none() = nb::none(),
       "json.dumps(obj, ensure_ascii=False, allow_nan=False, separators=(',', ':')) as UTF-8 bytes, or "
       "None for a value the standard encoder must handle; known maps id(part) to (part, bytes, copy).");

    sub.def("record_texts", [](nb::handle obj, std::string_view prefix, nb::handle key, nb::handle value,
                               int threads) -> nb::object {
        Scratch text_scratch(0), json_scratch(1);
        std::string& text = text_scratch.get();
        std::string& json = json_scratch.get();
        text.append(prefix);
        RecordWalk walk(text, json);
        nb::object copy;
        try {
            copy = nb::steal(walk.value(obj.ptr(), 0));
        } catch (const Raised&) {
            throw nb::python_error();
        }
        const FloatTexts& floats = write_floats(walk.floats, threads);
        nb::object line = stitched_str(text, walk.text_at, floats, walk.plain());
        if (!walk.json_ok()) return nb::make_tuple(line, walk.plain(), nb::none(), nb::none());
        if (!set_last(copy, json, key, value)) return nb::make_tuple(line, walk.plain(), copy, nb::none());
        return nb::make_tuple(line, walk.plain(), copy, stitched_bytes(json, walk.json_at, floats));
    }, "obj"_a.none(), "prefix"_a, "key"_a, "value"_a, "threads"_a = 1,
       "(prefix + repr(obj), whether that text is plain ASCII without control characters, the strict JSON "
       "round-trip copy with copy[key] = value where it is a dict, the bytes of that copy), the last two None "
       "where the standard road must take them, the bytes None where key was there already; floats are "
       "written on up to `threads` threads.");

    sub.def("json_copy", [](nb::handle obj) -> nb::object {
        try {
            PyObject* copy = json_copy(obj.ptr(), 0);
            return nb::make_tuple(nb::steal(copy));
        } catch (const Refused&) {
            return nb::none();
        } catch (const Raised&) {
            throw nb::python_error();
        }
    }, "obj"_a.none(),
       "(json.loads(json.dumps(obj, allow_nan=False)),) built without the text, or None for a value "
       "the standard encoder must handle.");
}

}  // namespace tessivar::bindings
