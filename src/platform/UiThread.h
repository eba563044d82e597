// Handing work to the user-interface thread. A worker never touches a record, a socket or a
// widget of the UI thread itself; it posts a function that the UI thread runs in posting order.
#pragma once

#include <functional>

namespace pv {

// Marks the calling thread as the UI thread (the entry and in-process tests call it once the
// application object exists).
void SetUiThread();
bool IsUiThread();
// Runs fn on the UI thread's event loop, after everything posted before it. Safe from any
// thread; from the UI thread too (the function then runs on a later turn of the loop).
void PostToUi(std::function<void()> fn);

}  // namespace pv
