// Compiled by UiDataProbeCheck.sh, never linked: a worker that reaches data of the UI thread,
// once as it is, and once (PV_PROBE_ASKS_FIRST) after asking the UI thread's check as an entry
// point does (core and above spell it AssertUiThread(), the same check on the core state's UI
// thread, with the same attribute). The lock analysis must reject each way in below and accept
// them all after the check.
// refused: reading variable 'shown' requires holding UI thread 'kUiThread'
// refused: writing variable 'shown' requires holding UI thread 'kUiThread' exclusively
// refused: calling function 'Repaint' requires holding UI thread 'kUiThread' exclusively
#include "platform/UiThread.h"

namespace probe {

extern const pv::UiThread& ui;

struct Window {
    int shown GUARDED_BY(pv::kUiThread) = 0;
    void Repaint() REQUIRES(pv::kUiThread) { ++shown; }
};

Window window;

int WorkerReads() {
#ifdef PV_PROBE_ASKS_FIRST
    pv::AssertOnUiThread(ui);
#endif
    return window.shown;
}

void WorkerWrites() {
#ifdef PV_PROBE_ASKS_FIRST
    pv::AssertOnUiThread(ui);
#endif
    window.shown = 1;
}

void WorkerCalls() {
#ifdef PV_PROBE_ASKS_FIRST
    pv::AssertOnUiThread(ui);
#endif
    window.Repaint();
}

}  // namespace probe
