#include "text_snapshot.hpp"

#include <cmath>
#include <cstring>

#include "text_walks.hpp"

namespace tessivar::bindings::text_walks {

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

}  // namespace tessivar::bindings::text_walks
