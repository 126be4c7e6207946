// Placeholder typecasting so the cursor links before the typecaster registry lands:
// every value comes back as text. Delete this file when typecast/typecast.cpp lands.
#include "connection/encoding.hpp"
#include "cursor/cursor.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

PyObject* typecast_binary = Py_None;
PyObject* typecast_default = Py_None;

PyObject* curs_get_cast(CursorObject*, PyObject*) { return Py_None; }

PyObject* typecast_convert(PyObject*, const char* text, Py_ssize_t length, PyObject* cursor) {
  if (!text) Py_RETURN_NONE;
  return conn_decode(curs_conn(reinterpret_cast<CursorObject*>(cursor)), text, length).release();
}

}  // namespace tessera
