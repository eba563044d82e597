// Lock annotations that clang's thread-safety analysis checks (-Wthread-safety): which mutex
// guards which data, and which routines take, release or need it. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define PV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PV_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) PV_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY PV_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) PV_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) PV_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) PV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PV_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) PV_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PV_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace pv {

// The UI thread as a capability with no state of its own: data that only the UI thread may touch
// is GUARDED_BY(kUiThread), a routine that works on it REQUIRES(kUiThread), and AssertUiThread()
// (UiThread.h) is what grants it, at the entry points the toolkit or the UI queue call. A worker
// function that reaches such data without passing through that check does not compile under the
// lock analysis, instead of racing in the field.
struct CAPABILITY("UI thread") UiThreadRole {};
inline constexpr UiThreadRole kUiThread{};

}  // namespace pv
