// connection.cursor(): choosing the factory, refusing what the connection can't serve.
#include "session/connection_cursor.hpp"

#include "connection/connection.hpp"
#include "connection/guards.hpp"
#include "core/ref.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

// Builds a cursor for an open connection by calling a factory and then configuring what it
// returns. The factory is the caller's argument, else the connection's own cursor_factory, else
// CursorType. Connection status and async mode are tested before the factory runs, so a refused
// request has no side effects from user code.
PyObject* tess_conn_cursor(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"name", "cursor_factory", "withhold", "scrollable", nullptr};
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  PyObject* name = Py_None;
  PyObject* factory = Py_None;
  PyObject* withhold = Py_False;
  PyObject* scrollable = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO", const_cast<char**>(kwlist), &name,
                                   &factory, &withhold, &scrollable)) {
    return nullptr;
  }
  if (factory == Py_None) {
    factory = (self->cursor_factory && self->cursor_factory.get() != Py_None)
                  ? self->cursor_factory.get()
                  : reinterpret_cast<PyObject*>(&CursorType);
  }
  if (self->status != CONN_STATUS_READY && self->status != CONN_STATUS_BEGIN &&
      self->status != CONN_STATUS_PREPARED) {
    PyErr_SetString(exc::OperationalError, "asynchronous connection attempt underway");
    return nullptr;
  }
  if (name != Py_None && self->async == 1) {
    PyErr_SetString(exc::ProgrammingError, "asynchronous connections cannot produce named cursors");
    return nullptr;
  }

  // The factory is user code that may replace the attribute it came from.
  Ref keep = Ref::borrow(factory);
  // The factory receives the connection and the name, with None passed explicitly for an unnamed
  // cursor.
  Ref cursor = Ref::steal(PyObject_CallFunctionObjArgs(factory, obj, name, nullptr));
  if (!cursor) return nullptr;
  // The result is checked, not the factory, so a plain function works if it returns a cursor.
  if (!is_cursor(cursor.get())) {
    PyErr_SetString(PyExc_TypeError,
                    "cursor factory must be subclass of tessera2.extensions.cursor");
    return nullptr;
  }
  // Both attributes are written even when the caller gave neither, replacing whatever the factory
  // set.
  if (PyObject_SetAttrString(cursor.get(), "withhold", withhold) < 0 ||
      PyObject_SetAttrString(cursor.get(), "scrollable", scrollable) < 0) {
    return nullptr;
  }
  return cursor.release();
}

}  // namespace tessera
