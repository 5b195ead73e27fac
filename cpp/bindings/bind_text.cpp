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
#include <cstdint>
#include <cstring>
#include <utility>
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

// Parts of an answer whose bytes are known (a dict mapping id(part) to (part, WrittenJson)), and
// where the walk met them: their bytes go into the answer at those places of the written text.
struct KnownParts {
    PyObject* parts = nullptr;
    std::vector<std::pair<std::size_t, PyObject*>> met;  // (place, bytes held by parts)
};

void json_into(std::string& out, PyObject* obj, int depth, KnownParts* known = nullptr);

void json_items(std::string& out, PyObject* obj, int depth, KnownParts* known) {
    out += '[';
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        json_into(out, PySequence_Fast_GET_ITEM(obj, i), depth + 1, known);
    }
    out += ']';
}

void json_into(std::string& out, PyObject* obj, int depth, KnownParts* known) {
    if (depth > kMaxDepth) throw Refused{};
    if (known != nullptr && (PyList_CheckExact(obj) || PyDict_CheckExact(obj))) {
        if (PyObject* body = known_bytes(known->parts, obj)) {
            known->met.emplace_back(out.size(), body);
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

// ---- what a JSON copy held when its bytes were written ------------------------------------

// A copy's values in the order a walk meets them: containers with their size, stretches of
// floats, every other leaf (str, int, bool, None); the leaves as the objects themselves, held,
// so that none can be freed and its address reused. Checked against the copy before its bytes
// stand in for it: the same containers holding the very same immutable leaves write the same
// JSON. Comparing leaves by identity reads only the lists' item arrays, not each float.
class Snapshot {
public:
    enum Kind : unsigned char { kList, kDict, kFloats, kObject };

    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() { release(); }

    void container(Kind kind, Py_ssize_t size) { push(kind, static_cast<std::uint64_t>(size)); }
    // A float, starting a stretch; more() adds one to the stretch just started.
    void number(PyObject* obj) {
        push(kFloats, 1);
        floats_.push_back(Py_NewRef(obj));
    }
    void more(PyObject* const* items, std::size_t n) {
        values_.back() += n;
        for (std::size_t i = 0; i < n; ++i) floats_.push_back(Py_NewRef(items[i]));
    }
    void reserve_floats(std::size_t n) { floats_.reserve(n); }
    std::size_t float_count() const { return floats_.size(); }
    void object(PyObject* obj) { push(kObject, reinterpret_cast<std::uintptr_t>(Py_NewRef(obj))); }
    // One more item in the container the snapshot starts with.
    void grow_first() { ++values_.front(); }
    void release();

    // Whether obj is what the snapshot holds.
    bool matches(PyObject* obj) const {
        Cursor at;
        return matches(obj, at) && at.token == kinds_.size() && at.number == floats_.size();
    }

private:
    struct Cursor {
        std::size_t token = 0, number = 0;
    };
    void push(Kind kind, std::uint64_t value) {
        kinds_.push_back(kind);
        values_.push_back(value);
    }
    bool matches(PyObject* obj, Cursor& at) const;
    bool matches_items(PyObject* const* items, std::size_t n, Cursor& at) const;
    bool same_floats(PyObject* const* items, std::size_t n, std::size_t from) const;

    std::vector<unsigned char> kinds_;
    std::vector<std::uint64_t> values_;
    std::vector<PyObject*> floats_;  // the floats of all stretches, one after another
};

void Snapshot::release() {
    for (std::size_t i = 0; i < kinds_.size(); ++i)
        if (kinds_[i] == kObject) Py_DECREF(reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(values_[i])));
    for (PyObject* obj : floats_) Py_DECREF(obj);
    kinds_.clear();
    values_.clear();
    floats_.clear();
}

bool Snapshot::same_floats(PyObject* const* items, std::size_t n, std::size_t from) const {
    return std::memcmp(items, floats_.data() + from, n * sizeof(PyObject*)) == 0;
}

// The items of a list against the tokens from `at` on: a stretch of floats covers as many
// items as it holds.
bool Snapshot::matches_items(PyObject* const* items, std::size_t n, Cursor& at) const {
    for (std::size_t i = 0; i < n;) {
        if (at.token < kinds_.size() && kinds_[at.token] == kFloats) {
            const std::uint64_t count = values_[at.token];
            if (count > n - i || count > floats_.size() - at.number || !same_floats(items + i, count, at.number))
                return false;
            ++at.token;
            at.number += count;
            i += count;
        } else {
            if (!matches(items[i], at)) return false;
            ++i;
        }
    }
    return true;
}

// Walks obj against the tokens from `at` on; a token is read at most once, so a copy changed to
// hold itself is still compared in a bounded walk.
bool Snapshot::matches(PyObject* obj, Cursor& at) const {
    if (at.token >= kinds_.size()) return false;
    const unsigned char kind = kinds_[at.token];
    const std::uint64_t value = values_[at.token++];
    switch (kind) {
        case kFloats:
            if (value != 1 || at.number >= floats_.size() || !same_floats(&obj, 1, at.number)) return false;
            ++at.number;
            return true;
        case kObject:
            return obj == reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(value));
        case kList:
            return PyList_CheckExact(obj) && static_cast<std::uint64_t>(PyList_GET_SIZE(obj)) == value &&
                   matches_items(PySequence_Fast_ITEMS(obj), static_cast<std::size_t>(value), at);
        case kDict: {
            if (!PyDict_CheckExact(obj) || static_cast<std::uint64_t>(PyDict_GET_SIZE(obj)) != value) return false;
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *item = nullptr;
            while (PyDict_Next(obj, &pos, &key, &item))
                if (!matches(key, at) || !matches(item, at)) return false;
            return true;
        }
        default:
            return false;
    }
}

// The JSON bytes of a copy and the snapshot of the copy they were written from; also the value
// the copy was made of, held so that freeing it waits as long as the bytes are kept (a server
// keeps them until its answer is sent).
struct WrittenJson {
    nb::object body;
    Snapshot snapshot;
    nb::object source;
};

// ---- one walk: the log text, the strict JSON bytes and the copy ---------------------------

// Longest stretch of floats noted as one run: shorter runs let long lists be written side by
// side.
constexpr std::uint32_t kMaxRun = 1024;

// Writes repr() of a record and, beside it, its strict JSON bytes and the copy that the JSON
// round trip gives back; floats are noted, to be formatted once for both texts. The JSON side
// gives up (and the caller takes the standard road) on any value the strict walks above refuse,
// and on any value whose repr runs Python code, which could change the record between the two
// texts.
class RecordWalk {
public:
    RecordWalk(text::FloatedTexts& out, Snapshot& snapshot)
        : out_(out), text_(out.repr), json_(out.json), snapshot_(snapshot) {}

    // A new reference to the copy of obj, or nullptr once the JSON side gave up.
    PyObject* value(PyObject* obj, int depth);
    bool json_ok() const { return out_.with_json; }
    bool plain() const { return plain_; }

private:
    PyObject* refuse() {
        out_.with_json = false;
        return nullptr;
    }
    PyObject* shared(PyObject* obj) { return json_ok() ? Py_NewRef(obj) : nullptr; }
    PyObject* number(PyObject* obj);
    Py_ssize_t more_floats(PyObject* const* items, Py_ssize_t from, Py_ssize_t end, PyObject* copy);
    PyObject* same_text(PyObject* obj, std::size_t from);
    PyObject* string(PyObject* obj);
    PyObject* sequence(PyObject* obj, int depth, bool tuple);
    PyObject* dict(PyObject* obj, int depth);
    PyObject* other(PyObject* obj);

    text::FloatedTexts& out_;
    std::string& text_;
    std::string& json_;
    Snapshot& snapshot_;  // of the copy, while the JSON side goes on
    bool plain_ = true;   // every character written here: ASCII, no control characters
};

// The JSON text of obj is what was just written to the log text from `from` on.
PyObject* RecordWalk::same_text(PyObject* obj, std::size_t from) {
    if (!json_ok()) return nullptr;
    json_.append(text_, from, std::string::npos);
    snapshot_.object(obj);
    return shared(obj);
}

// A float on its own starts a run.
PyObject* RecordWalk::number(PyObject* obj) {
    const double v = PyFloat_AS_DOUBLE(obj);
    out_.runs.push_back({text_.size(), json_.size(), out_.floats.size(), 1});
    out_.floats.push_back(v);
    if (!std::isfinite(v)) return refuse();
    if (json_ok()) snapshot_.number(obj);
    return shared(obj);
}

// Notes the floats from items[from] on as more of the run just noted, up to the first item
// that is not a float, `end` or the run's room; the copy (when there is one) shares them.
// Returns how many it took.
Py_ssize_t RecordWalk::more_floats(PyObject* const* items, Py_ssize_t from, Py_ssize_t end, PyObject* copy) {
    text::FloatRun& run = out_.runs.back();
    const Py_ssize_t limit = std::min<Py_ssize_t>(end, from + static_cast<Py_ssize_t>(kMaxRun - run.count));
    Py_ssize_t stop = from;
    while (stop < limit && PyFloat_CheckExact(items[stop])) ++stop;
    const Py_ssize_t count = stop - from;
    if (count == 0) return 0;
    const std::size_t base = out_.floats.size();
    out_.floats.resize(base + static_cast<std::size_t>(count));
    double* values = out_.floats.data() + base;
    bool finite = true;
    for (Py_ssize_t k = 0; k < count; ++k) {
        values[k] = PyFloat_AS_DOUBLE(items[from + k]);
        finite = finite && std::isfinite(values[k]);
    }
    run.count += static_cast<std::uint32_t>(count);
    if (!finite) refuse();
    if (json_ok() && copy != nullptr) {
        snapshot_.more(items + from, static_cast<std::size_t>(count));
        for (Py_ssize_t k = from; k < stop; ++k) PyList_SET_ITEM(copy, k, Py_NewRef(items[k]));
    }
    return count;
}

PyObject* RecordWalk::string(PyObject* obj) {
    if (PyUnicode_IS_ASCII(obj)) {
        text::append_ascii_repr(text_, std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                                        static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))));
    } else {
        repr_fallback(text_, obj);  // the str's own repr runs no Python code
        plain_ = false;
    }
    if (!json_ok()) return nullptr;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: the standard road reports them
        return refuse();
    }
    text::append_json_string(json_, std::string_view(data, static_cast<std::size_t>(size)));
    snapshot_.object(obj);
    return Py_NewRef(obj);
}

PyObject* RecordWalk::sequence(PyObject* obj, int depth, bool tuple) {
    const char open = tuple ? '(' : '[', close = tuple ? ')' : ']';
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    nb::object copy;
    if (json_ok()) {
        copy = nb::steal(PyList_New(n));
        if (!copy.is_valid()) throw Raised{};
        json_ += '[';
        snapshot_.container(Snapshot::kList, n);
    }
    if (n == 0) {
        text_ += open;
        text_ += close;
        if (json_ok()) json_ += ']';
        return json_ok() ? copy.release().ptr() : nullptr;
    }
    ReprGuard guard(obj);
    if (guard.seen()) {
        text_ += open;
        text_ += "...";
        text_ += close;
        return refuse();
    }
    text_ += open;
    bool in_run = false;  // the item before was a float, noted in the last run
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj);) {
        // Floats after a float: the run holds them, separators and all (no Python code runs;
        // while the JSON side goes on, none has run in this walk and obj still holds n items).
        if (in_run) {
            in_run = false;
            const Py_ssize_t taken = more_floats(PySequence_Fast_ITEMS(obj), i, PySequence_Fast_GET_SIZE(obj),
                                                 json_ok() ? copy.ptr() : nullptr);
            if (taken > 0) {
                i += taken;
                continue;
            }
        }
        if (i > 0) {
            text_ += ", ";
            if (json_ok()) json_ += ',';
        }
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(obj, i));  // held: a repr may shrink obj
        nb::object item_copy = nb::steal(value(item.ptr(), depth + 1));
        in_run = PyFloat_CheckExact(item.ptr());
        if (json_ok() && i < n) PyList_SET_ITEM(copy.ptr(), i, item_copy.release().ptr());
        ++i;
    }
    if (tuple && n == 1) text_ += ',';
    text_ += close;
    if (!json_ok()) return nullptr;
    json_ += ']';
    return copy.release().ptr();
}

PyObject* RecordWalk::dict(PyObject* obj, int depth) {
    if (PyDict_GET_SIZE(obj) == 0) {
        text_ += "{}";
        if (!json_ok()) return nullptr;
        json_ += "{}";
        snapshot_.container(Snapshot::kDict, 0);
        return PyDict_New();
    }
    ReprGuard guard(obj);
    if (guard.seen()) {
        text_ += "{...}";
        return refuse();
    }
    nb::object copy;
    if (json_ok()) {
        copy = nb::steal(PyDict_New());
        if (!copy.is_valid()) throw Raised{};
        json_ += '{';
        snapshot_.container(Snapshot::kDict, PyDict_GET_SIZE(obj));
    }
    text_ += '{';
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    bool first = true;
    while (PyDict_Next(obj, &pos, &key, &item)) {
        nb::object k = nb::borrow(key), v = nb::borrow(item);
        if (!first) {
            text_ += ", ";
            if (json_ok()) json_ += ',';
        }
        first = false;
        if (!PyUnicode_CheckExact(key)) refuse();
        nb::object key_copy = nb::steal(value(k.ptr(), depth + 1));
        text_ += ": ";
        if (json_ok()) json_ += ':';
        nb::object item_copy = nb::steal(value(v.ptr(), depth + 1));
        if (json_ok() && PyDict_SetItem(copy.ptr(), k.ptr(), item_copy.ptr()) < 0) throw Raised{};
    }
    text_ += '}';
    if (!json_ok()) return nullptr;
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
        if (!json_ok()) return nullptr;
        json_ += obj == Py_True ? "true" : obj == Py_False ? "false" : "null";
        snapshot_.object(obj);
        return shared(obj);
    }
    return other(obj);
}

nb::object steal_or_raise(PyObject* obj);

// ---- the finished texts -------------------------------------------------------------------

// Buffers above this size are not kept between calls.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 24;

// A value kept per thread between calls, so a large record is not written into fresh pages
// each time; a walk entered again from Python code that a repr runs gets a value of its own.
template <class T>
class Kept {
public:
    Kept() {
        thread_local T kept;
        thread_local bool busy = false;
        if (!busy) {
            busy = true;
            busy_ = &busy;
            value_ = &kept;
        }
    }
    ~Kept() {
        if (busy_ != nullptr) *busy_ = false;
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    T& get() { return value_ != nullptr ? *value_ : own_; }

private:
    T* value_ = nullptr;
    bool* busy_ = nullptr;
    T own_;
};

// The log line and the JSON bytes (None where not asked for) of walked texts, their floats
// written side by side without the GIL.
std::pair<nb::object, nb::object> finished(const text::FloatedTexts& texts, bool plain, bool with_bytes,
                                           std::size_t threads) {
    Kept<text::FloatFill> kept;
    text::FloatFill& fill = kept.get();
    {
        nb::gil_scoped_release released;
        fill.prepare(texts, threads);
    }
    const auto repr_size = static_cast<Py_ssize_t>(fill.repr_size());
    // The line is written straight into a str where it is plain ASCII, else decoded from UTF-8.
    nb::object line = plain ? steal_or_raise(PyUnicode_New(repr_size, 127)) : nb::object();
    std::string utf8;
    if (!plain) utf8.resize(fill.repr_size());
    nb::object bytes = with_bytes ? steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(fill.json_size())))
                                  : nb::none();
    {
        nb::gil_scoped_release released;  // the new objects are seen by nobody else yet
        fill.write(plain ? static_cast<char*>(PyUnicode_DATA(line.ptr())) : utf8.data(),
                   with_bytes ? PyBytes_AS_STRING(bytes.ptr()) : nullptr);
    }
    if (!plain) line = steal_or_raise(PyUnicode_DecodeUTF8(utf8.data(), repr_size, nullptr));
    if (texts.floats.size() * text::kFloatReprMax > kKeptCapacity) fill = text::FloatFill{};
    return {line, bytes};
}

// Sets copy[key] = value on a dict copy and, when key is new, writes the pair into its JSON
// bytes and its snapshot; false when the bytes no longer match (a key that was there keeps its
// place).
bool set_last(const nb::object& copy, std::string& json, Snapshot& snapshot, nb::handle key, nb::handle value) {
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
    snapshot.grow_first();
    snapshot.object(key.ptr());
    snapshot.object(value.ptr());
    return true;
}

// ---- answers with parts whose bytes are known ----------------------------------------------

// The snapshot of a value made only of dicts with str keys, lists, finite floats, str, machine
// integers, booleans and None; false for anything else.
bool snapshot_of(PyObject* obj, Snapshot& snapshot, int depth) {
    if (depth > kMaxDepth) return false;
    if (PyFloat_CheckExact(obj)) {
        const double v = PyFloat_AS_DOUBLE(obj);
        if (!std::isfinite(v)) return false;
        snapshot.number(obj);
        return true;
    }
    if (PyList_CheckExact(obj)) {
        snapshot.container(Snapshot::kList, PyList_GET_SIZE(obj));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
            if (!snapshot_of(PyList_GET_ITEM(obj, i), snapshot, depth + 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(obj)) {
        snapshot.container(Snapshot::kDict, PyDict_GET_SIZE(obj));
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(obj, &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key) || !snapshot_of(key, snapshot, depth + 1)) return false;
            if (!snapshot_of(item, snapshot, depth + 1)) return false;
        }
        return true;
    }
    long long value = 0;
    if (PyUnicode_CheckExact(obj)) {
        if (PyUnicode_AsUTF8AndSize(obj, nullptr) == nullptr) {
            PyErr_Clear();
            return false;
        }
    } else if (PyLong_CheckExact(obj)) {
        if (!small_int(obj, value)) return false;
    } else if (obj != Py_True && obj != Py_False && obj != Py_None) {
        return false;
    }
    snapshot.object(obj);
    return true;
}

// The known bytes of a container, when known maps its id to (the container, what was written
// of it) and the container still holds what it held then.
PyObject* known_bytes(PyObject* known, PyObject* obj) {
    if (known == nullptr || PyDict_GET_SIZE(known) == 0) return nullptr;
    nb::object id = nb::steal(PyLong_FromVoidPtr(obj));
    if (!id.is_valid()) throw Raised{};
    PyObject* part = PyDict_GetItemWithError(known, id.ptr());
    if (part == nullptr) {
        if (PyErr_Occurred()) throw Raised{};
        return nullptr;
    }
    if (!PyTuple_CheckExact(part) || PyTuple_GET_SIZE(part) != 2 || PyTuple_GET_ITEM(part, 0) != obj) return nullptr;
    nb::handle written = PyTuple_GET_ITEM(part, 1);
    if (!nb::isinstance<WrittenJson>(written)) return nullptr;
    const WrittenJson& w = nb::cast<const WrittenJson&>(written);
    if (!PyBytes_CheckExact(w.body.ptr()) || !w.snapshot.matches(obj)) return nullptr;
    return w.body.ptr();
}

nb::object steal_or_raise(PyObject* obj) {
    if (obj == nullptr) throw nb::python_error();
    return nb::steal(obj);
}

// The bytes of a text with known parts put in at their places, copied once.
nb::object spliced(const std::string& text, const std::vector<std::pair<std::size_t, PyObject*>>& met) {
    std::size_t size = text.size();
    for (const auto& [at, body] : met) size += static_cast<std::size_t>(PyBytes_GET_SIZE(body));
    nb::object bytes = steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char* out = PyBytes_AS_STRING(bytes.ptr());
    std::size_t from = 0;
    for (const auto& [at, body] : met) {
        std::memcpy(out, text.data() + from, at - from);
        out += at - from;
        from = at;
        const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(body));
        std::memcpy(out, PyBytes_AS_STRING(body), n);
        out += n;
    }
    std::memcpy(out, text.data() + from, text.size() - from);
    return bytes;
}

}  // namespace

void bind_text(nb::module_& m) {
    nb::module_ sub = m.def_submodule("text", "Text of result records: repr and strict JSON");

    nb::class_<WrittenJson>(sub, "WrittenJson",
                            "The JSON bytes of a value and what the value held when they were written: "
                            "json_bytes uses them for that value while it holds the same.")
        .def_prop_ro("body", [](const WrittenJson& w) { return w.body; }, "The JSON bytes.");

    sub.def("written", [](nb::handle part, nb::bytes body) -> nb::object {
        auto written = std::make_unique<WrittenJson>();
        if (!snapshot_of(part.ptr(), written->snapshot, 0)) return nb::none();
        written->body = body;
        return nb::cast(written.release(), nb::rv_policy::take_ownership);
    }, "part"_a.none(), "body"_a,
       "A WrittenJson of `part` written as `body`, or None where part holds a value other than dicts with str "
       "keys, lists, finite floats, str, machine integers, booleans and None.");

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
        Kept<std::string> kept;
        std::string& out = kept.get();
        if (out.capacity() > kKeptCapacity) std::string().swap(out);
        out.clear();
        KnownParts parts{known.is_none() ? nullptr : known.ptr(), {}};
        try {
            json_into(out, obj.ptr(), 0, &parts);
        } catch (const Refused&) {
            return nb::none();
        } catch (const Raised&) {
            throw nb::python_error();
        }
        return spliced(out, parts.met);
    }, "obj"_a.none(), "known"_a.none() = nb::none(),
       "json.dumps(obj, ensure_ascii=False, allow_nan=False, separators=(',', ':')) as UTF-8 bytes, or "
       "None for a value the standard encoder must handle; known maps id(part) to (part, WrittenJson).");

    sub.def("record_texts", [](nb::handle obj, std::string_view prefix, nb::handle key, nb::handle value,
                               int threads) -> nb::object {
        if (threads < 1) throw nb::value_error("threads must be at least 1");
        Kept<text::FloatedTexts> kept;
        text::FloatedTexts& texts = kept.get();
        if (texts.repr.capacity() > kKeptCapacity || texts.floats.capacity() > kKeptCapacity / sizeof(double))
            texts = text::FloatedTexts{};
        texts.clear();
        texts.repr.append(prefix);
        auto written = std::make_unique<WrittenJson>();
        // Records of one kind follow each other: room for as many floats as the last one held.
        thread_local std::size_t last_floats = 0;
        written->snapshot.reserve_floats(std::min<std::size_t>(last_floats, kKeptCapacity / sizeof(PyObject*)));
        RecordWalk walk(texts, written->snapshot);
        nb::object copy;
        try {
            copy = nb::steal(walk.value(obj.ptr(), 0));
        } catch (const Raised&) {
            throw nb::python_error();
        }
        last_floats = texts.floats.size();
        // The pair goes into the JSON only where the copy is a dict that did not hold the key.
        const bool with_bytes = walk.json_ok() && set_last(copy, texts.json, written->snapshot, key, value);
        auto [line, bytes] = finished(texts, walk.plain(), with_bytes, static_cast<std::size_t>(threads));
        if (!with_bytes) return nb::make_tuple(line, walk.plain(), walk.json_ok() ? copy : nb::none(), nb::none());
        written->body = bytes;
        written->source = nb::borrow(obj);
        return nb::make_tuple(line, walk.plain(), copy, nb::cast(written.release(), nb::rv_policy::take_ownership));
    }, "obj"_a.none(), "prefix"_a, "key"_a, "value"_a, "threads"_a = 1,
       "(prefix + repr(obj), whether that text is plain ASCII without control characters, the strict JSON "
       "round-trip copy with copy[key] = value where it is a dict, a WrittenJson of that copy: its bytes and "
       "what it held), the last two None where the standard road must take them, the WrittenJson None where "
       "key was there already; floats are written on up to `threads` threads.");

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
