// The DB-API class that a SQLSTATE code falls under: a pure routine.
#pragma once

#include <string_view>

namespace tessera {

enum class DbapiClass {
  DatabaseError,
  OperationalError,
  NotSupportedError,
  ProgrammingError,
  DataError,
  IntegrityError,
  InternalError,
  TransactionRollbackError,
  QueryCanceledError,
};

// Decided by the code's first one or two characters (the whole code only for 57014).
DbapiClass sqlstate_base_class(std::string_view code) noexcept;

}  // namespace tessera
