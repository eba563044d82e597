/*
 * Turns a data directory into report lines, working from the ini file down to the files it names.
 * DataDirStatus first gathers the accepted users over every group, then sizes up their mailboxes,
 * and last has GroupLines describe each group in ini order. The later passes depend on the first,
 * since a mailbox file is found by the lower-cased host kept there. Missing files become words or
 * zeros in the report, and a database that cannot be read costs only its own lines.
 */
#include "Status.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "Inspect.h"
#include "core/SettingsKeys.h"
#include "db/Journal.h"
#include "db/PrepareAndRecover.h"
#include "mail/Mailbox.h"
#include "platform/Cp1251.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace pvdb {

namespace {

// Index and side file are read as bare arrays of this record, so a change to the struct's layout
// changes every count here. It is signed to match the file sizes and offsets it is used with.
constexpr std::int64_t kEntrySize = sizeof(pv::MailboxEntry);

struct ConfiguredUser {
    QString name, host;
};

// A number from the file; what start-up would stop at counts as none here, since the figures
// are wanted even from a file the server would refuse.
int CountOf(const pv::ProfileSection& s, const pv::SettingKey& k) {
    // Text that is no number and a negative number both give 0, so the loops that run from 1 to
    // the count do nothing: "-3" becomes 0.
    return std::max(pv::StrToInt(pv::ValueOf(s, k)).value_or(0), 0);
}

// The entries of a side file a delivery left that still name a message: the next start puts
// them back into the index.
std::int64_t UnfinishedDelivery(const QString& sidePath) {
    if (!pv::FileExists(sidePath)) return 0;
    const QByteArray bytes = pv::ReadWholeFile(sidePath);
    std::int64_t n = 0;
    // The bound leaves out a partial entry at the end: a file of two and a half entries is read as
    // two.
    for (qsizetype at = 0; at + kEntrySize <= bytes.size(); at += kEntrySize) {
        pv::MailboxEntry e;
        // Copied out because the byte array promises no alignment for the struct.
        std::memcpy(&e, bytes.constData() + at, sizeof e);
        if (!e.FileName.text().isEmpty()) ++n;
    }
    return n;
}

QString SizeOrNone(const QString& path) {
    // A negative size means there is no size to give; an empty file still shows as "0 bytes".
    const std::int64_t size = pv::FileSizeOf(path);
    return size < 0 ? QString("none") : QString("%1 bytes").arg(size);
}

// What a day file holds, from the facts the tool's look at it gives.
QStringList DayFileLines(const QString& path) {
    QStringList out;
    Findings f = InspectDays(path);
    // Facts are picked by the words they start with, so rewording them in InspectDays would drop
    // them here without an error.
    for (const QString& fact : f.facts)
        if (fact.startsWith("records: ") || fact.startsWith("first date: ") ||
            fact.startsWith("last date: "))
            out << "  " + fact;
    if (!f.problems.isEmpty())
        out << QString("  problems: %1 (planvora-db check %2)")
                   .arg(f.problems.size())
                   .arg(QFileInfo(path).fileName());
    return out;
}

QStringList GroupLines(const pv::ProfileFile& ini, const QString& dir, int n,
                       const QString& alias) {
    const pv::ProfileSection s = ini.ReadSection(pv::GroupSectionName(n));
    const QString name = pv::ValueOf(s, pv::key::Name);
    if (name.isEmpty()) return {"group " + alias + ": no database"};
    QStringList out{"group " + alias + ": " + name};
    // A relative name is resolved against the data directory, while an absolute one stays as it
    // is.
    const QString path = QFileInfo(QDir(dir), name).absoluteFilePath();
    if (!pv::FileExists(path)) {
        out << "  database missing";
        return out;
    }
    // Caught per group, so that the sizes below and the groups after it are still reported.
    // DayFileLines returns its list whole, so a throw leaves none of its lines behind.
    try {
        out << DayFileLines(path);
    } catch (const std::exception& e) {
        out << "  database unreadable: " + QString::fromLocal8Bit(e.what());
    }
    const QString archive = pv::ArchivePath(path);
    out << "  archive: " + SizeOrNone(archive);
    out << "  journal: " + SizeOrNone(pv::JournalPath(path));
    out << "  older journal: " + SizeOrNone(pv::JournalAsidePath(path));
    return out;
}

}  // namespace

std::optional<QStringList> DataDirStatus(const QString& dataDir) {
    const QString iniPath = dataDir + "/" + pv::kIniFileName;
    if (!pv::FileExists(iniPath)) return std::nullopt;
    const pv::ProfileFile ini(iniPath);
    const pv::ProfileSection dbs = ini.ReadSection(pv::SectionName(pv::SettingSection::DataBases));
    const int groups = CountOf(dbs, pv::key::GroupCount);

    // The users start-up accepts: a name and a host, neither used by a user before.
    std::vector<ConfiguredUser> users;
    int refused = 0;
    QSet<QString> names, hosts;
    for (int n = 1; n <= groups; ++n) {
        const pv::ProfileSection s = ini.ReadSection(pv::GroupSectionName(n));
        const int count = CountOf(s, pv::key::UserCount);
        for (int k = 1; k <= count; ++k) {
            // Both sets span all groups, so a user repeated in another group is refused too. Hosts
            // are compared in lower case, names exactly as written.
            const pv::UserValue v = pv::SplitUserValue(pv::ValueOf(s, pv::key::User, k));
            const QString host = pv::LowerCase(v.host);
            const bool valid = !v.name.isEmpty() && !host.isEmpty() && !names.contains(v.name) &&
                               !hosts.contains(host);
            // Recorded after the test, or each user would clash with itself, and recorded for
            // refused users as well: after A on pc1, A on pc2 is refused, and then B on pc2 is
            // refused because pc2 is already taken.
            names.insert(v.name);
            hosts.insert(host);
            if (valid)
                users.push_back({v.name, host});
            else
                ++refused;
        }
    }

    QStringList lines;
    lines << QString("users configured: %1").arg(users.size());
    if (refused)
        lines << QString("users refused: %1 (a name or host empty, or used before)").arg(refused);

    const QString pop3 = dataDir + "/POP3";
    std::int64_t total = 0;
    QStringList mailboxes;
    for (const ConfiguredUser& u : users) {
        const QString index = pop3 + "/" + u.host + ".bin";
        // The negative size of a missing index is raised to 0, and the division drops a partial
        // last entry.
        const std::int64_t entries = std::max<std::int64_t>(pv::FileSizeOf(index), 0) / kEntrySize;
        total += entries;
        QString line = QString("mailbox %1 (%2): %3").arg(u.name, u.host).arg(entries);
        if (!pv::FileExists(index)) line += " (no index yet)";
        // These entries are shown apart and not added to the total, which counts only what the
        // index holds.
        if (const std::int64_t left = UnfinishedDelivery(index + ".out"))
            line += QString(", and %1 in a delivery left unfinished").arg(left);
        mailboxes << line;
    }
    lines << QString("messages waiting: %1").arg(total);
    lines << mailboxes;

    for (int n = 1; n <= groups; ++n) {
        const QString alias = pv::ValueOf(dbs, pv::key::Alias, n);
        lines << GroupLines(ini, dataDir, n, alias);
    }
    return lines;
}

}  // namespace pvdb
