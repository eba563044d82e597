// The routes of complete bodies out of reception: requests to the dispatcher, which hands a
// mailbox request on to the mail layer's delivery, and mail packets to the mail layer's
// stored-mail queue. Part of the server's state (ServerState); a test that runs a server
// makes its own. UI thread.
#pragma once

#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "mail/StoredMailQueue.h"
#include "net/Reception.h"
#include "proto/Requests.h"

namespace pv {

class ServerFrames final : public FrameHandler, public MailboxSender {
  public:
    // storedMail outlives it.
    explicit ServerFrames(StoredMailQueue& storedMail) : storedMail_(storedMail) {}

    void DatabaseRequest(User& user, const QString& host, const std::uint8_t* body,
                         std::int32_t length) const noexcept override {
        HandleDBRequest(user, host, body, length, this);
    }
    void MailPacket(User& user, const QString& host, MailBody& body,
                    const QString& spoolName) const noexcept override {
        HandleMailPacket(storedMail_, user, host, body, spoolName);
    }
    void SendMailbox(User& user) const REQUIRES(kUiThread) override {
        StartMailboxSend(storedMail_.Mailboxes(), user);
    }

    StoredMailQueue& StoredMail() const { return storedMail_; }

  private:
    StoredMailQueue& storedMail_;
};

}  // namespace pv
