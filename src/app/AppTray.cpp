/*
 * Puts one icon in the system tray and passes the user's clicks on it to a popup menu or a default
 * handler. The wanted state (active flag, tip, icon) is kept apart from the real tray icon, which
 * exists while the state is active and a tray could be used. Setters store first and then update
 * the real icon if there is one. The title, icon and hint settings are not held here: they go to
 * the application object or the tooltip palette, so they outlast an AppTray.
 */
#include "app/AppTray.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QPixmap>
#include <QToolTip>
#include <stdexcept>

#include "app/MainWindow.h"
#include "app/ServerState.h"
#include "app/Startup.h"
#include "core/CoreState.h"
#include "core/UiThreadAccess.h"

namespace pv {
QIcon ApplicationIcon() {
    QPixmap pm(32, 32);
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
    // The loop draws three ruled lines, at y = 15, 19 and 23; the next step, 27, is past the
    // limit.
    for (int y = 15; y <= 25; y += 4) p.drawLine(8, y, 24, y);
    return QIcon(pm);
}

AppTray::AppTray(QObject* owner) : QObject(owner) {
    AssertUiThread();
    // The check comes before the registration. A constructor that throws runs no destructor, so a
    // refused second instance leaves the first one's entry in App().tray alone.
    if (App().tray) throw std::logic_error("Duplicated myAppExt component");
    App().tray = this;
}

AppTray::~AppTray() {
    AssertUiThread();
    App().tray = nullptr;
    if (active_ && systemIcon_) systemIcon_->hide();
    systemIcon_.reset();
}

int AppTray::LiveInstances() {
    return App().tray ? 1 : 0;
}

namespace {
// An application property with its default while unset.
QVariant AppValue(const char* name, const QVariant& fallback) {
    // A property never set reads as an invalid QVariant, as does one read with no application
    // object. Either way the caller gets its fallback, so HintPause() gives 500 until
    // SetHintPause() is called.
    const QVariant v = qApp ? qApp->property(name) : QVariant();
    return v.isValid() ? v : fallback;
}
void SetAppValue(const char* name, const QVariant& value) {
    if (qApp) qApp->setProperty(name, value);
}
}  // namespace

QIcon AppTray::Icon() const {
    return QApplication::windowIcon();
}
void AppTray::SetIcon(const QIcon& icon) {
    QApplication::setWindowIcon(icon);
    TrayIconChanged();  // the tray shows the application's icon unless given its own
}
QString AppTray::Title() const {
    return QGuiApplication::applicationDisplayName();
}
void AppTray::SetTitle(const QString& title) {
    QGuiApplication::setApplicationDisplayName(title);
}
QString AppTray::HelpFile() const {
    return AppValue("HelpFile", QString()).toString();
}
void AppTray::SetHelpFile(const QString& file) {
    SetAppValue("HelpFile", file);
}
QColor AppTray::HintColor() const {
    return QToolTip::palette().color(QPalette::ToolTipBase);
}
void AppTray::SetHintColor(const QColor& color) {
    QPalette palette = QToolTip::palette();
    palette.setColor(QPalette::ToolTipBase, color);
    QToolTip::setPalette(palette);
}
int AppTray::HintPause() const {
    return AppValue("HintPause", 500).toInt();
}
void AppTray::SetHintPause(int ms) {
    SetAppValue("HintPause", ms);
}
int AppTray::HintShortPause() const {
    return AppValue("HintShortPause", 50).toInt();
}
void AppTray::SetHintShortPause(int ms) {
    SetAppValue("HintShortPause", ms);
}
int AppTray::HintHidePause() const {
    return AppValue("HintHidePause", 2500).toInt();
}
void AppTray::SetHintHidePause(int ms) {
    SetAppValue("HintHidePause", ms);
}
bool AppTray::ShowHint() const {
    return AppValue("ShowHint", false).toBool();
}
void AppTray::SetShowHint(bool on) {
    SetAppValue("ShowHint", on);
}

QIcon AppTray::ShownIcon() const {
    // The order is own icon, then the application's window icon, then the drawn page, so the tray
    // icon is never created with a null image.
    if (!trayIcon_.isNull()) return trayIcon_;
    QIcon app = QApplication::windowIcon();
    return app.isNull() ? ApplicationIcon() : app;
}

void AppTray::SetTrayIconActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (active) {
        // No tray on a headless server or a desktop without one: the state is kept all the same.
        if (Core().headless || !QSystemTrayIcon::isSystemTrayAvailable()) return;
        // The new icon starts from the stored icon and tip, so values set while inactive take
        // effect here.
        systemIcon_ = std::make_unique<QSystemTrayIcon>(ShownIcon());
        systemIcon_->setToolTip(tip_);
        // Other activation reasons, such as a single click, are ignored. No menu is attached to
        // the icon itself; RightClick() opens it.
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

void AppTray::SetTrayIcon(const QIcon& icon) {
    trayIcon_ = icon;
    TrayIconChanged();
}

void AppTray::TrayIconChanged() {
    // Both tests are needed: without a usable tray, active_ is true while systemIcon_ is null.
    if (active_ && systemIcon_) systemIcon_->setIcon(ShownIcon());
}

void AppTray::SetTrayHint(const QString& hint) {
    // The cut text is what gets stored, so TrayHint() returns it too: a hint of 70 characters
    // loses its last 7.
    tip_ = hint.left(63);
    if (active_ && systemIcon_) systemIcon_->setToolTip(tip_);
}

void AppTray::SetTrayPopup(QMenu* menu) {
    popup_ = menu;
}  // QPointer clears itself

void AppTray::BringMainWindowForward() {
    // A hidden main window stays hidden; one that is visible is raised and given the focus.
    if (App().mainWindow && App().mainWindow->isVisible()) {
        App().mainWindow->raise();
        App().mainWindow->activateWindow();
    }
}

void AppTray::RightClick() {
    AssertUiThread();
    // Without a menu, or once the menu has been destroyed, the click does nothing and the main
    // window is not raised either.
    if (!popup_) return;
    BringMainWindowForward();
    popup_->popup(QCursor::pos());
}

void AppTray::DoubleClick() {
    AssertUiThread();
    if (!OnTrayDefault) return;
    BringMainWindowForward();
    OnTrayDefault(this);
}

}  // namespace pv
