/*
 * Keeps a cancel flag pointer per thread; a CancelScope installs its own and restores the previous
 * one when destroyed, so scopes must nest.
 */
#include "tessivar/cancel.hpp"

namespace tessivar {

namespace {
thread_local const CancelFlag* current_flag = nullptr;
}  // namespace

const CancelFlag* cancel_flag() noexcept { return current_flag; }

CancelScope::CancelScope(const CancelFlag* flag) noexcept : previous_(current_flag) { current_flag = flag; }

CancelScope::~CancelScope() { current_flag = previous_; }

void throw_if_cancelled() { CancelPoll()(); }

}  // namespace tessivar
