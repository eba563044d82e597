// Frames from the server for a person (text) and for scripts (one JSON object each): the user
// directory, status changes, identify replies, days, notices, refusals, changes passed on from
// other workstations, new-mail notices and mail.
#pragma once

#include <QJsonObject>
#include <QString>

#include "ws/Workstation.h"

namespace pvws {

struct Decoded {
    QString Text;
    QJsonObject Json;  // always has "type"
};

Decoded Decode(const Frame& frame);
QString Describe(const Frame& frame);

// Mail frames (code 4000) have their own decoder, beside the mail commands.
Decoded DecodeMail(const Frame& frame);

}  // namespace pvws
