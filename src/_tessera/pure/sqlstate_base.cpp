// SQLSTATE class rule.
#include "pure/sqlstate_base.hpp"

namespace tessera {

// Maps a SQLSTATE code to a DB-API exception class by switching on its first character and, where
// that does not settle it, on the second. Codes that match no rule, the empty one included, fall
// back to DatabaseError, so every input gets a class. The length and the later characters are not
// validated.
DbapiClass sqlstate_base_class(std::string_view code) noexcept {
  if (code.empty()) return DbapiClass::DatabaseError;
  const char c0 = code[0];
  // A missing second character matches none of the two-character rules.
  const char c1 = code.size() > 1 ? code[1] : '\0';
  switch (c0) {
    case '0':
      if (c1 == '8') return DbapiClass::OperationalError;
      if (c1 == 'A') return DbapiClass::NotSupportedError;
      return DbapiClass::DatabaseError;
    // "23505" gives IntegrityError, while a lone "2" reaches the inner default and gives
    // DatabaseError.
    case '2':
      switch (c1) {
        case '0':
        case '1':
          return DbapiClass::ProgrammingError;
        case '2':
          return DbapiClass::DataError;
        case '3':
          return DbapiClass::IntegrityError;
        case '4':
        case '5':
          return DbapiClass::InternalError;
        case '6':
        case '7':
        case '8':
          return DbapiClass::OperationalError;
        case 'B':
        case 'D':
        case 'F':
          return DbapiClass::InternalError;
        default:
          return DbapiClass::DatabaseError;
      }
    case '3':
      switch (c1) {
        case '4':
          return DbapiClass::OperationalError;
        case '8':
        case '9':
        case 'B':
          return DbapiClass::InternalError;
        case 'D':
        case 'F':
          return DbapiClass::ProgrammingError;
        default:
          return DbapiClass::DatabaseError;
      }
    case '4':
      if (c1 == '0') return DbapiClass::TransactionRollbackError;
      if (c1 == '2' || c1 == '4') return DbapiClass::ProgrammingError;
      return DbapiClass::DatabaseError;
    case '5':
      // Tested before the general return, which would otherwise report a cancelled query as
      // OperationalError, as it does "57P01".
      if (code == "57014") return DbapiClass::QueryCanceledError;
      return DbapiClass::OperationalError;
    // The second character plays no part here: "P0001" and "XX000" both give InternalError.
    case 'F':
    case 'P':
    case 'X':
      return DbapiClass::InternalError;
    case 'H':
      return DbapiClass::OperationalError;
    default:
      return DbapiClass::DatabaseError;
  }
}

}  // namespace tessera
