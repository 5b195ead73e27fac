// _core.cancel: a flag per uploaded file that stops the core's long loops once it is set.
#include "bindings.hpp"

#include <nanobind/stl/optional.h>

#include <functional>
#include <memory>
#include <optional>

#include "tessivar/cancel.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

struct Token {
    std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>(false);
};

// The token of this thread's scope, kept beside the core's flag so that current() can hand
// it to another thread.
thread_local std::shared_ptr<CancelFlag> current_token;

class Scope {
public:
    explicit Scope(const Token& token) : flag_(token.flag) {}

    void enter() {
        if (core_) throw std::runtime_error("cancellation scope entered twice");
        previous_ = current_token;
        current_token = flag_;
        core_.emplace(flag_.get());
    }

    void exit() {
        if (!core_) return;
        core_.reset();
        current_token = std::move(previous_);
    }

private:
    std::shared_ptr<CancelFlag> flag_;
    std::shared_ptr<CancelFlag> previous_;
    std::optional<CancelScope> core_;
};

}  // namespace

void bind_cancel(nb::module_& m) {
    nb::module_ sub = m.def_submodule("cancel", "Cancellation of the work of one file");
    // A BaseException, as KeyboardInterrupt is: `except Exception` around a fit or a step
    // never takes a cancelled file for a failed one; the file loop answers it by name.
    nb::exception<Cancelled>(sub, "Cancelled", PyExc_BaseException);
    nb::class_<Token>(sub, "Token", "A cancellation flag, not set when made.")
        .def(nb::init<>(), "A flag that is not set.")
        .def("cancel", [](Token& t) { t.flag->store(true); },
             "Sets the flag: core loops under a scope of this token stop at their next check.")
        .def_prop_ro("cancelled", [](const Token& t) { return t.flag->load(); })
        // Tokens of one flag are equal, so that what is kept per file can be looked up by the
        // token current() gives on any thread working for it.
        // Another object than a token is answered NotImplemented (an operator's overload that
        // does not match), so the stub takes any object as object's own __eq__ does.
        .def("__eq__", [](const Token& a, const Token& b) { return a.flag == b.flag; },
             "other"_a, nb::is_operator(), nb::sig("def __eq__(self, other: object, /) -> bool"),
             "Whether both tokens are of one flag.")
        .def("__hash__", [](const Token& t) { return std::hash<CancelFlag*>{}(t.flag.get()); },
             "The hash of the token's flag.");
    nb::class_<Scope>(sub, "scope",
                      "Context manager: core calls made on this thread inside it (and the helper "
                      "threads they use) run under the token's flag.")
        .def(nb::init<const Token&>(), "token"_a, "A scope of the token, entered by a with statement.")
        .def("__enter__", [](Scope& s) { s.enter(); }, "Makes the token the one of this thread.")
        .def("__exit__", [](Scope& s, nb::handle, nb::handle, nb::handle) { s.exit(); },
             "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none(),
             "Restores the token this thread had before.");
    sub.def("current", []() -> std::optional<Token> {
        if (!current_token) return std::nullopt;
        return Token{current_token};
    }, "The token of this thread's innermost scope, or None.");
    sub.def("check", &throw_if_cancelled, "Raises Cancelled when this thread's token is set.");
}

}  // namespace tessivar::bindings
