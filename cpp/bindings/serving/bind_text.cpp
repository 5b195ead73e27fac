// _core.text: the text of a result record, written by walking its Python values once.
//
// Walks of plain Python values (dict, list, tuple, str, int, float, bool, None): repr() of a
// record, the copy that json.loads(json.dumps(record)) gives back under the strict rules, and
// the bytes of json.dumps(record, ensure_ascii=False, allow_nan=False, separators=(",", ":")),
// with parts whose bytes are known put in as they are; all three at once for a record in
// bind_record_texts.cpp. The JSON walks answer None where a value needs the standard library's
// own handling (another type, a NaN or infinity, a key other than a string, a huge integer, a
// self-containing value): the caller then takes the standard path, which also gives the
// standard error.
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
#include "text_snapshot.hpp"
#include "text_walks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

using namespace text_walks;

namespace {

// ---- repr ---------------------------------------------------------------------------------

void repr_into(std::string& out, PyObject* obj);

// The PySequence_Fast macros read the object without a check, so obj must be a list or a tuple;
// repr_into sees to that. An empty container returns before the guard, as it cannot hold itself.
void repr_sequence(std::string& out, PyObject* obj, char open, char close, bool tuple) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    if (n == 0) {
        out += open;
        out += close;
        return;
    }
    // The guard stays in force for the whole loop, and its destructor leaves the container on an
    // exception too. For a list a whose one item is a itself, the inner visit finds it seen and
    // writes [...], so the whole text is [[...]].
    ReprGuard guard(obj);
    if (guard.seen()) {
        out += open;
        out += "...";
        out += close;
        return;
    }
    out += open;
    // The size is read again at each step because a repr run for one item can change the list; a
    // count taken before the loop could lead past its end.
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
    // A tuple of one item needs the trailing comma, as in (5,), to differ from a value in
    // parentheses.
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
        // PyDict_Next lends its references. Both are held until the pair is written, since the
        // repr of the key could drop the entry and with it the value still to be written.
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
    // The type tests are exact, so an instance of a subclass falls through to repr_fallback and
    // its own __repr__ runs.
    if (PyFloat_CheckExact(obj)) {
        text::append_float_repr(out, PyFloat_AS_DOUBLE(obj));
    } else if (PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj)) {
        // An ASCII string stores one byte per character, so its length is also its size in bytes.
        // Strings with other characters go to repr_fallback, where Python decides which of them to
        // escape.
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
        // The type of True and False is not exactly int, so they are matched by identity above and
        // never reach this test. An int outside the range of long long, such as 2**63, makes
        // small_int return false and is written by Python.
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

// The view points into the UTF-8 form that Python keeps with the str, so nothing is copied and the
// view holds only while the str lives. json_copy calls this just for the refusal it throws.
std::string_view utf8_view(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: the standard path reports them
        throw Refused{};
    }
    return {data, static_cast<std::size_t>(size)};
}

// Parts of an answer whose bytes are known (a dict mapping id(part) to (part, WrittenJson)), and
// where the walk met them: their bytes go into the answer at those places of the written text.
struct KnownParts {
    // Borrowed from the caller, and null when no known parts were given; known_bytes then finds
    // nothing.
    PyObject* parts = nullptr;
    // Places are offsets into the written text, which lacks the known bytes, and they ascend
    // because the walk only appends. For [A, B] with both parts known, the text is "[,]" and the
    // places are 1 for A and 2 for B.
    std::vector<std::pair<std::size_t, PyObject*>> met;  // (place, bytes held by parts)
};

void json_into(std::string& out, PyObject* obj, int depth, KnownParts* known = nullptr);

void json_items(std::string& out, PyObject* obj, int depth, KnownParts* known) {
    out += '[';
    // This walk calls no method of the values it writes, so one reading of the length is enough,
    // unlike in repr_sequence.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        json_into(out, PySequence_Fast_GET_ITEM(obj, i), depth + 1, known);
    }
    out += ']';
}

// A refusal can come at any point and leaves half a value in out, so a caller that catches it must
// discard the text.
void json_into(std::string& out, PyObject* obj, int depth, KnownParts* known) {
    // The outermost value has depth 0, so values at depth 256 are still written and those at 257
    // are refused. This is also what ends the walk of a container that holds itself.
    if (depth > kMaxDepth) throw Refused{};
    // The lookup comes before any byte is written, because a hit replaces the whole container,
    // brackets included. Tuples are not looked up. A part that no longer matches its snapshot
    // yields null and is walked like any other value.
    if (known != nullptr && (PyList_CheckExact(obj) || PyDict_CheckExact(obj))) {
        if (PyObject* body = known_bytes(known->parts, obj)) {
            known->met.emplace_back(out.size(), body);
            return;
        }
    }
    // Float subclasses are accepted here and written by their numeric value, while strings,
    // containers and integers must be of the exact type.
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
            // json.dumps would turn a key such as 1 into "1"; that conversion is left to the
            // standard encoder.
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
        // The largest integer written here is 9223372036854775807; one more overflows long long
        // and is refused.
        if (!PyLong_CheckExact(obj) || !small_int(obj, value)) throw Refused{};
        text::append_int(out, value);
    }
}

// The value json.loads(json.dumps(obj)) gives: new containers (tuples become lists), float
// subclasses as plain floats, the immutable leaves shared. A new reference.
PyObject* json_copy(PyObject* obj, int depth) {
    // The limits and refusals are those of json_into, so without known parts both walks give up on
    // the same values.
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
                // PyList_SET_ITEM takes over the new reference, so there is nothing to release
                // after a successful step.
                PyList_SET_ITEM(list, i, json_copy(PySequence_Fast_GET_ITEM(obj, i), depth + 1));
            } catch (...) {
                // The slots from i on are still null when an item fails. With n = 5 and a failure
                // at i = 2, slots 2, 3 and 4 get None before the list and the copies in slots 0
                // and 1 are released.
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
                // Thrown inside the try so that the refusal also releases the half-built dict.
                if (!PyUnicode_CheckExact(key)) throw Refused{};
                utf8_view(key);
                item = json_copy(value, depth + 1);
            } catch (...) {
                Py_DECREF(dict);
                throw;
            }
            const int status = PyDict_SetItem(dict, key, item);
            // PyDict_SetItem takes references of its own, unlike PyList_SET_ITEM, so this one is
            // dropped whether or not the insertion worked.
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

// The bytes of a text with known parts put in at their places, copied once.
nb::object spliced(const std::string& text, const std::vector<std::pair<std::size_t, PyObject*>>& met) {
    // The exact size is summed first so the bytes object is allocated once and filled in place.
    // Text "[,]" with parts of 10 and 20 bytes gives 3 + 10 + 20 = 33.
    std::size_t size = text.size();
    for (const auto& [at, body] : met) size += static_cast<std::size_t>(PyBytes_GET_SIZE(body));
    nb::object bytes = steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char* out = PyBytes_AS_STRING(bytes.ptr());
    std::size_t from = 0;
    for (const auto& [at, body] : met) {
        // The subtraction relies on ascending places; a smaller place after a larger one would
        // wrap around to a huge length.
        std::memcpy(out, text.data() + from, at - from);
        out += at - from;
        from = at;
        const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(body));
        std::memcpy(out, PyBytes_AS_STRING(body), n);
        out += n;
    }
    // Copies what follows the last part, or the whole text when no part was met.
    std::memcpy(out, text.data() + from, text.size() - from);
    return bytes;
}

// The same text as a list of pieces to be sent one after another: the written text between the
// known parts, and each known part's own bytes object, not copied.
nb::object pieces(const std::string& text, const std::vector<std::pair<std::size_t, PyObject*>>& met) {
    nb::list out;
    std::size_t from = 0;
    // Empty stretches are skipped: when the outermost value is itself a known part, the text is
    // empty and the list holds just that part's bytes. For "[,]" with parts at 1 and 2 the list is
    // "[", A, ",", B, "]".
    const auto append_text = [&](std::size_t to) {
        if (to > from)
            out.append(steal_or_raise(
                PyBytes_FromStringAndSize(text.data() + from, static_cast<Py_ssize_t>(to - from))));
        from = to;
    };
    for (const auto& [at, body] : met) {
        append_text(at);
        // The list takes its own reference, so the bytes outlive the known dict if the caller
        // drops it first.
        out.append(nb::borrow(body));
    }
    append_text(text.size());
    return out;
}

}  // namespace

// The walks signal with C++ exceptions, which the functions here translate: Refused becomes None,
// and Raised becomes nb::python_error, which carries the Python error already set. The repr walk
// throws no Refused, so repr catches Raised alone.
void bind_text(nb::module_& m) {
    nb::module_ sub = m.def_submodule("text", "Text of result records: repr and strict JSON");

    nb::class_<WrittenJson>(sub, "WrittenJson",
                            "The JSON bytes of a value and what the value held when they were written: "
                            "json_bytes uses them for that value while it holds the same.")
        .def_prop_ro("body", [](const WrittenJson& w) { return nb::typed<nb::object, nb::bytes>(w.body); },
                     "The JSON bytes.")
        .def_prop_ro("source", [](const WrittenJson& w) { return w.source.is_valid() ? w.source : nb::none(); },
                     "The value the JSON copy was made of, held with the bytes (None if none was given).");

    // The body is not compared with part, so the caller must pass the JSON bytes of exactly that
    // value; json_bytes later inserts them unread. No source is set, so that property gives None.
    sub.def("written", [](nb::handle part, nb::bytes body) -> Optional<WrittenJson> {
        auto written = std::make_unique<WrittenJson>();
        if (!snapshot_of(part.ptr(), written->snapshot, 0)) return nb::none();
        written->body = body;
        // Python takes over the object and deletes it later. On the early return above, the
        // unique_ptr frees it instead, and the snapshot's destructor drops the references gathered
        // so far.
        return nb::cast(written.release(), nb::rv_policy::take_ownership);
    }, "part"_a.none(), "body"_a,
       "A WrittenJson of `part` written as `body`, or None where part holds a value other than dicts with str "
       "keys, lists, finite floats, str, machine integers, booleans and None.");

    sub.def("repr", [](nb::handle obj) -> nb::typed<nb::object, nb::str> {
        std::string out;
        try {
            repr_into(out, obj.ptr());
        } catch (const Raised&) {
            throw nb::python_error();
        }
        return steal_or_raise(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr));
    }, "obj"_a.none(), "repr(obj), with dicts, lists, tuples, ASCII strings, floats and small ints written here.");

    sub.def("json_bytes", [](nb::handle obj, nb::handle known, bool as_pieces) -> nb::object {
        // known_bytes reads the dict with unchecked macros, so the type must be settled before the
        // walk.
        if (!known.is_none() && !PyDict_CheckExact(known.ptr())) throw nb::type_error("known must be a dict");
        Kept<std::string> kept;
        std::string& out = kept.get();
        // Clearing a string keeps its memory, so a buffer that an earlier call grew beyond
        // kKeptCapacity is swapped for an empty one to give the memory back.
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
        // Both forms copy the written text out of the kept buffer, so the next call on this thread
        // can overwrite it.
        return as_pieces ? pieces(out, parts.met) : spliced(out, parts.met);
    }, "obj"_a.none(), "known"_a.none() = nb::none(), "pieces"_a = false,
       "json.dumps(obj, ensure_ascii=False, allow_nan=False, separators=(',', ':')) as UTF-8 bytes, or "
       "None for a value the standard encoder must handle; known maps id(part) to (part, WrittenJson). With "
       "pieces, a list of bytes whose concatenation is that text, each known part's bytes among them as they are.");

    bind_record_texts(sub);

    // The copy comes inside a tuple of one so that a copied None can be told from a refusal: None
    // gives (None,), while a NaN gives None.
    sub.def("json_copy", [](nb::handle obj) -> Optional<Tuple<nb::any>> {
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
