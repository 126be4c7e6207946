// The List adapter: every element goes through the adaptation protocol.
#include "adapters/list.hpp"

#include <structmember.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters/isqlquote.hpp"
#include "adapters/microprotocols.hpp"
#include "connection/connection.hpp"
#include "core/boundary.hpp"
#include "core/module_state.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

// Renders a Python list as one SQL array expression, in either a quoted brace form or an
// ARRAY[...] form. The adapter object and list_quote both end in list_render, which asks
// microprotocol_getquoted for each element's bytes and so comes back here for nested lists. The
// form can be chosen only once all elements are rendered, so the texts are collected first and
// joined afterwards. An adapter passes on the connection stored by prepare, or null if there was
// none.
PyTypeObject ListType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct ListObject {
  PyObject_HEAD
  Ref adapted;  // the wrapped list
  Ref conn;     // set by prepare(): used for every element
};

using ListFields = OwnedFields<ListObject, &ListObject::adapted, &ListObject::conn>;

ListObject* as_list(PyObject* o) { return reinterpret_cast<ListObject*>(o); }

bool starts_with(PyObject* bytes, char c) {
  return PyBytes_GET_SIZE(bytes) > 0 && PyBytes_AS_STRING(bytes)[0] == c;
}

// The length test comes first, so memcmp never reads past a shorter value.
bool is_empty_array(PyObject* bytes) {
  return PyBytes_GET_SIZE(bytes) == 4 && std::memcmp(PyBytes_AS_STRING(bytes), "'{}'", 4) == 0;
}

PyObject* list_render_elements(PyObject* list, ConnectionObject* conn);

// Lists nest without limit, and their elements are adapted from here without a Python
// frame in between: the interpreter's recursion guard keeps a deep nesting a
// RecursionError, as it is for nested tuples, instead of exhausting the C stack.
// The guard is left on every way out, a C++ exception on its way to the boundary too.
PyObject* list_render(PyObject* list, ConnectionObject* conn) {
  if (Py_EnterRecursiveCall(" while adapting a list")) return nullptr;
  struct Leave {
    Leave() = default;
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  return list_render_elements(list, conn);
}

PyObject* list_render_elements(PyObject* list, ConnectionObject* conn) {
  const Py_ssize_t count = PyList_GET_SIZE(list);
  if (count == 0) return PyBytes_FromString("'{}'");

  std::vector<Ref> texts;
  texts.reserve(static_cast<size_t>(count));
  // Which elements are empty nested lists: only those become ARRAY[] in the ARRAY
  // form. A string whose literal happens to read '{}' stays the string it is.
  std::vector<bool> empty_nested;
  empty_nested.reserve(static_cast<size_t>(count));
  // Brace form only when every element is None or a nested list in brace form.
  bool braces = true;
  size_t total = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Adapters run Python code, which may shrink the list under us.
    if (i >= PyList_GET_SIZE(list)) {
      PyErr_SetString(PyExc_IndexError, "list changed size during adaptation");
      return nullptr;
    }
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    Ref text;
    bool nested_empty = false;
    if (item.get() == Py_None) {
      text = Ref::borrow(tess_null);
    } else {
      text = microprotocol_getquoted(item.get(), conn);
      if (!text) return nullptr;
      if (!PyBytes_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "can't adapt list element: getquoted() returned %s",
                     Py_TYPE(text.get())->tp_name);
        return nullptr;
      }
      const bool nested = PyList_Check(item.get());
      nested_empty = nested && is_empty_array(text.get());
      if (!nested || starts_with(text.get(), 'A') || nested_empty) braces = false;
    }
    total += static_cast<size_t>(PyBytes_GET_SIZE(text.get())) + 1;
    texts.push_back(std::move(text));
    empty_nested.push_back(nested_empty);
  }

  std::string out;
  out.reserve(total + 8);
  if (braces) {
    out += "'{";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ',';
      PyObject* t = texts[i].get();
      const char* data = PyBytes_AS_STRING(t);
      const auto len = static_cast<size_t>(PyBytes_GET_SIZE(t));
      if (starts_with(t, '\'') && len >= 2) {
        out.append(data + 1, len - 2);  // drop the nested literal's own quotes
      } else {
        out.append(data, len);
      }
    }
    out += "}'";
  } else {
    out += "ARRAY[";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ',';
      PyObject* t = texts[i].get();
      if (empty_nested[i]) {
        out += "ARRAY[]";
      } else {
        out.append(PyBytes_AS_STRING(t), static_cast<size_t>(PyBytes_GET_SIZE(t)));
      }
    }
    out += ']';
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* list_getquoted(PyObject* obj, PyObject*) {
  // The containers may fail to allocate: the method table's boundary turns that into
  // MemoryError.
  ListObject* self = as_list(obj);
  return list_render(self->adapted.get(), reinterpret_cast<ConnectionObject*>(self->conn.get()));
}

PyObject* list_str(PyObject* obj) {
  return tess_ensure_text(Ref::steal(list_getquoted(obj, nullptr))).release();
}

PyObject* list_prepare(PyObject* obj, PyObject* args) {
  PyObject* conn;
  if (!PyArg_ParseTuple(args, "O!", &ConnectionType, &conn)) return nullptr;
  // The adapter keeps the connection alive from here on; a later prepare replaces it.
  as_list(obj)->conn = Ref::borrow(conn);
  Py_RETURN_NONE;
}

int list_init(PyObject* obj, PyObject* args, PyObject*) {
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &value)) return -1;
  // The list is shared, not copied: changes made before getquoted show up in the result.
  // Subclasses of list pass the check above as well.
  as_list(obj)->adapted = Ref::borrow(value);
  return 0;
}

PyMemberDef list_members[] = {
    {"adapted", T_OBJECT, offsetof(ListObject, adapted), READONLY, "The adapted list."},
    {nullptr},
};

PyMethodDef list_methods[] = {
    {"getquoted", TESS_METH(list_getquoted), METH_NOARGS,
     "getquoted($self, /)\n--\n\n"
     "getquoted() -> wrapped object value as SQL date/time"},
    {"prepare", TESS_METH(list_prepare), METH_VARARGS,
     "prepare($self, conn, /)\n--\n\n"
     "prepare(conn) -> set encoding to conn->encoding"},
    {"__conform__", TESS_METH(adapter_conform), METH_VARARGS,
     "__conform__($self, proto, /)\n--\n\n"
     "Return self when asked for the ISQLQuote protocol, else None."},
    {nullptr},
};

}  // namespace

Ref list_quote(PyObject* list, ConnectionObject* conn) {
  // Item adapters may run Python code: the list must outlive them.
  const Ref keep = Ref::borrow(list);
  // C++ callers arrive here without the method table's boundary, so guarded does its work for
  // exceptions such as a failed allocation.
  return Ref::steal(guarded([list, conn] { return list_render(list, conn); }));
}

int list_type_ready() {
  PyTypeObject& t = ListType;
  t.tp_init = TESS_SLOT(list_init);
  t.tp_str = TESS_SLOT(list_str);
  return ready_type<ListFields>(t, {.name = "tessera2._tessera.List",
                                    .doc = "List(obj, /)\n--\n\n"
                                           "List(list) -> new list wrapper object",
                                    .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                    .methods = list_methods,
                                    .members = list_members});
}

}  // namespace tessera
