// Handing work to the user-interface thread. A worker never touches a record, a socket or a
// widget of the UI thread itself; it posts a function that the UI thread runs in posting order.
#pragma once

#include <functional>

#include "platform/ThreadAnnotations.h"

namespace pv {

// Marks the calling thread as the UI thread (the entry and in-process tests call it once the
// application object exists).
void SetUiThread();
bool IsUiThread();
// Runs fn on the UI thread's event loop, after everything posted before it. Safe from any
// thread; from the UI thread too (the function then runs on a later turn of the loop). Only an
// application object's loop runs anything: without one (none made yet, or it has gone) fn is
// dropped at once, and what is still queued when the object goes is destroyed without running,
// on the UI thread. A loop that no longer turns (after the end of exec) leaves it waiting.
void PostToUi(std::function<void()> fn);

// Aborts, naming the caller, when a routine that belongs to the UI thread runs on another one:
// records, sockets and widgets of the UI thread have no lock, so such a call is a race that may
// stay silent for months. The UI thread is the one SetUiThread marked, or, before any was marked,
// the one that made the application object; with neither there is no event loop whose data could
// be raced, and nothing is checked. Every build checks: once a thread is marked the check is one
// load and one comparison, and a race caught in the field is worth far more than that.
[[noreturn]] void UiThreadViolation(const char* where);
bool OnUiThreadOrNone();
inline void AssertUiThread(const char* where = __builtin_FUNCTION()) ASSERT_CAPABILITY(kUiThread) {
    if (!OnUiThreadOrNone()) UiThreadViolation(where);
}

}  // namespace pv
