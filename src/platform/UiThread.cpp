#include "platform/UiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <thread>

namespace pv {
namespace {
std::atomic<std::thread::id> g_uiThread{};
}

void SetUiThread() {
    g_uiThread.store(std::this_thread::get_id());
}
bool IsUiThread() {
    return g_uiThread.load() == std::this_thread::get_id();
}

void PostToUi(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace pv
