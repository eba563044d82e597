#include "core/Paths.h"

#include <atomic>

namespace pv {

QString ExeDir;
QString Pop3Dir;

namespace {
std::atomic<bool> g_headless{false};
}

bool IsHeadless() {
    return g_headless;
}
void SetHeadless(bool headless) {
    g_headless = headless;
}

}  // namespace pv
