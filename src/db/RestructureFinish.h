// The start-up finish of a Restructure: what a run that a crash, a power cut or a failure
// stopped left behind is completed from its intent record (RestructureLog.h) or discarded,
// before anything reads the files.
#pragma once

#include <QString>

#include "db/DbFile.h"
#include "db/RestructureLog.h"

namespace pv {

// Ends a Restructure left behind for the open database db (at start-up, and before a day is
// written, since finishing it later would put S's copy of that day over the change): with a
// complete S, A and D are rewritten from it and row 88 is logged (row 87 when they held that
// already); work files without I, which a run that had finished left, are removed with row
// 87; otherwise scratch files of an unfinished run are removed and row 89 is logged. Returns
// true when there was any. Throws IoError when S cannot be read or A or D written; I and S
// then stay.
bool FinishInterruptedRestructure(DbFileSystem& fs, DbFile& db);
// The same for a database that is not open (the next run's first step, and a start-up that
// finds the database missing): a missing database is made anew from a complete S.
bool FinishInterruptedRestructure(DbFileSystem& fs, const QString& databasePath);

}  // namespace pv
