// The native Error exception type: the root of the hierarchy, carrying server details.
#pragma once

#include <Python.h>

#include "core/pq_handles.hpp"
#include "core/ref.hpp"

namespace tessera {

struct ErrorObject {
  PyBaseExceptionObject exc;
  Ref pgerror;     // full server message as str, or empty
  Ref pgcode;      // SQLSTATE as str, or empty
  Ref cursor;      // the cursor whose operation failed, or empty
  Ref decoder;     // codec decoder of the connection at the time of the error
  PgResult pgres;  // the failing result, owned: diagnostics read it later
};

extern PyTypeObject ErrorType;

// Fills the type object; the base is set to Exception here, just before readying.
int error_type_ready();

// An instance of `exc` made from `msg`, decoded with `decoder` (borrowed; without one as
// ASCII with replacement), recording `cursor` (may be null) when the instance is a
// tessera2.Error. Returns a new reference, or empty with an exception.
Ref tess_make_error_decoded(PyObject* exc, PyObject* cursor, const char* msg, PyObject* decoder);

// Raises tess_make_error_decoded(exc, cursor, msg, decoder). Always leaves an exception
// set.
void tess_set_error_decoded(PyObject* exc, PyObject* cursor, const char* msg, PyObject* decoder);

inline bool is_error(PyObject* o) { return PyObject_TypeCheck(o, &ErrorType); }

}  // namespace tessera

// Exported by name: restores the pickled pgerror/pgcode of an Error.
extern "C" __attribute__((visibility("default"))) PyObject* error_setstate(PyObject* self,
                                                                           PyObject* state);
