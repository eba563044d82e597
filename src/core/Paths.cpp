/*
 * Holds the directory texts and two atomic flags, which start false and may be read while another
 * thread sets them.
 */
#include "core/Paths.h"

#include <atomic>

namespace pv {

QString ExeDir;
QString Pop3Dir;

namespace {
std::atomic<bool> g_headless{false};
std::atomic<bool> g_lookOnly{false};
}  // namespace

bool IsLookOnly() {
    return g_lookOnly;
}
void SetLookOnly(bool lookOnly) {
    g_lookOnly = lookOnly;
}

bool IsHeadless() {
    return g_headless;
}
void SetHeadless(bool headless) {
    g_headless = headless;
}

}  // namespace pv
