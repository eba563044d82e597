/*
 * Reorders and trims a copy of the event log's lines, leaving the log unchanged.
 */
#include "support/LogTexts.h"

#include <algorithm>

#include "core/EventLog.h"

namespace pvtest {

QString WithoutTime(const QString& line) {
    qsizetype blank = line.indexOf(' ');
    // Only the first blank splits: "10:00 a b" gives "a b".
    return blank >= 0 ? line.mid(blank + 1) : line;
}

QStringList LogTexts() {
    QStringList texts = pv::EventLog::Instance().Lines();  // newest first
    std::reverse(texts.begin(), texts.end());
    for (QString& t : texts) t = WithoutTime(t);
    return texts;
}

}  // namespace pvtest
