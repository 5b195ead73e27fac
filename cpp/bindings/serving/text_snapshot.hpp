// What a JSON copy held when its bytes were written, to tell later whether it still does.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessivar::bindings::text_walks {

namespace nb = nanobind;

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

// The JSON bytes of a copy and the snapshot of the copy they were written from; also the value
// the copy was made of, held so that freeing it waits as long as the bytes are kept (a server
// keeps them until its answer is sent).
struct WrittenJson {
    nb::object body;
    Snapshot snapshot;
    nb::object source;
};

// The snapshot of a value made only of dicts with str keys, lists, finite floats, str, machine
// integers, booleans and None; false for anything else.
bool snapshot_of(PyObject* obj, Snapshot& snapshot, int depth);

// The known bytes of a container, when known maps its id to (the container, what was written
// of it) and the container still holds what it held then.
PyObject* known_bytes(PyObject* known, PyObject* obj);

}  // namespace tessivar::bindings::text_walks
