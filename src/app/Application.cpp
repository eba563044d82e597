#include "app/Application.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstdio>

#include "app/ServerState.h"
#include "app/Startup.h"

namespace pv {
namespace {

// The handler that stood before ours, which every message but the one dropped goes on to. It
// stays a pointer of its own rather than a member of AppState: Qt calls the handler with no
// context argument, from any thread, at any time up to the process's end, including a detached
// worker's message after the state has gone (AppState goes first of the parts) and Qt's own
// messages while it shuts down after main has returned, so the handler can rely on nothing that
// has a lifetime. It is written once, before the application object and any other thread.
QtMessageHandler g_qtHandler = nullptr;

void WithoutRuntimeDirectoryNotice(QtMsgType type, const QMessageLogContext& context,
                                   const QString& message) {
    if (type == QtWarningMsg && message.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set"))
        return;
    if (g_qtHandler) {
        g_qtHandler(type, context, message);
    } else {
        const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    }
}

}  // namespace

void QuietMissingRuntimeDirectoryNotice() {
    // Must be called once only: a second call would store the filter as its own predecessor, and
    // it would then call itself without end.
    g_qtHandler = qInstallMessageHandler(WithoutRuntimeDirectoryNotice);
}

bool Application::notify(QObject* receiver, QEvent* event) {
    // The count does not tell when a failure happened, so one from the running loop also stops
    // delivery here.
    if (App().loopEnded && App().forwardFailures != 0) return false;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ++App().forwardFailures;
        return false;
    }
}

}  // namespace pv
