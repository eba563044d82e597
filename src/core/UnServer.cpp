/*
 * Runs start-up from Server.ini in a fixed order: language, network values, the list of groups,
 * then each group's section, users, template and database. The language comes before the first Msg
 * call, and the aliases come before the group sections because the error lines name a group by its
 * alias. A bad number travels as NotANumber: inside a group's section it ends only that section's
 * reading, while in the network or group list it ends the whole start-up sequence. Lesser failures
 * clear one success flag, which picks the final log line.
 */
#include "core/UnServer.h"

#include <exception>
#include <optional>

#include "core/Config.h"
#include "core/Dialogs.h"
#include "core/EventLog.h"
#include "core/MainWindow.h"
#include "core/Messages.h"
#include "db/Prepare.h"
#include "db/Records.h"
#include "net/Registry.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace pv {

QString ExeDir;
QString Pop3Dir;
std::atomic<bool> LoopEnded{false};
std::atomic<std::int32_t> ForwardFailures{0};

namespace {

bool g_headless = false;

// A value that must be a number and is not: the handler of the step that read it takes over.
struct NotANumber : std::exception {
    const char* what() const noexcept override { return "not a number"; }
};

// Throwing lets a reader list its fields without checks; whichever handler encloses the call
// decides how much is given up.
std::int32_t MustBeNumber(const QString& text) {
    auto v = StrToInt(text);
    if (!v) throw NotANumber();
    return *v;
}

// Step 10.1: the group's section. Throws NotANumber with the fields read so far kept.
void ReadGroupSection(const ProfileFile& ini, TMyDBUser& group, int n, std::int32_t& userTotal) {
    ProfileSection s = ini.ReadSection(GroupSectionName(n));
    group.Name = s.Value("Name");
    // The order of reads decides what survives a bad value: if CountArc fails, Name and Count are
    // set, but the times are not read and CreateUsers is not reached.
    group.Count = MustBeNumber(s.Value("Count"));
    group.CountArc = MustBeNumber(s.Value("CountArc"));
    group.TimeBegin = s.Value("Time Begin");
    group.TimeEnd = s.Value("Time End");
    group.Step = s.Value("Step");
    group.ArchiveLink = MustBeNumber(s.Value("Archive Link")) != 0 ? 1 : 0;
    std::int32_t users = MustBeNumber(s.Value("UserCount"));
    userTotal += users;
    group.UserCount = users;
    // A negative count must become 0 before the cast, since -1 as size_t would be an enormous
    // length.
    CreateUsers(group, users > 0 ? static_cast<std::size_t>(users) : 0);
}

// Step 10.3: the template, then the group's database when it has one. False when the template
// failed, which skips the rest of the step's handler.
bool PrepareGroup(TMyDBUser& group, bool& success) {
    // The times were kept as texts by ReadGroupSection and are first checked here. The database is
    // opened only after the template is built.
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
    // A group without a database still counts as prepared, so the caller goes on to its check for
    // an empty user list.
    if (group.Name.isEmpty()) return true;
    OpenGroupDatabase(group);
    return true;
}

}  // namespace

bool IsHeadless() {
    return g_headless;
}
void SetHeadless(bool headless) {
    g_headless = headless;
}

void InitServer() {
    bool success = true;
    std::int32_t userTotal = 0;

    Pop3Dir = ExeDir + "/POP3";
    // This stands outside the try block, so an exception from creating the directory leaves
    // InitServer instead of becoming a log line.
    if (!DirectoryExists(Pop3Dir)) CreateDirectory(Pop3Dir);

    try {
        const QString iniPath = ExeDir + "/" + kIniFileName;
        if (!FileExists(iniPath)) {
            g_settings.LanguageValue = ChooseLanguage();
            ProfileFile fresh(iniPath);
            WriteDefaultIni(fresh);
            // SelectLanguage has not run yet at this point, so the text is taken straight from a
            // built-in table rather than through Msg.
            const TMessageTable& table =
                g_settings.LanguageValue == kRussian ? MessagesRussian() : MessagesEnglish();
            AddLog(table[1].text());
        }

        ProfileFile ini(iniPath);

        auto language = StrToInt(ini.ReadSection(kSectionOptions).Value("Language"));
        // An unreadable language falls back to English and start-up continues, unlike the port
        // below, whose failure ends the sequence.
        SelectLanguage(language.value_or(kEnglish));

        AddLog(Msg(13));
        // The window pointer can be null, in which case the captions are skipped.
        if (FormPVServer) {
            FormPVServer->Button1->setText(Msg(14));
            FormPVServer->SetConnectionsCaption(Msg(15) + "0");
        }

        ProfileSection net = ini.ReadSection(kSectionNetwork);
        g_settings.ServerPort = MustBeNumber(net.Value("Port"));
        // Port 6340 gives back port 6350.
        g_settings.BackPort = g_settings.ServerPort + 10;
        g_settings.DirectSend = MustBeNumber(net.Value("DirectSend")) == 1;
        g_settings.TCPNoDelay = MustBeNumber(net.Value("TCPNoDelay")) == 1;
        g_settings.ReconnectLimit = StrToInt(net.Value("Reconnect")).value_or(5);

        ProfileSection dbs = ini.ReadSection(kSectionDataBases);
        std::int32_t count = MustBeNumber(dbs.Value("Count"));
        // With a negative count no groups are made, and neither loop below runs, as both compare
        // against the signed count.
        CreateGroups(count > 0 ? static_cast<std::size_t>(count) : 0);
        for (std::int32_t n = 1; n <= count; ++n)
            Groups[static_cast<std::size_t>(n - 1)].Alias = dbs.Value("Alias" + QString::number(n));

        for (std::int32_t i = 0; i < count; ++i) {
            TMyDBUser& group = Groups[static_cast<std::size_t>(i)];
            // Catching inside the loop keeps a bad section from stopping the later groups; this
            // group still goes through the user and template steps.
            try {
                ReadGroupSection(ini, group, i + 1, userTotal);
            } catch (const NotANumber&) {
                AddLog(Msg(6) + group.Alias);
                success = false;
            }

            if (!group.Users.empty()) {
                ProfileSection s = ini.ReadSection(GroupSectionName(i + 1));
                // User keys count from 1, so k runs from 1 to the number of users made. A user
                // that fails clears the flag and the rest are still built.
                for (std::size_t k = 1; k <= group.Users.size(); ++k)
                    if (!BuildUser(i, static_cast<int>(k), s.Value("User_" + QString::number(k))))
                        success = false;
            }

            // PrepareGroup stands first so that it runs for each group. userTotal is a running
            // sum: with 0 users in the first group and 3 in the second, the line can appear after
            // the first only.
            if (PrepareGroup(group, success) && userTotal == 0) AddLog(Msg(75));
        }

        AddLog(success ? Msg(10) : Msg(11));
    } catch (const std::exception&) {
        // Reached when a required number outside the group sections is bad, or on another standard
        // exception; it replaces the verdict above, and groups not yet handled stay unprepared.
        AddLog(Msg(12));
    }
}

}  // namespace pv
