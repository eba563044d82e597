// The main window: the event log, the connection counter, the Settings button, the hidden
// table of socket error names, and the tray menu.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "net/Registry.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

class MainWindow : public QWidget, private ConnectionsSink {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    QPlainTextEdit* logView;
    QWidget* sidePanel;
    QLabel* connectionsLabel;
    QPushButton* settingsButton;
    QPlainTextEdit* socketErrorNames;
    QMenu* trayMenu;
    QAction* showAction;

    // The connection counter's caption, on one line and whole in the panel's 89 pixels.
    void SetConnectionsCaption(const QString& text);
    // What settingsButton opens; the Settings dialog plugs in here.
    void SetSettingsHandler(std::function<void()> handler) REQUIRES(kUiThread) {
        settingsHandler_ = std::move(handler);
    }

  public slots:
    void settingsClicked();
    void showToggled();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // The count of connections reaches whichever window is the main one.
    void ShowConnectionCount(const QString& caption) override;
    void OnCreate();
    void OnClose();
    void RefreshLog();
    void LogLineAdded(const QString& line, int dropped);
    std::function<void()> settingsHandler_ GUARDED_BY(kUiThread);
    // Lines came while nobody could see the window: the view is made again when it is shown.
    bool logStale_ GUARDED_BY(kUiThread) = false;
};

}  // namespace pv
