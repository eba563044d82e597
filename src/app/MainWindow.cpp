#include "app/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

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
    // The registry counts connections below this layer; the count reaches whichever window is
    // the main one.
    SetConnectionsSink([](const QString& caption) {
        if (FormPVServer) FormPVServer->SetConnectionsCaption(caption);
    });
    FormCreate();
}

TFormPVServer::~TFormPVServer() {
    if (FormPVServer == this) FormPVServer = nullptr;
}

void TFormPVServer::FormCreate() {
    CreateUserDirectory();
}

void TFormPVServer::FormClose() {
    ReleaseUserDirectory();
}

void TFormPVServer::closeEvent(QCloseEvent* event) {
    FormClose();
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

void TFormPVServer::RefreshLog() {
    Logs->setPlainText(EventLog::Instance().Lines().join('\n'));
}

}  // namespace pv
