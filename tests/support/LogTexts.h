// The event log as tests read it: texts without their time stamps.
#pragma once

#include <QString>
#include <QStringList>

namespace pvtest {

// A log line less its time stamp: the time (in the C locale it holds no blank), one blank, the
// text.
QString WithoutTime(const QString& line);

// The lines of the event log in memory, oldest first, without their time stamps.
QStringList LogTexts();

}  // namespace pvtest
