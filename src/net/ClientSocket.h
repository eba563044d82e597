// A user's back-connection socket component: the server's own connection to the workstation's
// listener at BackPort. It is built closed at start-up with the user's address or host name;
// opening, closing and its events belong to the Sockets form.
#pragma once

#include <QString>

namespace pv {

class TClientSocket {
public:
    TClientSocket(QString address, QString host, int port)
        : address_(std::move(address)), host_(std::move(host)), port_(port) {}
    virtual ~TClientSocket() = default;

    // Numeric address when the user is configured by dotted address, else empty.
    const QString& Address() const { return address_; }
    // Host name to resolve when the user is configured by name, else empty.
    const QString& HostName() const { return host_; }
    int Port() const { return port_; }

    // Established and not yet closed.
    virtual bool Active() const { return false; }
    // Descriptor of the current connection, -1 when there is none.
    virtual int Handle() const { return -1; }

private:
    QString address_;
    QString host_;
    int port_;
};

}  // namespace pv
