/*
 * Puts the server's icon in the notification area and turns its mouse events into a popup menu or
 * a callback. Icon, hint, menu and wanted state live in members that can be set at any time;
 * SetTrayIconActive builds the QSystemTrayIcon from them, and the icon and hint setters push later
 * changes to it while it exists. The title, window icon, help file and tooltip settings are held
 * by the application object or QToolTip instead, so they outlast the component.
 */
#include "app/AppExt.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QPixmap>
#include <QToolTip>
#include <stdexcept>

#include "app/MainWindow.h"
#include "app/UnServer.h"

namespace pv {
namespace {
int g_instances = 0;
}

QIcon ApplicationIcon() {
    QPixmap pm(32, 32);
    // A new pixmap starts with undefined contents, and the margin around the sheet is never
    // painted.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // A day-planner page: a white sheet with a blue binding strip and ruled lines.
    p.setPen(QPen(QColor(40, 60, 110), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(4.5, 4.5, 23, 24), 2, 2);
    p.setBrush(QColor(50, 100, 200));
    p.drawRect(QRectF(4.5, 4.5, 23, 6));
    p.setPen(QPen(QColor(120, 120, 140), 1));
    // Three rules, at y = 15, 19 and 23; the next step, 27, is past the limit.
    for (int y = 15; y <= 25; y += 4) p.drawLine(8, y, 24, y);
    return QIcon(pm);
}

TmyAppExt::TmyAppExt(QObject* owner) : QObject(owner) {
    // Thrown before the count goes up: no destructor runs for an object whose constructor threw,
    // so the count stays right.
    if (g_instances > 0) throw std::logic_error("Duplicated myAppExt component");
    ++g_instances;
}

TmyAppExt::~TmyAppExt() {
    --g_instances;
    if (active_ && systemIcon_) systemIcon_->hide();
    systemIcon_.reset();
}

int TmyAppExt::LiveInstances() {
    return g_instances;
}

namespace {
// An application property with its default while unset.
QVariant AppValue(const char* name, const QVariant& fallback) {
    // An invalid QVariant means never set, so a stored 0 or false comes back as it is and is not
    // replaced by the default.
    const QVariant v = qApp ? qApp->property(name) : QVariant();
    return v.isValid() ? v : fallback;
}
void SetAppValue(const char* name, const QVariant& value) {
    if (qApp) qApp->setProperty(name, value);
}
}  // namespace

QIcon TmyAppExt::Icon() const {
    return QApplication::windowIcon();
}
void TmyAppExt::SetIcon(const QIcon& icon) {
    QApplication::setWindowIcon(icon);
    TrayIconChanged();  // the tray shows the application's icon unless given its own
}
QString TmyAppExt::Title() const {
    return QGuiApplication::applicationDisplayName();
}
void TmyAppExt::SetTitle(const QString& title) {
    QGuiApplication::setApplicationDisplayName(title);
}
QString TmyAppExt::HelpFile() const {
    return AppValue("HelpFile", QString()).toString();
}
void TmyAppExt::SetHelpFile(const QString& file) {
    SetAppValue("HelpFile", file);
}
QColor TmyAppExt::HintColor() const {
    return QToolTip::palette().color(QPalette::ToolTipBase);
}
void TmyAppExt::SetHintColor(const QColor& color) {
    QPalette palette = QToolTip::palette();
    palette.setColor(QPalette::ToolTipBase, color);
    QToolTip::setPalette(palette);
}
int TmyAppExt::HintPause() const {
    return AppValue("HintPause", 500).toInt();
}
void TmyAppExt::SetHintPause(int ms) {
    SetAppValue("HintPause", ms);
}
int TmyAppExt::HintShortPause() const {
    return AppValue("HintShortPause", 50).toInt();
}
void TmyAppExt::SetHintShortPause(int ms) {
    SetAppValue("HintShortPause", ms);
}
int TmyAppExt::HintHidePause() const {
    return AppValue("HintHidePause", 2500).toInt();
}
void TmyAppExt::SetHintHidePause(int ms) {
    SetAppValue("HintHidePause", ms);
}
bool TmyAppExt::ShowHint() const {
    return AppValue("ShowHint", false).toBool();
}
void TmyAppExt::SetShowHint(bool on) {
    SetAppValue("ShowHint", on);
}

QIcon TmyAppExt::ShownIcon() const {
    // Three steps: the tray's own icon, then the application's window icon, then the drawn one, so
    // the result is never null.
    if (!trayIcon_.isNull()) return trayIcon_;
    QIcon app = QApplication::windowIcon();
    return app.isNull() ? ApplicationIcon() : app;
}

void TmyAppExt::SetTrayIconActive(bool active) {
    if (active == active_) return;
    // Records what was asked for, not whether an icon exists; hence the other methods test
    // systemIcon_ as well.
    active_ = active;
    if (active) {
        // No tray on a headless server or a desktop without one: the state is kept all the same.
        if (IsHeadless() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
        systemIcon_ = std::make_unique<QSystemTrayIcon>(ShownIcon());
        systemIcon_->setToolTip(tip_);
        connect(systemIcon_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Context) RightClick();
                    if (reason == QSystemTrayIcon::DoubleClick) DoubleClick();
                });
        systemIcon_->show();
    } else {
        systemIcon_.reset();
    }
}

void TmyAppExt::SetTrayIcon(const QIcon& icon) {
    trayIcon_ = icon;
    TrayIconChanged();
}

void TmyAppExt::TrayIconChanged() {
    if (active_ && systemIcon_) systemIcon_->setIcon(ShownIcon());
}

void TmyAppExt::SetTrayHint(const QString& hint) {
    // Cut before it is stored, so TrayHint() returns the short form too: of 70 characters the
    // first 63 remain.
    tip_ = hint.left(63);
    if (active_ && systemIcon_) systemIcon_->setToolTip(tip_);
}

void TmyAppExt::SetTrayPopup(QMenu* menu) {
    popup_ = menu;
}  // QPointer clears itself

void TmyAppExt::BringMainWindowForward() {
    // A hidden window stays hidden; only one already showing is raised.
    if (FormPVServer && FormPVServer->isVisible()) {
        FormPVServer->raise();
        FormPVServer->activateWindow();
    }
}

void TmyAppExt::RightClick() {
    if (!popup_) return;
    BringMainWindowForward();
    popup_->popup(QCursor::pos());
}

void TmyAppExt::DoubleClick() {
    // Calling an empty std::function would throw, and without a handler the window is not raised
    // either.
    if (!OnTrayDefault) return;
    BringMainWindowForward();
    OnTrayDefault(this);
}

}  // namespace pv
