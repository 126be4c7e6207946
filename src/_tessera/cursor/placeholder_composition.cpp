// Placeholder composition so the cursor links before query composition lands: bytes and
// str queries only, parameters refused. Delete this file when
// cursor/query_composition.cpp lands.
#include "connection/encoding.hpp"
#include "cursor/query_composition.hpp"
#include "errors/exceptions.hpp"
#include "module/text.hpp"

namespace tessera {

Ref curs_validate_sql(CursorObject* cursor, PyObject* query) {
  if (!query || !PyObject_IsTrue(query)) {
    tess_set_error(exc::ProgrammingError, reinterpret_cast<PyObject*>(cursor),
                   "can't execute an empty query");
    return Ref();
  }
  if (PyBytes_Check(query)) return Ref::borrow(query);
  if (PyUnicode_Check(query)) return conn_encode(curs_conn(cursor), query);
  PyErr_SetString(PyExc_TypeError, "query composition is not available yet");
  return Ref();
}

int curs_mogrify(PyObject*, PyObject*, CursorObject*, Ref&) {
  PyErr_SetString(exc::NotSupportedError, "query parameters are not available yet");
  return -1;
}

Ref curs_format_query(CursorObject*, PyObject* query, PyObject*) { return Ref::borrow(query); }

PyObject* tess_curs_mogrify(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(exc::NotSupportedError, "query parameters are not available yet");
  return nullptr;
}

}  // namespace tessera
