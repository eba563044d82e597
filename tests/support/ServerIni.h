// Server.ini for a test, built from the server's own defaults: only what a test changes is
// written in the test. Sections and keys keep the order they were added in.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace pvtest {

class ServerIni {
  public:
    // [Options] Language=0; [NetWork] Port=6340, DirectSend=1, Reconnect=5, TCPNoDelay=1,
    // Debug=0; [DataBases] Count=0.
    ServerIni();

    ServerIni& Port(int port);
    ServerIni& Language(int language);
    // Sets a key (appended when new; the section too).
    ServerIni& Set(const QString& section, const QString& key, const QString& value);
    ServerIni& Remove(const QString& section, const QString& key);
    // Replaces a section's lines with these, given as "key=value".
    ServerIni& Section(const QString& section, const QStringList& lines);
    // Adds the next group: its "DataBase - n" section with the default keys (no database file,
    // 9 to 20 hourly), its users ("address::Name") as User_k, and Count and Alias<n> under
    // [DataBases].
    ServerIni& AddGroup(const QString& alias, const QStringList& users = {});

    QString Text() const;

  private:
    using Keys = std::vector<std::pair<QString, QString>>;
    Keys& Find(const QString& section);
    std::vector<std::pair<QString, Keys>> sections_;
    int groups_ = 0;
};

}  // namespace pvtest
