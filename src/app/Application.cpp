#include "app/Application.h"

#include "app/Startup.h"

namespace pv {

bool Application::notify(QObject* receiver, QEvent* event) {
    if (LoopEnded && ForwardFailures != 0) return false;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ++ForwardFailures;
        return false;
    }
}

}  // namespace pv
