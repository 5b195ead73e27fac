// What the text walks of _core.text share: how a walk gives up, the leaves it hands to Python,
// and buffers kept per thread.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

namespace tessivar::bindings::text_walks {

namespace nb = nanobind;

// Deeper values take the standard path (which reports a self-containing one).
constexpr int kMaxDepth = 256;

struct Refused {};  // a value the fast walks leave to the standard library
struct Raised {};   // a Python error is set

inline void append_utf8(std::string& out, PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw Raised{};
    out.append(data, static_cast<std::size_t>(size));
}

// Machine integers are written here; others by Python.
inline bool small_int(PyObject* obj, long long& value) {
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return false;
    if (value == -1 && PyErr_Occurred()) throw Raised{};
    return true;
}

// repr() of a value the walks do not write themselves.
inline void repr_fallback(std::string& out, PyObject* obj) {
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

inline nb::object steal_or_raise(PyObject* obj) {
    if (obj == nullptr) throw nb::python_error();
    return nb::steal(obj);
}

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

// Lets go of a kept value when the scope ends, however it ends (a cancelled walk too), where
// `large` says it grew too large to keep.
template <class T, class Large>
class ReleasedIf {
public:
    ReleasedIf(T& value, Large large) : value_(value), large_(large) {}
    ~ReleasedIf() {
        if (large_(value_)) value_ = T{};
    }
    ReleasedIf(const ReleasedIf&) = delete;
    ReleasedIf& operator=(const ReleasedIf&) = delete;

private:
    T& value_;
    Large large_;
};

// record_texts, into the _core.text submodule.
void bind_record_texts(nb::module_& text);

}  // namespace tessivar::bindings::text_walks
