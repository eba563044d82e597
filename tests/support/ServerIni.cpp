/*
 * Builds ini text from an ordered list of sections, each an ordered list of key and value pairs.
 * The methods that change it look their section up through one function, which adds it when
 * missing, and return the object so that calls chain. Text then writes out whatever has been
 * gathered, without escaping.
 */
#include "support/ServerIni.h"

#include <algorithm>

namespace pvtest {

ServerIni::ServerIni() {
    sections_ = {
        {"Options", {{"Language", "0"}}},
        {"NetWork",
         {{"Port", "6340"},
          {"DirectSend", "1"},
          {"Reconnect", "5"},
          {"TCPNoDelay", "1"},
          {"Debug", "0"}}},
        {"DataBases", {{"Count", "0"}}},
    };
}

// The reference points into sections_, so it holds only until another section is added, which may
// move the vector's contents.
ServerIni::Keys& ServerIni::Find(const QString& section) {
    for (auto& [name, keys] : sections_)
        if (name == section) return keys;
    sections_.push_back({section, {}});
    return sections_.back().second;
}

ServerIni& ServerIni::Port(int port) {
    return Set("NetWork", "Port", QString::number(port));
}

ServerIni& ServerIni::Language(int language) {
    return Set("Options", "Language", QString::number(language));
}

ServerIni& ServerIni::Set(const QString& section, const QString& key, const QString& value) {
    Keys& keys = Find(section);
    for (auto& [k, v] : keys)
        if (k == key) {
            v = value;
            return *this;
        }
    keys.push_back({key, value});
    return *this;
}

// Removing from a section that does not exist still creates it, and its bare header then shows in
// the text.
ServerIni& ServerIni::Remove(const QString& section, const QString& key) {
    Keys& keys = Find(section);
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](auto& kv) { return kv.first == key; }),
               keys.end());
    return *this;
}

ServerIni& ServerIni::Section(const QString& section, const QStringList& lines) {
    Keys& keys = Find(section);
    keys.clear();
    for (const QString& line : lines) {
        // Splits at the first '=': "a=b=c" gives key "a" and value "b=c". Without one, left(-1)
        // returns the whole line as the key.
        qsizetype eq = line.indexOf('=');
        keys.push_back({line.left(eq), eq < 0 ? QString() : line.mid(eq + 1)});
    }
    return *this;
}

ServerIni& ServerIni::AddGroup(const QString& alias, const QStringList& users) {
    ++groups_;
    Set("DataBases", "Count", QString::number(groups_));
    Set("DataBases", "Alias" + QString::number(groups_), alias);
    const QString section = "DataBase - " + QString::number(groups_);
    // This clears the section, so the users must be added after it.
    Section(section, {"Name=", "Count=7", "CountArc=0", "Time Begin=9", "Time End=20", "Step=0",
                      "UserCount=" + QString::number(users.size()), "Archive Link=0"});
    for (qsizetype k = 0; k < users.size(); ++k)
        Set(section, "User_" + QString::number(k + 1), users[k]);
    return *this;
}

QString ServerIni::Text() const {
    QString text;
    for (const auto& [name, keys] : sections_) {
        if (!text.isEmpty()) text += "\n";
        text += "[" + name + "]\n";
        for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
    }
    return text;
}

}  // namespace pvtest
