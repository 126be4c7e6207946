// Creation and publication of the DB-API exception hierarchy.
#include "errors/exceptions.hpp"

#include <cstring>

#include "core/ref.hpp"
#include "core/trace.hpp"
#include "errors/error_type.hpp"

namespace tessera::exc {

// Builds the DB-API exception classes and publishes them for Python code. The slots below start
// null and are filled by tess_errors_init, which walks exception_table twice: the first pass
// creates the classes, the second exports them under their short names. Code that raises through a
// slot, or uses one as a base class, therefore has to run after it.
PyObject* Error = nullptr;
PyObject* Warning = nullptr;
PyObject* InterfaceError = nullptr;
PyObject* DatabaseError = nullptr;
PyObject* InternalError = nullptr;
PyObject* OperationalError = nullptr;
PyObject* ProgrammingError = nullptr;
PyObject* IntegrityError = nullptr;
PyObject* DataError = nullptr;
PyObject* NotSupportedError = nullptr;
PyObject* QueryCanceledError = nullptr;
PyObject* TransactionRollbackError = nullptr;

// Row order matters: a base slot is read when its row is reached, so a base must stand above the
// classes derived from it. QueryCanceledError needs OperationalError, which needs DatabaseError,
// which needs Error. Bases are given as slot addresses because the slots are still null when the
// table is set up.
const ExceptionRow exception_table[12] = {
    {&Error, "tessera2.Error", nullptr, "Base class for error exceptions."},
    {&Warning, "tessera2.Warning", nullptr, "A database warning."},
    {&InterfaceError, "tessera2.InterfaceError", &Error,
     "Error related to the database interface."},
    {&DatabaseError, "tessera2.DatabaseError", &Error, "Error related to the database engine."},
    {&InternalError, "tessera2.InternalError", &DatabaseError,
     "The database encountered an internal error."},
    {&OperationalError, "tessera2.OperationalError", &DatabaseError,
     "Error related to database operation (disconnect, memory allocation etc)."},
    {&ProgrammingError, "tessera2.ProgrammingError", &DatabaseError,
     "Error related to database programming (SQL error, table not found etc)."},
    {&IntegrityError, "tessera2.IntegrityError", &DatabaseError,
     "Error related to database integrity."},
    {&DataError, "tessera2.DataError", &DatabaseError,
     "Error related to problems with the processed data."},
    {&NotSupportedError, "tessera2.NotSupportedError", &DatabaseError,
     "A method or database API was used which is not supported by the database."},
    {&QueryCanceledError, "tessera2.extensions.QueryCanceledError", &OperationalError,
     "Error related to SQL query cancellation."},
    {&TransactionRollbackError, "tessera2.extensions.TransactionRollbackError", &OperationalError,
     "Error causing transaction rollback (deadlocks, serialization failures, etc)."},
};

int tess_errors_init(PyObject* module) {
  // Error is the type object ErrorType, not a class made in the loop. The slot takes its own
  // reference, matching the new ones PyErr_NewException returns for the other rows.
  Error = reinterpret_cast<PyObject*>(&ErrorType);
  Py_INCREF(Error);

  for (const ExceptionRow& row : exception_table) {
    // Creating a class for this row would replace ErrorType in the slot; the row still serves the
    // export pass.
    if (row.slot == &Error) continue;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return -1;
    if (row.doc) {
      Ref doc = Ref::steal(PyUnicode_FromString(row.doc));
      if (!doc || PyDict_SetItemString(dict.get(), "__doc__", doc.get()) < 0) return -1;
    }
    // With Error skipped, Warning is the one row that falls back to Exception here.
    PyObject* base = row.base ? *row.base : PyExc_Exception;
    // PyErr_NewException wants a mutable name although it does not change it.
    *row.slot = PyErr_NewException(const_cast<char*>(row.qualified_name), base, dict.get());
    if (!*row.slot) return -1;
  }

  // The package's errors module is where users find the classes; the module works
  // without it (for instance when _tessera is imported on its own).
  Ref errors_module = Ref::steal(PyImport_ImportModule("tessera2.errors"));
  if (!errors_module) PyErr_Clear();

  for (const ExceptionRow& row : exception_table) {
    // Keeps the text after the last dot: "tessera2.extensions.QueryCanceledError" is exported as
    // "QueryCanceledError". A qualified name without a dot would make strrchr return null, so each
    // row needs one.
    const char* name = std::strrchr(row.qualified_name, '.') + 1;
    TESS_TRACE_AS("tesseramodule", "    exporting %s", name);
    // The module takes a reference of its own, leaving the slot's in place.
    if (PyModule_AddObjectRef(module, name, *row.slot) < 0) return -1;
    if (errors_module && PyObject_SetAttrString(errors_module.get(), name, *row.slot) < 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace tessera::exc
