// Exception class lookup by SQLSTATE.
#include "errors/sqlstate.hpp"

#include <cstdio>

#include "core/ref.hpp"
#include "errors/exceptions.hpp"
#include "errors/sqlstate_table.hpp"
#include "pure/sqlstate_base.hpp"

namespace tessera {

namespace {

// The code-to-class dict, shared with the module attribute `sqlstate_errors`: entries
// that Python code changes there are seen by every later lookup. Borrowed from the
// module for the life of the process.
PyObject* sqlstate_errors = nullptr;

}  // namespace

// Turns the rule's enum value into a class by reading the exc slots at call time, so those must be
// filled first; before that the result is null.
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
    // Shares the final return, which also covers a value outside the enum. Having no default label
    // lets the compiler warn when a new enumerator is not handled.
    case DbapiClass::DatabaseError:
      break;
  }
  return exc::DatabaseError;
}

// Must run after the exc slots are filled: PyErr_NewException takes a null base to mean Exception,
// which would put the new classes outside the DB-API hierarchy.
int sqlstate_errors_init(PyObject* module) {
  if (sqlstate_errors) return 0;  // a second initialisation creates nothing new

  Ref errors_module = Ref::steal(PyImport_ImportModule("tessera2.errors"));
  if (!errors_module) PyErr_Clear();

  Ref dict = Ref::steal(PyDict_New());
  // The module takes its own reference here, which keeps the dict alive for the global pointer
  // after the local Ref is released.
  if (!dict || PyModule_AddObjectRef(module, "sqlstate_errors", dict.get()) < 0) return -1;
  sqlstate_errors = dict.get();

  for (const SqlstateRow* row = sqlstate_table; row->code; ++row) {
    char name[120];
    // snprintf returns the full length wanted, even when it cuts the text. The prefix takes 16
    // characters, so a 103-character name fits with its terminator, while 104 gives 120 and is
    // refused.
    const int len = std::snprintf(name, sizeof(name), "tessera2.errors.%s", row->name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(name)) {
      PyErr_SetString(PyExc_SystemError, "sqlstate_errors_init(): buffer too small");
      return -1;
    }
    Ref cls = Ref::steal(PyErr_NewException(name, sqlstate_base_exception(row->code), nullptr));
    if (!cls || PyDict_SetItemString(dict.get(), row->code, cls.get()) < 0) return -1;
    if (errors_module && PyObject_SetAttrString(errors_module.get(), row->name, cls.get()) < 0) {
      return -1;
    }
  }
  return 0;
}

// The class returned is borrowed from the dict, so a caller that keeps it while Python code may
// replace the entry needs its own reference.
PyObject* sqlstate_exception(const char* code) noexcept {
  if (sqlstate_errors) {
    PyObject* cls = PyDict_GetItemString(sqlstate_errors, code);
    if (cls) return cls;
    PyErr_Clear();
  }
  return sqlstate_base_exception(code);
}

}  // namespace tessera
