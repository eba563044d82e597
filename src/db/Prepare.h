// Start-up preparation of one group's database: filling gaps, archiving old days and loading
// the index. InitServer runs these for every group with a database file and logs around them.
#pragma once

namespace pv {

struct TMyDBUser;

// Fills missing days and moves days beyond the group's Count into the archive. Throws when the
// database file cannot be opened or repaired.
void PrepareDatabase(TMyDBUser& group);

// Builds the group's index from its database file. Returns false when the file's dates are out
// of order. Throws when the file cannot be read.
bool LoadIndex(TMyDBUser& group);

}  // namespace pv
