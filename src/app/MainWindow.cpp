#include "app/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "app/UnSerSet.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/Registry.h"

namespace pv {

TFormPVServer* FormPVServer = nullptr;

TFormPVServer::TFormPVServer(QWidget* parent) : QWidget(parent) {
    setObjectName("FormPVServer");
    setWindowTitle("Planvora Server");
    resize(497, 301);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(0, 0, 97, height());

    Label1 = new QLabel("Connections: 0", Panel1);
    Label1->setObjectName("Label1");
    Label1->move(8, 80);
    Label1->setWordWrap(true);
    Label1->resize(89, 16);

    Button1 = new QPushButton("Settings", Panel1);
    Button1->setObjectName("Button1");
    Button1->setGeometry(11, 18, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &TFormPVServer::Button1Click);
    settingsHandler_ = ShowSettingsDialog;

    Logs = new QPlainTextEdit(this);
    Logs->setObjectName("Logs");
    Logs->setReadOnly(true);
    Logs->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Logs->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Every line would otherwise stay in the undo history for good.
    Logs->setUndoRedoEnabled(false);
    Logs->setGeometry(97, 0, width() - 97, height());

    MemoErrSock = new QPlainTextEdit(this);
    MemoErrSock->setObjectName("MemoErrSock");
    MemoErrSock->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoErrSock->setPlainText(SockErrLines().join('\n'));
    MemoErrSock->setVisible(false);

    PMServer = new QMenu(this);
    PMServer->setObjectName("PMServer");
    Show1 = PMServer->addAction("Show");
    Show1->setObjectName("Show1");
    Show1->setCheckable(true);
    Show1->setChecked(true);
    connect(Show1, &QAction::triggered, this, &TFormPVServer::Show1Click);

    connect(&EventLog::Instance(), &EventLog::Changed, this, &TFormPVServer::RefreshLog);
    connect(&EventLog::Instance(), &EventLog::LineAdded, this, &TFormPVServer::LogLineAdded);
    logStale_ = !EventLog::Instance().Lines().isEmpty();
    // The registry counts connections below this layer; the count reaches whichever window is
    // the main one.
    SetConnectionsSink([](const QString& caption) {
        if (FormPVServer) FormPVServer->SetConnectionsCaption(caption);
    });
    OnCreate();
}

TFormPVServer::~TFormPVServer() {
    if (FormPVServer == this) FormPVServer = nullptr;
}

void TFormPVServer::OnCreate() {
    CreateUserDirectory();
}

void TFormPVServer::OnClose() {
    ReleaseUserDirectory();
}

void TFormPVServer::closeEvent(QCloseEvent* event) {
    OnClose();
    event->accept();
    QApplication::quit();
}

void TFormPVServer::Button1Click() {
    if (settingsHandler_) settingsHandler_();
}

void TFormPVServer::Show1Click() {
    setVisible(!isVisible());
    Show1->setChecked(isVisible());
}

void TFormPVServer::showEvent(QShowEvent* event) {
    if (logStale_) RefreshLog();
    QWidget::showEvent(event);
}

void TFormPVServer::RefreshLog() {
    if (!isVisible()) {
        logStale_ = true;
        return;
    }
    Logs->setPlainText(EventLog::Instance().Lines().join('\n'));
    logStale_ = false;
}

void TFormPVServer::LogLineAdded(const QString& line, int dropped) {
    // Nobody sees a hidden window (a headless server's never is shown): its text is not laid out
    // line by line, only once when it is shown.
    if (!isVisible() || logStale_) {
        RefreshLog();
        return;
    }
    QTextDocument* doc = Logs->document();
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
