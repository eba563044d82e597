#include "app/Startup.h"

#include <QFileInfo>
#include <cstdio>
#include <exception>

#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/ServerFrames.h"
#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/Journal.h"
#include "db/PrepareAndRecover.h"
#include "db/Records.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/NetState.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "proto/Requests.h"

namespace pv {

namespace {

// A value that must be a number and is not: the handler of the step that read it takes over.
struct NotANumber : std::exception {
    const char* what() const noexcept override { return "not a number"; }
};

std::int32_t MustBeNumber(const QString& text) {
    auto v = StrToInt(text);
    if (!v) throw NotANumber();
    return *v;
}

// Reads one group's section. A value that is not a number throws NotANumber and leaves the
// fields read before it in place, so the log and the verdict see how far the group got.
void ReadGroupSection(const ProfileFile& ini, Group& group, int n, std::int32_t& userTotal) {
    ProfileSection s = ini.ReadSection(GroupSectionName(n));
    group.JournalLimit = JournalLimitFromSetting(ValueOf(s, key::JournalSize));
    group.Name = ValueOf(s, key::Name);
    group.Count = MustBeNumber(ValueOf(s, key::DaysKept));
    group.CountArc = MustBeNumber(ValueOf(s, key::ArchiveDays));
    group.TimeBegin = ValueOf(s, key::TimeBegin);
    group.TimeEnd = ValueOf(s, key::TimeEnd);
    group.Step = ValueOf(s, key::Step);
    group.ArchiveLink = MustBeNumber(ValueOf(s, key::ArchiveLink)) != 0 ? 1 : 0;
    std::int32_t users = MustBeNumber(ValueOf(s, key::UserCount));
    userTotal += users;
    group.UserCount = users;
    CreateUsers(group, users > 0 ? static_cast<std::size_t>(users) : 0);
}

// Whether the server may write the group's files: the database, its archive, and their directory,
// where the change journal and the work files of a move or a restructure are made. A file or a
// place it may only read (a read-only file system, as a service's sandbox shows every place it
// was not given, or no right to it) opens for reading all the same, and every change would be
// refused later; the first one found is logged, so that the verdict says so before anyone works.
bool GroupWritable(const Group& group) {
    const QFileInfo database(group.Name);
    const QString paths[] = {database.absoluteFilePath(),
                             QFileInfo(ArchivePath(group.Name)).absoluteFilePath(),
                             database.absolutePath()};
    for (const QString& path : paths) {
        if (!FileExists(path) && !DirectoryExists(path)) continue;
        if (const int err = WriteAccessError(path)) {
            AddLog(Msg(Row::DatabaseNotWritable) + group.Alias + " (" + path + ": " +
                   QString::fromLocal8Bit(ErrnoText(err).c_str()) + ")");
            return false;
        }
    }
    return true;
}

// The template, then the group's database when it has one. A template that cannot be built
// (hours or step not numbers) leaves the group without a database: false, and the caller skips
// the rest of that group's start-up.
bool PrepareGroup(Group& group, bool& success) {
    try {
        std::int32_t begin = MustBeNumber(group.TimeBegin);
        std::int32_t end = MustBeNumber(group.TimeEnd);
        std::int32_t step = MustBeNumber(group.Step);
        BuildTemplate(group.Template, begin, end, step);
    } catch (const std::exception&) {
        AddLog(Msg(Row::IncorrectTimeParameters) + group.Alias);
        success = false;
        return false;
    }
    if (group.Name.isEmpty()) return true;
    if (!GroupWritable(group)) success = false;
    OpenGroupDatabase(group);
    return true;
}

// Server.ini, written with the defaults first when it is missing.
ProfileFile OpenServerIni(const QString& iniPath) {
    if (FileExists(iniPath)) return ProfileFile(iniPath);
    if (Core().lookOnly) {
        // Nobody is asked and nothing is written: the defaults are looked at in memory.
        LookOnlyNote(iniPath + " missing; start-up writes the default file (the " +
                     "language asked for) and reads it as below");
        Core().settings.LanguageValue = kEnglish;
        ProfileFile fresh(iniPath);
        fresh.KeepInMemory();
        WriteDefaultIni(fresh);
        return fresh;
    }
    Core().settings.LanguageValue = ChooseLanguage();
    {
        ProfileFile created(iniPath);
        WriteDefaultIni(created);
    }
    const MessageTable& table =
        Core().settings.LanguageValue == kRussian ? MessagesRussian() : MessagesEnglish();
    AddLog(table[static_cast<int>(Row::CreatedServerIni)].text());
    return ProfileFile(iniPath);
}

// [NetWork]. A value that must be a number and is not leaves the ones after it as they were.
void ReadNetwork(const ProfileFile& ini) {
    ProfileSection net = ini.ReadSection(SectionName(SettingSection::NetWork));
    Core().settings.ServerPort = MustBeNumber(ValueOf(net, key::Port));
    Core().settings.BackPort = Core().settings.ServerPort + 10;
    Core().settings.DirectSend = MustBeNumber(ValueOf(net, key::DirectSend)) == 1;
    Core().settings.TCPNoDelay = MustBeNumber(ValueOf(net, key::TCPNoDelay)) == 1;
    Core().settings.ReconnectLimit = NumberOrDefault(key::Reconnect, ValueOf(net, key::Reconnect));
    const auto kib = [&net](const SettingKey& k) {
        return std::int64_t{NumberOrDefault(k, ValueOf(net, k))} * 1024;
    };
    // A frame's length is an int32: a limit above it limits nothing more.
    Core().settings.MailSizeLimit = std::min<std::int64_t>(kib(key::MailSizeLimit), kNoHigh);
    Core().settings.MailWaitingLimit = kib(key::MailWaitingLimit);
}

}  // namespace

bool InitServer(const ServerFrames& frames, MainWindow* window, Row* verdict) {
    AssertUiThread();
    bool success = true;
    Row said = Row::InitializationOk;
    std::int32_t userTotal = 0;

    // Reception hands complete bodies up to the request and mail layers.
    Net().reception.SetFrameHandler(&frames);

    Core().pop3Dir = Core().exeDir + "/POP3";
    if (!DirectoryExists(Core().pop3Dir)) {
        if (Core().lookOnly)
            LookOnlyNote("POP3 directory missing; start-up creates " + Core().pop3Dir);
        else
            CreatePrivateDirectory(Core().pop3Dir);
    }

    try {
        const ProfileFile ini = OpenServerIni(Core().exeDir + "/" + kIniFileName);

        const ProfileSection options = ini.ReadSection(SectionName(SettingSection::Options));
        const int language = NumberOrDefault(key::Language, ValueOf(options, key::Language));
        SelectLanguage(language);

        AddLog(Msg(Row::Start));
        if (window) {
            UseToolkitLanguage(language);
            window->settingsButton->setText(Msg(Row::SettingsButton));
            window->SetConnectionsCaption(Msg(Row::ConnectionsCaption) + "0");
        }

        ReadNetwork(ini);

        ProfileSection dbs = ini.ReadSection(SectionName(SettingSection::DataBases));
        std::int32_t count = MustBeNumber(ValueOf(dbs, key::GroupCount));
        CreateGroups(count > 0 ? static_cast<std::size_t>(count) : 0);
        for (std::int32_t n = 1; n <= count; ++n)
            Net().groups[static_cast<std::size_t>(n - 1)].Alias = ValueOf(dbs, key::Alias, n);

        for (std::int32_t i = 0; i < count; ++i) {
            Group& group = Net().groups[static_cast<std::size_t>(i)];
            try {
                ReadGroupSection(ini, group, i + 1, userTotal);
            } catch (const NotANumber&) {
                AddLog(Msg(Row::IncorrectDatabaseParameters) + group.Alias);
                success = false;
            }

            if (!group.Users.empty()) {
                ProfileSection s = ini.ReadSection(GroupSectionName(i + 1));
                for (std::size_t k = 1; k <= group.Users.size(); ++k)
                    if (!BuildUser(i, static_cast<int>(k),
                                   ValueOf(s, key::User, static_cast<int>(k))))
                        success = false;
            }

            if (PrepareGroup(group, success) && userTotal == 0) AddLog(Msg(Row::UserListEmpty));
        }

        said = success ? Row::InitializationOk : Row::InitializationWithErrors;
        AddLog(Msg(said));
    } catch (const std::exception&) {
        said = Row::InitializationSettingsError;
        AddLog(Msg(said));
        success = false;
    }
    if (verdict) *verdict = said;
    // Before the listener opens: the spool files of frames the last run was receiving, and the
    // entries a delivery it did not finish left beside the index.
    if (!Core().lookOnly) {
        const MailboxStore& mailboxes = frames.StoredMail().Mailboxes();
        RecoverMailboxes(mailboxes);
        CountMailboxes(mailboxes, Net().groups);
    }
    return success;
}

void LookOnlyNote(const QString& text) {
    std::fputs(("note: " + text + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace pv
