// The UI thread's hand-over as the core layer and everything above it spell it: the UiThread
// that the live core state owns (see platform/UiThread.h for what each promises).
#pragma once

#include <functional>
#include <utility>

#include "core/CoreState.h"
#include "platform/UiThread.h"

namespace pv {

inline void PostToUi(std::function<void()> fn) {
    Core().ui.Post(std::move(fn));
}
inline bool IsUiThread() {
    return Core().ui.IsCurrent();
}
inline void AssertUiThread(const char* where = __builtin_FUNCTION()) ASSERT_CAPABILITY(kUiThread) {
    if (!Core().ui.OnThisOrNone()) UiThreadViolation(where);
}

}  // namespace pv
