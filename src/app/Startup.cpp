#include "app/Startup.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "core/Config.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/Paths.h"
#include "db/Journal.h"
#include "db/Prepare.h"
#include "db/Records.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "platform/UiThread.h"
#include "proto/Requests.h"

namespace pv {

std::atomic<bool> LoopEnded{false};
std::atomic<std::int32_t> ForwardFailures{0};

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
    group.JournalLimit = JournalLimitFromSetting(s.Value("JournalSize"));
    group.Name = s.Value("Name");
    group.Count = MustBeNumber(s.Value("Count"));
    group.CountArc = MustBeNumber(s.Value("CountArc"));
    group.TimeBegin = s.Value("Time Begin");
    group.TimeEnd = s.Value("Time End");
    group.Step = s.Value("Step");
    group.ArchiveLink = MustBeNumber(s.Value("Archive Link")) != 0 ? 1 : 0;
    std::int32_t users = MustBeNumber(s.Value("UserCount"));
    userTotal += users;
    group.UserCount = users;
    CreateUsers(group, users > 0 ? static_cast<std::size_t>(users) : 0);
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
        AddLog(Msg(9) + group.Alias);
        success = false;
        return false;
    }
    if (group.Name.isEmpty()) return true;
    OpenGroupDatabase(group);
    return true;
}

}  // namespace

bool InitServer() {
    AssertUiThread();
    bool success = true;
    std::int32_t userTotal = 0;

    // Reception hands complete bodies up to the request and mail layers.
    SetPacketHandlers({HandleDBRequest, HandleMailPacket});
    SetMailboxSender(StartMailboxSend);

    Pop3Dir = ExeDir + "/POP3";
    if (!DirectoryExists(Pop3Dir)) {
        if (IsLookOnly())
            LookOnlyNote("POP3 directory missing; start-up creates " + Pop3Dir);
        else
            CreateDirectory(Pop3Dir);
    }

    try {
        const QString iniPath = ExeDir + "/" + kIniFileName;
        std::optional<ProfileFile> fresh;
        if (!FileExists(iniPath)) {
            if (IsLookOnly()) {
                // Nobody is asked and nothing is written: the defaults are looked at in memory.
                LookOnlyNote(iniPath + " missing; start-up writes the default file (the " +
                             "language asked for) and reads it as below");
                g_settings.LanguageValue = kEnglish;
                fresh.emplace(iniPath);
                fresh->KeepInMemory();
                WriteDefaultIni(*fresh);
            } else {
                g_settings.LanguageValue = ChooseLanguage();
                ProfileFile created(iniPath);
                WriteDefaultIni(created);
                const MessageTable& table =
                    g_settings.LanguageValue == kRussian ? MessagesRussian() : MessagesEnglish();
                AddLog(table[1].text());
            }
        }

        const ProfileFile ini = fresh ? std::move(*fresh) : ProfileFile(iniPath);

        auto language = StrToInt(ini.ReadSection(kSectionOptions).Value("Language"));
        SelectLanguage(language.value_or(kEnglish));

        AddLog(Msg(13));
        if (g_mainWindow) {
            g_mainWindow->settingsButton->setText(Msg(14));
            g_mainWindow->SetConnectionsCaption(Msg(15) + "0");
        }

        ProfileSection net = ini.ReadSection(kSectionNetwork);
        g_settings.ServerPort = MustBeNumber(net.Value("Port"));
        g_settings.BackPort = g_settings.ServerPort + 10;
        g_settings.DirectSend = MustBeNumber(net.Value("DirectSend")) == 1;
        g_settings.TCPNoDelay = MustBeNumber(net.Value("TCPNoDelay")) == 1;
        g_settings.ReconnectLimit = StrToInt(net.Value("Reconnect")).value_or(5);

        ProfileSection dbs = ini.ReadSection(kSectionDataBases);
        std::int32_t count = MustBeNumber(dbs.Value("Count"));
        CreateGroups(count > 0 ? static_cast<std::size_t>(count) : 0);
        for (std::int32_t n = 1; n <= count; ++n)
            Groups[static_cast<std::size_t>(n - 1)].Alias = dbs.Value("Alias" + QString::number(n));

        for (std::int32_t i = 0; i < count; ++i) {
            Group& group = Groups[static_cast<std::size_t>(i)];
            try {
                ReadGroupSection(ini, group, i + 1, userTotal);
            } catch (const NotANumber&) {
                AddLog(Msg(6) + group.Alias);
                success = false;
            }

            if (!group.Users.empty()) {
                ProfileSection s = ini.ReadSection(GroupSectionName(i + 1));
                for (std::size_t k = 1; k <= group.Users.size(); ++k)
                    if (!BuildUser(i, static_cast<int>(k), s.Value("User_" + QString::number(k))))
                        success = false;
            }

            if (PrepareGroup(group, success) && userTotal == 0) AddLog(Msg(75));
        }

        AddLog(success ? Msg(10) : Msg(11));
    } catch (const std::exception&) {
        AddLog(Msg(12));
        success = false;
    }
    // A delivery the last run did not finish left its entries beside the index. They go back
    // before the port opens, whatever the verdict (the server listens either way), so that the
    // first workstation to log in finds its mail.
    if (!IsLookOnly()) RecoverMailboxes();
    return success;
}

void LookOnlyNote(const QString& text) {
    std::fputs(("note: " + text + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace pv
