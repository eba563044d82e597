// The hidden Sockets form: owner of the listening socket and of every connection.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <map>
#include <memory>

namespace pv {

class TFormSocksServer : public QObject {
    Q_OBJECT
public:
    explicit TFormSocksServer(QObject* parent = nullptr);
    ~TFormSocksServer() override;

    QString Caption() const { return caption_; }
    // Opens ServerSocket1 on all addresses at port. Throws IoError (with errno) when it cannot.
    void Listen(int port);

private:
    void FormCreate();
    void Accept();
    QString caption_;
    int listenFd_ = -1;
    std::unique_ptr<QSocketNotifier> acceptNotifier_;
    std::map<int, std::unique_ptr<QSocketNotifier>> connections_;
};

extern TFormSocksServer* FormSocksServer;

}  // namespace pv
