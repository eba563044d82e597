/*
 * Builds the first contents of Server.ini from the settings table: DefaultKeys selects and names
 * the entries in table order, and WriteDefaultIni writes them, replacing one value.
 */
#include "core/Config.h"

namespace pv {

std::vector<DefaultKey> DefaultKeys() {
    std::vector<DefaultKey> keys;
    for (const SettingKey* k : kSettingKeys) {
        if (!k->inDefaultFile) continue;
        // A new file has one group and names its first alias only.
        keys.push_back({SectionName(k->section, 1), KeyName(*k, 1), DefaultValue(*k)});
    }
    return keys;
}

void WriteDefaultIni(ProfileFile& ini, const Settings& settings) {
    const QString languageSection = SectionName(key::Language.section);
    const QString languageKey = KeyName(key::Language);
    for (const DefaultKey& k : DefaultKeys()) {
        QString value = k.value;
        // Language alone ignores its table default: a LanguageValue of 1 gives "1", anything else,
        // even 2, gives "0".
        if (k.section == languageSection && k.key == languageKey)
            value = settings.LanguageValue == 1 ? "1" : "0";
        ini.WriteString(k.section, k.key, value);
    }
}

}  // namespace pv
