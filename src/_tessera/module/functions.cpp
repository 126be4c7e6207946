// parse_dsn() and libpq_version().
#include "module/functions.hpp"

#include <libpq-fe.h>

#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "errors/exceptions.hpp"
#include "module/text.hpp"

namespace tessera {

PyObject* tess_parse_dsn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"dsn", nullptr};
  PyObject* arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &arg)) {
    return nullptr;
  }
  Ref dsn = tess_ensure_bytes(Ref::borrow(arg));
  if (!dsn) return nullptr;

  char* raw_err = nullptr;
  PgConninfo options(PQconninfoParse(PyBytes_AS_STRING(dsn.get()), &raw_err));
  PgMem err(raw_err);
  if (!options) {
    if (err) {
      PyErr_Format(exc::ProgrammingError, "invalid dsn: %s", err.get());
    } else {
      PyErr_SetString(exc::OperationalError, "PQconninfoParse() failed");
    }
    return nullptr;
  }
  return tess_dict_from_conninfo(options.get(), true).release();
}

PyObject* tess_libpq_version(PyObject*, PyObject*) { return PyLong_FromLong(PQlibVersion()); }

}  // namespace tessera
