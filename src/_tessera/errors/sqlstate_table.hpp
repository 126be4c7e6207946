// The table of known SQLSTATE codes and the names of their exception classes.
#pragma once

namespace tessera {

struct SqlstateRow {
  const char* code;  // five characters
  const char* name;  // class name under tessera2.errors
};

// Ends with a row of nulls.
extern const SqlstateRow sqlstate_table[];

}  // namespace tessera
