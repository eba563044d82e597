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

namespace pv {

class TFormPVServer : public QWidget {
    Q_OBJECT
  public:
    explicit TFormPVServer(QWidget* parent = nullptr);
    ~TFormPVServer() override;

    QPlainTextEdit* Logs;
    QWidget* Panel1;
    QLabel* Label1;
    QPushButton* Button1;
    QPlainTextEdit* MemoErrSock;
    QMenu* PMServer;
    QAction* Show1;

    void SetConnectionsCaption(const QString& text) {
        Label1->setText(text);
        // The panel is 97 pixels wide: a caption that does not fit (the Russian one) wraps
        // onto a second line instead of running under the log.
        Label1->resize(89, Label1->heightForWidth(89));
    }
    // What Button1 opens; the Settings dialog plugs in here.
    void SetSettingsHandler(std::function<void()> handler) {
        settingsHandler_ = std::move(handler);
    }

  public slots:
    void Button1Click();
    void Show1Click();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void OnCreate();
    void OnClose();
    void RefreshLog();
    void LogLineAdded(const QString& line, int dropped);
    std::function<void()> settingsHandler_;
    // Lines came while nobody could see the window: the view is made again when it is shown.
    bool logStale_ = false;
};

// The application's main form; null before the entry creates it and after it is released.
extern TFormPVServer* FormPVServer;

}  // namespace pv
