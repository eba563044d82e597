#include "platform/UiThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Mutex.h"

namespace pv {
namespace {
std::atomic<std::thread::id> g_uiThread{};

// Posted functions wait in a queue of our own under a mutex, and only a bare wake-up event goes
// through Qt's queue: the hand-over is then one that ThreadSanitizer can see (it cannot see the
// locking inside the uninstrumented Qt library, and would report every posted function).
Mutex g_postedMutex;
std::deque<std::function<void()>> g_posted GUARDED_BY(g_postedMutex);

class Drainer : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        for (;;) {
            std::function<void()> fn;
            {
                MutexLock lock(g_postedMutex);
                if (g_posted.empty()) return true;
                fn = std::move(g_posted.front());
                g_posted.pop_front();
            }
            fn();
        }
    }
};
Drainer* g_drainer = nullptr;  // lives for the process, on the UI thread
std::once_flag g_drainerOnce;
}  // namespace

void SetUiThread() {
    g_uiThread.store(std::this_thread::get_id());
}
bool IsUiThread() {
    return g_uiThread.load() == std::this_thread::get_id();
}

bool OnUiThreadOrNone() {
    const std::thread::id marked = g_uiThread.load();
    if (marked != std::thread::id()) return marked == std::this_thread::get_id();
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || app->thread() == QThread::currentThread();
}

void UiThreadViolation(const char* where) {
    std::fprintf(stderr,
                 "planvora-server: %s runs on the UI thread only, called from another thread\n",
                 where ? where : "?");
    std::fflush(stderr);
    std::abort();
}

void PostToUi(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    std::call_once(g_drainerOnce, [app] {
        g_drainer = new Drainer;
        g_drainer->moveToThread(app->thread());
    });
    {
        MutexLock lock(g_postedMutex);
        g_posted.push_back(std::move(fn));
    }
    QCoreApplication::postEvent(g_drainer, new QEvent(QEvent::User));
}

}  // namespace pv
