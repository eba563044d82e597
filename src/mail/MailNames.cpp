// The words of a mail: recipient lists as the workstations write them, and the names of the
// message files the server makes for them.

#include <QDateTime>

#include "db/DbFile.h"
#include "mail/MailPacket.h"
#include "mail/MailboxStore.h"
#include "platform/File.h"

namespace pv {
namespace {

bool PathTaken(const MailboxStore& store, const QString& path) {
    // A directory of that name would make the rename fail, so it takes the name too.
    return store.Files().Exists(path) || DirectoryExists(path);
}

}  // namespace

// Only the stored-mail worker makes message files, one mail after the other, so a name found free
// stays free until it is used.
QString UniqueMessageName(const MailboxStore& store, const QString& name,
                          const QSet<QString>& chosen) {
    const QString stem = name.left(name.size() - 4);
    auto free = [&](const QString& s) {
        const QString path = store.PathOf(s);
        return !chosen.contains(s + ".mpv") && !PathTaken(store, path + ".mpv") &&
               !PathTaken(store, path + ".mpv.new~") && !PathTaken(store, path + ".fan");
    };
    if (free(stem)) return name;
    for (int n = 1;; ++n) {
        QString candidate = stem + "-" + QString::number(n);
        if (free(candidate)) return candidate + ".mpv";
    }
}

namespace {

QStringView Trimmed(QChar c, QStringView text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin] == c) ++begin;
    while (end > begin && text[end - 1] == c) --end;
    return text.mid(begin, end - begin);
}

}  // namespace

QString TrimChar(QChar c, const QString& text) {
    const QStringView kept = Trimmed(c, text);
    return kept.size() == text.size() ? text : kept.toString();
}

QList<QStringView> SplitListViews(QChar separator, QStringView text) {
    QList<QStringView> pieces = text.split(separator);
    if (text.endsWith(separator)) pieces.removeLast();
    for (QStringView& p : pieces) p = Trimmed(' ', p);
    return pieces;
}

void SplitList(QChar separator, const QString& text, QStringList& list) {
    const QList<QStringView> pieces = SplitListViews(separator, text);
    list.reserve(list.size() + pieces.size());
    for (QStringView p : pieces) list << p.toString();
}

QString MessageFileName(int position, std::int32_t tick, const QDateTime& when) {
    return QString::number(position) + QString::number(tick % 1000) +
           when.toString("yyMMddHHmmss") + ".mpv";
}

}  // namespace pv
