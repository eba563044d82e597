// The Settings dialog's copy of Server.ini, apart from its widgets: it reads the file into its
// own groups and users, makes the checks the dialog makes before it takes a user, and writes the
// copy back key by key. The widgets only show it and put what is typed into it, so the reading
// and writing rules can be tried without a window.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Profile.h"

namespace pv {

// The dialog's copy of one user: only the name and the host.
struct SettingsUser {
    QString UserName;
    QString Host;
};

// The dialog's copy of one group, the text fields exactly as typed or read.
struct SettingsGroup {
    QString Alias;
    QString Name;
    QString Count;
    QString CountArc;
    QString TimeBegin;
    QString TimeEnd;
    std::int32_t Step = 0;
    bool ArchiveLink = false;
    std::vector<SettingsUser> Users;
    std::int32_t UserCount = 0;  // as read at opening: which user keys saving deletes
    // Nobody edits it here, but it belongs to the group: when the group moves to another
    // section on save, its journal bound moves with it.
    std::optional<QString> JournalSize;
};

// Why a user cannot be added: its name or its host is taken.
enum class UserClash { None, Name, Host };

class SettingsModel {
  public:
    // Opens the file at path, writing the default file first when there is none, and reads the
    // language (numbers above 1 count as 1). Throws IoError when the file cannot be read or
    // the defaults cannot be written.
    void Open(const QString& path);
    // Reads the network options, the groups and their users. False when a value that must be
    // a number is not, or a count is below 0; what was read before it stays (the aliases of
    // every group once the group count has been read).
    bool Load();
    // Writes everything back, then deletes the aliases, group sections and user keys that the
    // smaller copy no longer uses. A single user without a name is no user. Throws IoError at
    // the first key that cannot be written; the keys before it stay written.
    void Save();
    // Lets go of the file.
    void Close() { ini_.reset(); }

    // A new group as the dialog makes it, appended.
    SettingsGroup& AddGroup(const QString& alias);
    void RemoveGroup(int i);
    // Group i, or null when there is none.
    SettingsGroup* GroupAt(int i);

    // Whether name or host is already taken: by the users of another group than shownGroup, or
    // by those shown for it (which may not be stored yet). Names first; both as typed.
    UserClash FindClash(int shownGroup, const std::vector<SettingsUser>& shown, const QString& name,
                        const QString& host) const;
    // A dotted address in its plain form ("192.168.001.010" is "192.168.1.10"); other hosts
    // as they are.
    static QString NormalisedHost(const QString& host);

    std::int32_t Language = 0;
    QString Port;
    bool DirectSend = true;
    bool TCPNoDelay = true;
    // TCPNoDelay as the file's number; nothing when it is not a number (then both switches
    // show on, and the one in force stays as it is).
    std::optional<std::int32_t> TCPNoDelayRead;
    std::vector<SettingsGroup> EditedGroups;
    std::int32_t LoadedGroupCount = 0;  // as read: which group keys saving deletes

  private:
    void LoadGroup(int n, SettingsGroup& group);
    void SaveGroup(int n, SettingsGroup& group);

    std::unique_ptr<ProfileFile> ini_;
};

}  // namespace pv
