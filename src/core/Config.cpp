#include "core/Config.h"

namespace pv {

Settings g_settings;

void ResetSettings() {
    g_settings = Settings{};
}

void SetTCPNoDelay(bool on) {
    g_settings.TCPNoDelay = on;
}

QString GroupSectionName(int n) {
    return QString("DataBase - %1").arg(n);
}

std::vector<DefaultKey> DefaultKeys() {
    const QString g1 = GroupSectionName(1);
    return {
        {kSectionOptions, "Language", "0"},
        {kSectionNetwork, "Port", "6340"},
        {kSectionNetwork, "DirectSend", "1"},
        {kSectionNetwork, "Reconnect", "5"},
        {kSectionNetwork, "TCPNoDelay", "1"},
        {kSectionNetwork, "Debug", "0"},
        {kSectionDataBases, "Count", "1"},
        {kSectionDataBases, "Alias1", "First Group"},
        {g1, "Name", ""},
        {g1, "Count", "7"},
        {g1, "CountArc", "0"},
        {g1, "Time Begin", "9"},
        {g1, "Time End", "20"},
        {g1, "Step", "0"},
        {g1, "UserCount", "0"},
        {g1, "Archive Link", "0"},
    };
}

void WriteDefaultIni(ProfileFile& ini) {
    for (const DefaultKey& k : DefaultKeys()) {
        QString value = k.value;
        if (k.section == kSectionOptions && k.key == "Language")
            value = g_settings.LanguageValue == 1 ? "1" : "0";
        ini.WriteString(k.section, k.key, value);
    }
}

}  // namespace pv
