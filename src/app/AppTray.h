// The tray component: the server's icon in the notification area, its right-click menu and
// its double-click handler. At most one lives in the process.
#pragma once

#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "platform/ThreadAnnotations.h"

namespace pv {

class AppTray : public QObject {
    Q_OBJECT
  public:
    // Throws std::logic_error("Duplicated myAppExt component") while another instance lives
    // (AppState::tray holds the one that does).
    explicit AppTray(QObject* owner);
    ~AppTray() override;

    static int LiveInstances() REQUIRES(kUiThread);

    // Passed straight through to the application object. Qt has no hint timings or help file
    // of its own: those are kept on the application object as properties of the same names.
    QIcon Icon() const;
    void SetIcon(const QIcon& icon) REQUIRES(kUiThread);
    QString Title() const;
    void SetTitle(const QString& title);
    QString HelpFile() const;
    void SetHelpFile(const QString& file);
    QColor HintColor() const;
    void SetHintColor(const QColor& color);
    int HintPause() const;
    void SetHintPause(int ms);
    int HintShortPause() const;
    void SetHintShortPause(int ms);
    int HintHidePause() const;
    void SetHintHidePause(int ms);
    bool ShowHint() const;
    void SetShowHint(bool on);

    bool TrayIconActive() const REQUIRES(kUiThread) { return active_; }
    void SetTrayIconActive(bool active) REQUIRES(kUiThread);
    QIcon TrayIcon() const REQUIRES(kUiThread) { return trayIcon_; }
    void SetTrayIcon(const QIcon& icon) REQUIRES(kUiThread);
    QString TrayHint() const REQUIRES(kUiThread) { return tip_; }
    // The tip holds 63 characters; a longer text is cut.
    void SetTrayHint(const QString& hint) REQUIRES(kUiThread);
    QMenu* TrayPopup() const REQUIRES(kUiThread) { return popup_; }
    void SetTrayPopup(QMenu* menu) REQUIRES(kUiThread);
    std::function<void(AppTray*)> OnTrayDefault;

    // What the icon's mouse events do; public so that tests can press the icon.
    void RightClick();
    void DoubleClick();

    // The icon shown: TrayIcon when set, else the application's.
    QIcon ShownIcon() const REQUIRES(kUiThread);

  private:
    void TrayIconChanged() REQUIRES(kUiThread);
    void BringMainWindowForward() REQUIRES(kUiThread);

    bool active_ GUARDED_BY(kUiThread) = false;
    QString tip_ GUARDED_BY(kUiThread) = "Tip";
    QIcon trayIcon_ GUARDED_BY(kUiThread);
    QPointer<QMenu> popup_ GUARDED_BY(kUiThread);
    std::unique_ptr<QSystemTrayIcon> systemIcon_ GUARDED_BY(kUiThread);
};

// The application's icon, drawn here rather than loaded from anywhere.
QIcon ApplicationIcon();

}  // namespace pv
