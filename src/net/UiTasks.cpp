/*
 * Carries closures from the posting thread to the application object's thread through one
 * mutex-guarded queue, run there in posting order.
 */
#include "net/UiTasks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <deque>
#include <mutex>

namespace pv {
namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
TNetTasks* g_drainer = nullptr;

}  // namespace

void TNetTasks::Drain() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_tasks.empty()) return;
            fn = std::move(g_tasks.front());
            g_tasks.pop_front();
        }
        // Runs with the mutex released, so a task may itself post another without deadlocking.
        fn();
    }
}

void PostNetTask(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object the task is dropped unrun.
    if (!app) return;
    TNetTasks* drainer = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_drainer) {
            // Lives for the process, on the UI thread whoever posts first.
            g_drainer = new TNetTasks;
            g_drainer->moveToThread(app->thread());
        }
        drainer = g_drainer;
        g_tasks.push_back(std::move(fn));
    }
    // Queued even on the drainer's own thread, so no task runs inside its poster's call; a Drain
    // finding the queue already emptied just returns.
    QMetaObject::invokeMethod(drainer, "Drain", Qt::QueuedConnection);
}

}  // namespace pv
