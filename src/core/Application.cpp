/*
 * Counts exceptions that escape event handlers; once the loop has ended, one counted failure stops
 * further delivery.
 */
#include "core/Application.h"

#include "core/UnServer.h"

namespace pv {

bool TPlanvoraApplication::notify(QObject* receiver, QEvent* event) {
    if (LoopEnded && ForwardFailures != 0) return false;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ++ForwardFailures;
        return false;
    }
}

}  // namespace pv
