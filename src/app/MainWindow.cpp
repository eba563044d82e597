#include "app/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "app/ServerState.h"
#include "app/SettingsDialog.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "net/Registry.h"

namespace pv {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName("mainWindow");
    setWindowTitle("Planvora Server");
    resize(497, 301);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    sidePanel = new QWidget(this);
    sidePanel->setObjectName("sidePanel");
    sidePanel->setGeometry(0, 0, 97, height());

    connectionsLabel = new QLabel("Connections: 0", sidePanel);
    connectionsLabel->setObjectName("connectionsLabel");
    connectionsLabel->move(8, 80);
    SetConnectionsCaption(connectionsLabel->text());

    settingsButton = new QPushButton("Settings", sidePanel);
    settingsButton->setObjectName("settingsButton");
    settingsButton->setGeometry(11, 18, 75, 25);
    connect(settingsButton, &QPushButton::clicked, this, &MainWindow::settingsClicked);
    settingsHandler_ = ShowSettingsDialog;

    logView = new QPlainTextEdit(this);
    logView->setObjectName("logView");
    logView->setReadOnly(true);
    logView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Every line would otherwise stay in the undo history for good.
    logView->setUndoRedoEnabled(false);
    logView->setGeometry(97, 0, width() - 97, height());

    socketErrorNames = new QPlainTextEdit(this);
    socketErrorNames->setObjectName("socketErrorNames");
    socketErrorNames->setLineWrapMode(QPlainTextEdit::NoWrap);
    socketErrorNames->setPlainText(SockErrLines().join('\n'));
    socketErrorNames->setVisible(false);

    trayMenu = new QMenu(this);
    trayMenu->setObjectName("trayMenu");
    showAction = trayMenu->addAction("Show");
    showAction->setObjectName("showAction");
    showAction->setCheckable(true);
    showAction->setChecked(true);
    connect(showAction, &QAction::triggered, this, &MainWindow::showToggled);

    connect(&EventLog::Instance(), &EventLog::Changed, this, &MainWindow::RefreshLog);
    connect(&EventLog::Instance(), &EventLog::LineAdded, this, &MainWindow::LogLineAdded);
    logStale_ = !EventLog::Instance().Lines().isEmpty();
    // The registry counts connections below this layer; the count reaches whichever window is
    // the main one. The first window installs the sink; one made beside it (a test's) leaves it
    // alone.
    if (!Net().connectionsSink) Net().connectionsSink = this;
    OnCreate();
}

MainWindow::~MainWindow() {
    AssertUiThread();
    // The sink outlives no window: a count shown afterwards has nowhere to go.
    if (Net().connectionsSink == this) Net().connectionsSink = nullptr;
    if (App().mainWindow == this) App().mainWindow = nullptr;
}

void MainWindow::ShowConnectionCount(const QString& caption) {
    AssertUiThread();
    if (App().mainWindow) App().mainWindow->SetConnectionsCaption(caption);
}

void MainWindow::SetConnectionsCaption(const QString& text) {
    // The panel is 97 pixels wide and the caption starts 8 in. A caption that needs more (the
    // Russian one, or a count in the thousands) is set in a smaller size of the panel's font until
    // it fits: a second line would run into the log's side of the panel and a cut one would hide
    // the count. Below the smallest readable size its start gives way, never the count.
    constexpr int kWidth = 89;
    constexpr qreal kSmallestPoints = 6.5;
    QFont font = sidePanel->font();
    for (qreal points = font.pointSizeF();
         points - 0.5 >= kSmallestPoints && QFontMetrics(font).horizontalAdvance(text) > kWidth;) {
        points -= 0.5;
        font.setPointSizeF(points);
    }
    const QFontMetrics metrics(font);
    connectionsLabel->setFont(font);
    connectionsLabel->setText(metrics.horizontalAdvance(text) > kWidth
                                  ? metrics.elidedText(text, Qt::ElideLeft, kWidth)
                                  : text);
    connectionsLabel->resize(kWidth, metrics.height());
}

void MainWindow::OnCreate() {
    AssertUiThread();
    CreateUserDirectory();
}

void MainWindow::OnClose() {
    AssertUiThread();
    ReleaseUserDirectory();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    AssertUiThread();
    OnClose();
    event->accept();
    QApplication::quit();
}

void MainWindow::settingsClicked() {
    AssertUiThread();
    if (settingsHandler_) settingsHandler_();
}

void MainWindow::showToggled() {
    AssertUiThread();
    setVisible(!isVisible());
    showAction->setChecked(isVisible());
}

void MainWindow::showEvent(QShowEvent* event) {
    AssertUiThread();
    if (logStale_) RefreshLog();
    QWidget::showEvent(event);
}

void MainWindow::RefreshLog() {
    AssertUiThread();
    if (!isVisible()) {
        logStale_ = true;
        return;
    }
    logView->setPlainText(EventLog::Instance().Lines().join('\n'));
    logStale_ = false;
}

void MainWindow::LogLineAdded(const QString& line, int dropped) {
    AssertUiThread();
    // Nobody sees a hidden window (a headless server's never is shown): its text is not laid out
    // line by line, only once when it is shown.
    if (!isVisible() || logStale_) {
        RefreshLog();
        return;
    }
    QTextDocument* doc = logView->document();
    QTextCursor cursor(doc);
    if (dropped > 0) {
        const int keep = doc->blockCount() - dropped;
        if (keep <= 0) {
            RefreshLog();
            return;
        }
        QTextBlock last = doc->findBlockByNumber(keep - 1);
        cursor.setPosition(last.position() + last.length() - 1);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(doc->isEmpty() ? line : line + '\n');
}

}  // namespace pv
