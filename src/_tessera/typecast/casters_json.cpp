// The json/jsonb conversion: the text decoded with the connection's codec, then handed
// to the typecaster's own `loads`.
#include <Python.h>

#include "connection/encoding.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "typecast/casters.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

constexpr const char no_loads[] = "json typecaster without a loads function";

}  // namespace

PyObject* typecast_JSON_cast(const char* text, Py_ssize_t length, PyObject* cursor) {
  // NULL is None without asking loads, whatever loads would say of it.
  if (!text) Py_RETURN_NONE;
  CursorObject* curs = reinterpret_cast<CursorObject*>(cursor);
  // typecast_convert() has made the json typecaster the cursor's current one.
  PyObject* caster = curs->typecaster.get();
  PyObject* loads = caster && is_typecast(caster)
                        ? reinterpret_cast<TypecastObject*>(caster)->py_cast.get()
                        : nullptr;
  if (!loads) {
    PyErr_SetString(exc::InterfaceError, no_loads);
    return nullptr;
  }
  // loads may run any Python code, which could drop the caster's hold on it.
  Ref keep = Ref::borrow(loads);
  Ref string = conn_decode(curs_conn(curs), text, length);
  if (!string) return nullptr;
  PyObject* arg = string.get();
  return PyObject_Vectorcall(loads, &arg, 1, nullptr);
}

}  // namespace tessera
