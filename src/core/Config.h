// Server.ini: its keys and defaults, the default file, and the settings the running server
// keeps from it. The file is read once at start-up; the Settings dialog writes it and its
// changes take effect at the next start (but for TCPNoDelay, which the dialog applies at once).
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "platform/Profile.h"

namespace pv {

inline const QString kIniFileName = "Server.ini";
inline const QString kSectionOptions = "Options";
inline const QString kSectionNetwork = "NetWork";
inline const QString kSectionDataBases = "DataBases";
// "DataBase - " + n, one blank each side of the hyphen.
QString GroupSectionName(int n);

// One key of the default file, in the order the default file writes it.
struct DefaultKey {
    QString section;
    QString key;
    QString value;  // the default; Language is filled from the language value
};
// The keys of a new Server.ini, in writing order.
std::vector<DefaultKey> DefaultKeys();

// Settings in memory. They hold these values until start-up reads them, and keep them when
// start-up stops early.
struct Settings {
    std::int32_t LanguageValue = 0;  // 0 English, 1 Russian: what WriteDefaultIni stores
    std::int32_t ServerPort = 6340;
    std::int32_t BackPort = 6350;
    bool DirectSend = true;
    bool TCPNoDelay = true;
    std::int32_t ReconnectLimit = 3;
};
extern Settings g_settings;
// Puts the TCP no-delay switch into force for the connections made from now on (the Settings
// dialog does it when it opens; connections already open keep theirs).
void SetTCPNoDelay(bool on);
void ResetSettings();

// Writes the default keys and values, one key at a time, in their order. Throws IoError when
// the file cannot be written.
void WriteDefaultIni(ProfileFile& ini);

}  // namespace pv
