// Exception class lookup by SQLSTATE.
#include "errors/sqlstate.hpp"

#include "errors/exceptions.hpp"
#include "errors/sqlstate_base.hpp"

namespace tessera {

// The code-to-class dict; filled with one class per known condition when the table of
// conditions is loaded at initialisation. Until then every code takes the base rule.
PyObject* sqlstate_errors = nullptr;

PyObject* sqlstate_base_exception(const char* code) noexcept {
  switch (sqlstate_base_class(code)) {
    case DbapiClass::OperationalError:
      return exc::OperationalError;
    case DbapiClass::NotSupportedError:
      return exc::NotSupportedError;
    case DbapiClass::ProgrammingError:
      return exc::ProgrammingError;
    case DbapiClass::DataError:
      return exc::DataError;
    case DbapiClass::IntegrityError:
      return exc::IntegrityError;
    case DbapiClass::InternalError:
      return exc::InternalError;
    case DbapiClass::TransactionRollbackError:
      return exc::TransactionRollbackError;
    case DbapiClass::QueryCanceledError:
      return exc::QueryCanceledError;
    case DbapiClass::DatabaseError:
      break;
  }
  return exc::DatabaseError;
}

PyObject* sqlstate_exception(const char* code) noexcept {
  if (sqlstate_errors) {
    PyObject* cls = PyDict_GetItemString(sqlstate_errors, code);
    if (cls) return cls;
    PyErr_Clear();
  }
  return sqlstate_base_exception(code);
}

}  // namespace tessera
