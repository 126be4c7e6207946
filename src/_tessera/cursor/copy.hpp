// The COPY data phase: rows between the server and the cursor's Python file object.
#pragma once

#include <Python.h>

#include "cursor/cursor.hpp"

namespace tessera {

// COPY ... FROM STDIN: sends what `copy_file.read(copysize)` returns until it returns
// an empty chunk, ends the COPY and reads the command's results (`rowcount` from its
// tag). Without a `copy_file` the transfer is refused. Returns 1, or -1 with an
// exception set. The COPY phase is always ended, also when the file fails.
int _pq_copy_in_v3(CursorObject* cursor);

// COPY ... TO STDOUT: passes every row to `copy_file.write()` (str for a text file,
// else bytes), then reads the command's results. Returns 1, or -1 with an exception
// set; a failing write() leaves the rest of the rows for the next statement to drop.
int _pq_copy_out_v3(CursorObject* cursor);

}  // namespace tessera
