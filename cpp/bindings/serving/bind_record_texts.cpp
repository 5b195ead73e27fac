// _core.text.record_texts: a record's log text, its strict JSON bytes and the copy the JSON
// round trip gives back, in one walk of its Python values, each float formatted once.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tessivar/cancel.hpp"
#include "tessivar/json_text.hpp"
#include "text_snapshot.hpp"
#include "text_walks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings::text_walks {

namespace {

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
    // With `yielding`, the walk lets other threads take the GIL every so many values. Meant for
    // a record no other thread can reach; should one change it all the same, the walk reads
    // each list and dict afresh after every hand-over, holds every value it is writing, and
    // gives the JSON side up for a container whose size changed under it. Every so many values
    // it also checks the token of this thread's file, and throws Cancelled once it is set.
    RecordWalk(text::FloatedTexts& out, Snapshot& snapshot, bool yielding = false)
        : out_(out), text_(out.repr), json_(out.json), snapshot_(snapshot), yielding_(yielding) {}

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
    // Counts `n` values walked; every kYieldEvery, checks the file's token and hands the GIL to
    // a thread waiting for it. Whoever calls it reads its containers afresh afterwards: their
    // item arrays may have moved.
    void walked(std::size_t n) {
        if ((walked_ += n) < kYieldEvery) return;
        walked_ = 0;
        cancelled_();
        if (!yielding_) return;
        PyThreadState* state = PyEval_SaveThread();
        PyEval_RestoreThread(state);
        cancelled_();  // the file may have been cancelled while the GIL was away
    }

    text::FloatedTexts& out_;
    std::string& text_;
    std::string& json_;
    Snapshot& snapshot_;  // of the copy, while the JSON side goes on
    bool plain_ = true;   // every character written here: ASCII, no control characters
    bool yielding_ = false;
    CancelPoll cancelled_;  // of the file being packed
    std::size_t walked_ = 0;
    // About a millisecond of walking.
    static constexpr std::size_t kYieldEvery = 1 << 16;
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
// Returns how many it took. `items` is not read after the GIL may have been handed over.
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
    walked(static_cast<std::size_t>(count));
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
    // The copy has room for n items: a list that another thread resized while the GIL was
    // handed over has no JSON copy.
    const auto resized = [&] {
        if (json_ok() && PySequence_Fast_GET_SIZE(obj) != n) refuse();
    };
    resized();  // making the copy may have run a collection, and other threads with it
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj);) {
        // Floats after a float: the run holds them, separators and all (no Python code runs;
        // while the JSON side goes on, obj still holds n items).
        if (in_run) {
            in_run = false;
            const Py_ssize_t taken = more_floats(PySequence_Fast_ITEMS(obj), i, PySequence_Fast_GET_SIZE(obj),
                                                 json_ok() ? copy.ptr() : nullptr);
            resized();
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
        resized();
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
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    if (json_ok()) {
        copy = nb::steal(PyDict_New());
        if (!copy.is_valid()) throw Raised{};
        json_ += '{';
        snapshot_.container(Snapshot::kDict, size);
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
    // A dict changed by another thread while the GIL was handed over may have shown a key
    // twice, or other pairs than it holds now.
    if (json_ok() && (PyDict_GET_SIZE(obj) != size || PyDict_GET_SIZE(copy.ptr()) != size)) refuse();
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
    walked(1);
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

// The log line and the JSON bytes (None where not asked for) of walked texts, their floats
// written side by side without the GIL.
std::pair<nb::object, nb::object> finished(const text::FloatedTexts& texts, bool plain, bool with_bytes,
                                           std::size_t threads) {
    Kept<text::FloatFill> kept;
    text::FloatFill& fill = kept.get();
    const bool large = texts.floats.size() * text::kFloatReprMax > kKeptCapacity;
    const ReleasedIf released_fill(fill, [large](const text::FloatFill&) { return large; });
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

}  // namespace

void bind_record_texts(nb::module_& sub) {
    sub.def("record_texts", [](nb::handle obj, std::string_view prefix, nb::handle key, nb::handle value,
                               int threads, bool yielding) -> nb::object {
        if (threads < 1) throw nb::value_error("threads must be at least 1");
        Kept<text::FloatedTexts> kept;
        text::FloatedTexts& texts = kept.get();
        // What a walk left, finished or cancelled, is written afresh by the next one.
        const ReleasedIf released_texts(texts, [](const text::FloatedTexts& t) {
            return t.repr.capacity() > kKeptCapacity || t.floats.capacity() > kKeptCapacity / sizeof(double);
        });
        texts.clear();
        texts.repr.append(prefix);
        auto written = std::make_unique<WrittenJson>();
        // Records of one kind follow each other: room for as many floats as the last one held.
        thread_local std::size_t last_floats = 0;
        written->snapshot.reserve_floats(std::min<std::size_t>(last_floats, kKeptCapacity / sizeof(PyObject*)));
        RecordWalk walk(texts, written->snapshot, yielding);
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
    }, "obj"_a.none(), "prefix"_a, "key"_a, "value"_a, "threads"_a = 1, "yielding"_a = false,
       "(prefix + repr(obj), whether that text is plain ASCII without control characters, the strict JSON "
       "round-trip copy with copy[key] = value where it is a dict, a WrittenJson of that copy: its bytes and "
       "what it held), the last two None where the standard road must take them, the WrittenJson None where "
       "key was there already; floats are written on up to `threads` threads. With `yielding`, other "
       "threads may take the GIL during the walk: meant for a record no other thread can reach. A record "
       "that another thread changes meanwhile is still read safely, each value as the walk reaches it: the "
       "texts need not show the record as it stood at any one moment, and where a list or dict in it "
       "changed size during the walk, the copy and the WrittenJson are None (the standard road's).");
}

}  // namespace tessivar::bindings::text_walks
