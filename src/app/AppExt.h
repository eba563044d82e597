// The tray component: the server's icon in the notification area, its right-click menu and
// its double-click handler. At most one lives in the process.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

namespace pv {

class TmyAppExt : public QObject {
    Q_OBJECT
  public:
    // Throws std::logic_error("Duplicated myAppExt component") while another instance lives.
    explicit TmyAppExt(QObject* owner);
    ~TmyAppExt() override;

    static int LiveInstances();

    bool TrayIconActive() const { return active_; }
    void SetTrayIconActive(bool active);
    QIcon TrayIcon() const { return trayIcon_; }
    void SetTrayIcon(const QIcon& icon);
    QString TrayHint() const { return tip_; }
    // The tip holds 63 characters; a longer text is cut.
    void SetTrayHint(const QString& hint);
    QMenu* TrayPopup() const { return popup_; }
    void SetTrayPopup(QMenu* menu);
    std::function<void(TmyAppExt*)> OnTrayDefault;

    // What the icon's mouse events do; public so that tests can press the icon.
    void RightClick();
    void DoubleClick();

    // The icon shown: TrayIcon when set, else the application's.
    QIcon ShownIcon() const;

  private:
    void TrayIconChanged();
    void BringMainWindowForward();

    bool active_ = false;
    QString tip_ = "Tip";
    QIcon trayIcon_;
    QPointer<QMenu> popup_;
    std::unique_ptr<QSystemTrayIcon> systemIcon_;
};

// The application's icon, drawn here rather than loaded from anywhere.
QIcon ApplicationIcon();

}  // namespace pv
