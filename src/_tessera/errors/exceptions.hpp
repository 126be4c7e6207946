// The DB-API exception classes: process-wide slots filled at module initialisation.
#pragma once

#include <Python.h>

namespace tessera::exc {

// Borrowed for the life of the process: each slot holds the reference made at
// initialisation, which is never released. Every raising path goes through these.
extern PyObject* Error;
extern PyObject* Warning;
extern PyObject* InterfaceError;
extern PyObject* DatabaseError;
extern PyObject* InternalError;
extern PyObject* OperationalError;
extern PyObject* ProgrammingError;
extern PyObject* IntegrityError;
extern PyObject* DataError;
extern PyObject* NotSupportedError;
extern PyObject* QueryCanceledError;
extern PyObject* TransactionRollbackError;

// One row of the exception table: where the class lands, its dotted name, its base
// slot (nullptr means Python's Exception) and its docstring.
struct ExceptionRow {
  PyObject** slot;
  const char* qualified_name;
  PyObject** base;
  const char* doc;
};

// The twelve rows, Error first, in creation order.
extern const ExceptionRow exception_table[12];

// Creates the classes and publishes them on the module (and on tessera2.errors when it
// can be imported). Returns 0, or -1 with an exception set.
int tess_errors_init(PyObject* module);

}  // namespace tessera::exc
