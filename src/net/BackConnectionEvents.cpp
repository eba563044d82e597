// The back-connections' side of the connections: what happens when the server's connection to a
// workstation comes up, fails or goes, and what a user gets when it comes up.

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "net/BackConnection.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/File.h"

namespace pv {

// Runs from ConnectFinished once the state is Connected, so Handle() already gives the new
// descriptor by which the user is found. Exceptions stop here because the sink's events are
// noexcept.
void Connections::BackConnected(BackConnection& socket) noexcept {
    AssertUiThread();
    try {
        User* user = FindUserByBackSocket(socket.Handle());
        if (!user) {
            AddLog(Msg(Row::UnidentifiedConnect));
            return;
        }
        if (auto link = socket.Link()) SetNoDelay(link->Sock());
        BackConnectionUp(*user);
    } catch (...) {
    }
}

// Close() raises this before it releases the link, so the descriptor still leads to the user.
void Connections::BackDisconnected(BackConnection& socket) noexcept {
    AssertUiThread();
    try {
        UserDisconnected(socket.Handle(), ConnectionSide::Back);
    } catch (...) {
    }
}

void Connections::BackError(BackConnection& socket, int& errorCode) noexcept {
    AssertUiThread();
    try {
        User* user = FindUserByBackSocket(socket.Handle());
        if (!user) {
            AddLog(Msg(Row::UndefinedUserMessage) + SockErrName(errorCode));
            errorCode = 0;
            return;
        }
        // The code is kept in a local because the caller's copy is zeroed before the cases below
        // are told apart.
        const int code = errorCode;
        errorCode = 0;
        if (code == kWsaConnReset) {
            // On an established connection this runs BackDisconnected first, so the user is
            // already offline when the line is logged. A reset then also reaches the last else
            // branch and logs a second line.
            socket.Close();
            AddLog(Msg(Row::ResetConnection) + user->Host);
        }
        if (code == kWsaConnRefused) {
            // With a limit of 3 and a count of 0, three refusals each start a new connect and the
            // fourth gives up.
            if (user->ReconnectCount < Core().settings.ReconnectLimit) {
                ++user->ReconnectCount;
                try {
                    // Open() raises the attempt number, which keeps ConnectFinished from releasing
                    // the new connection when this handler returns.
                    socket.Open();
                } catch (...) {
                }
            } else {
                try {
                    AddLog(Msg(Row::NotResponding) + user->Host);
                    socket.Close();
                    user->ReconnectCount = 0;
                    // Giving up on the back-connection ends the workstation's incoming connection
                    // too.
                    CloseConnection(user->ServerHandle.load());
                } catch (...) {
                }
            }
        } else {
            AddLog(Msg(Row::ClientSocketError) + user->Host + " - " + SockErrName(code));
        }
    } catch (...) {
    }
}

void BackConnectionUp(User& user) {
    AssertUiThread();
    // UserDisconnected lowers this count only while Connected is set, so the two must change
    // together.
    ++Net().connectionCount;
    user.Connected = 1;
    user.ReconnectCount = 0;
    SetDirectoryOnline(user, true);
    SendToUsers(&user, Net().userDirectory.constData(),
                static_cast<std::int32_t>(Net().userDirectory.size()), QString(), ToUser);
    QByteArray status = StatusBody(user);
    SendToUsers(&user, status.constData(), static_cast<std::int32_t>(status.size()), QString(),
                ToAll);
    ShowConnections();
    // A mailbox index that can't be opened, or is empty, sends no notice.
    if (std::optional<File> index =
            OpenFileRetry(MailboxIndexPath(user.Host), OpenMode::Read, Net().workers)) {
        std::int64_t size = index->Size();
        index->Close();
        if (size > 0) {
            std::int32_t notice = kNewMailCode;
            SendToUsers(&user, &notice, 4, QString(), ToUser);
        }
    }
}

}  // namespace pv
