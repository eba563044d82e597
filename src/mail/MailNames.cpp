// The words of a mail: recipient lists as the workstations write them.

#include "mail/MailPacket.h"

namespace pv {
namespace {

// The result points into text's own characters and must not outlive them; a text of nothing but c
// gives an empty view.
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
    // Checked before the blanks go: "a,b," gives two pieces, while "a,b, " ends in a blank and
    // keeps an empty third.
    if (text.endsWith(separator)) pieces.removeLast();
    for (QStringView& p : pieces) p = Trimmed(' ', p);
    return pieces;
}

void SplitList(QChar separator, const QString& text, QStringList& list) {
    const QList<QStringView> pieces = SplitListViews(separator, text);
    list.reserve(list.size() + pieces.size());
    // Deep copies, so list stays valid once text is gone.
    for (QStringView p : pieces) list << p.toString();
}

}  // namespace pv
