/*
 * Turns rows of the key table into section names, key names and values, and splits or joins the
 * user texts stored under them. ValueOf looks up by KeyName, so reading and naming a key share one
 * spelling.
 */
#include "core/SettingsKeys.h"

#include "platform/Text.h"

namespace pv {

namespace {
const QString kSeparator = "::";
}  // namespace

QString DefaultValue(const SettingKey& k) {
    return QString::fromLatin1(k.value.data(), static_cast<qsizetype>(k.value.size()));
}

QString SectionName(SettingSection section, int n) {
    switch (section) {
        case SettingSection::Options:
            return "Options";
        case SettingSection::NetWork:
            return "NetWork";
        case SettingSection::DataBases:
            return "DataBases";
        case SettingSection::Group:
            break;
    }
    // One blank each side of the hyphen.
    return QString("DataBase - %1").arg(n);
}

QString GroupSectionName(int n) {
    return SectionName(SettingSection::Group, n);
}

QString KeyName(const SettingKey& k, int n) {
    const QString name = QString::fromLatin1(k.name.data(), static_cast<qsizetype>(k.name.size()));
    return k.numbered ? name + QString::number(n) : name;
}

QString ValueOf(const ProfileSection& section, const SettingKey& k, int n) {
    return section.Value(KeyName(k, n));
}

std::int32_t NumberOrDefault(const SettingKey& k, const QString& value) {
    const std::optional<std::int32_t> v = StrToInt(value);
    // A number outside the range is replaced, not clamped: JournalSize 0 lies below 1 and becomes
    // 1024.
    if (!v || *v < k.low || *v > k.high) return DefaultNumber(k);
    return *v;
}

UserValue SplitUserValue(const QString& value) {
    // The first separator decides: "pc1::Ann" is cut at 3 and the name starts at 5, while "-Ann"
    // has none and gives an empty host and "Ann". A later "::" stays in the name.
    const qsizetype at = value.indexOf(kSeparator);
    if (at < 0) return {QString(), value.mid(1)};
    return {value.left(at), value.mid(at + kSeparator.size())};
}

QString JoinUserValue(const QString& host, const QString& name) {
    return host + kSeparator + name;
}

}  // namespace pv
