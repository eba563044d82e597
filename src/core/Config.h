// Server.ini: the default file, and the settings the running server keeps from it (its keys
// and their defaults are the table in SettingsKeys.h). The file is read once at start-up; the
// Settings dialog writes it and its changes take effect at the next start (but for TCPNoDelay,
// which the dialog applies at once).
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "core/SettingsKeys.h"
#include "platform/Profile.h"

namespace pv {

// One key of the default file, in the order the default file writes it.
struct DefaultKey {
    QString section;
    QString key;
    QString value;  // the default; Language is filled from the language value
};
// The keys of a new Server.ini, in writing order: the table's keys marked for the default file.
std::vector<DefaultKey> DefaultKeys();

// Settings in memory (held in CoreState).
struct Settings {
    std::int32_t LanguageValue = 0;  // 0 English, 1 Russian: what WriteDefaultIni stores
    std::int32_t ServerPort = 6340;
    std::int32_t BackPort = 6350;
    bool DirectSend = true;
    bool TCPNoDelay = true;
    std::int32_t ReconnectLimit = 3;
    // Bytes: the largest frame taken (a larger one is refused at its length), and the mail
    // waiting in memory to be stored, across all connections, past which the connections that
    // send mail are not read until it drains.
    std::int64_t MailSizeLimit = std::int64_t{64} << 20;
    std::int64_t MailWaitingLimit = std::int64_t{64} << 20;
};
// Writes the default keys and values, one key at a time, in their order, the language as settings
// hold it. Throws IoError when the file cannot be written.
void WriteDefaultIni(ProfileFile& ini, const Settings& settings);

}  // namespace pv
