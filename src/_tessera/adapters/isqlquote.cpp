// The ISQLQuote protocol type.
#include "adapters/isqlquote.hpp"

#include <structmember.h>

#include <memory>

#include "core/boundary.hpp"
#include "core/ref.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Defines a Python type that holds one wrapped value and answers None to each rendering method,
// leaving real output to subclasses. Its type object also serves as the protocol key: the adapter
// registry pairs it with value types, and adapter_conform compares against its address.
// isqlquote_type_ready fills in the slots, so it has to run before instances are created.
PyTypeObject ISQLQuoteType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct ISQLQuoteObject {
  PyObject_HEAD
  Ref wrapped;
};

ISQLQuoteObject* as_isqlquote(PyObject* o) { return reinterpret_cast<ISQLQuoteObject*>(o); }

PyObject* isqlquote_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  // tp_alloc hands back raw zeroed memory without running constructors, so the Ref's lifetime
  // starts here, before isqlquote_init assigns to it.
  if (self) std::construct_at(&as_isqlquote(self)->wrapped);
  return self;
}

int isqlquote_init(PyObject* self, PyObject* args, PyObject*) {
  PyObject* wrapped;
  if (!PyArg_ParseTuple(args, "O", &wrapped)) return -1;
  as_isqlquote(self)->wrapped = Ref::borrow(wrapped);
  return 0;
}

void isqlquote_dealloc(PyObject* self) {
  // No C++ destructor runs for the object, so the reference is dropped by hand before the memory
  // goes.
  as_isqlquote(self)->wrapped.reset();
  Py_TYPE(self)->tp_free(self);
}

PyObject* isqlquote_none(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef isqlquote_methods[] = {
    {"getquoted", TESS_METH(isqlquote_none), METH_NOARGS,
     "getquoted($self, /)\n--\n\n"
     "getquoted() -- return SQL-quoted representation of this object"},
    {"getbinary", TESS_METH(isqlquote_none), METH_NOARGS,
     "getbinary($self, /)\n--\n\n"
     "getbinary() -- return SQL-quoted binary representation of this object"},
    {"getbuffer", TESS_METH(isqlquote_none), METH_NOARGS,
     "getbuffer($self, /)\n--\n\n"
     "getbuffer() -- return this object"},
    {nullptr},
};

// T_OBJECT reads a plain object pointer at this offset and shows None while it is null, as before
// __init__.
PyMemberDef isqlquote_members[] = {
    {"_wrapped", T_OBJECT, offsetof(ISQLQuoteObject, wrapped), READONLY, "The wrapped object."},
    {nullptr},
};

constexpr const char isqlquote_doc[] =
    "ISQLQuote(wrapped, /)\n--\n\n"
    "Abstract ISQLQuote protocol\n\n"
    "An object conform to this protocol should expose a ``getquoted()`` method\n"
    "returning the SQL representation of the object.\n\n";

}  // namespace

PyObject* adapter_conform(PyObject* self, PyObject* args) {
  PyObject* proto;
  if (!PyArg_ParseTuple(args, "O", &proto)) return nullptr;
  // Identity is what counts: a subclass of ISQLQuote gets None, which the adapter search takes as
  // no answer.
  if (proto == reinterpret_cast<PyObject*>(&ISQLQuoteType)) return Py_NewRef(self);
  Py_RETURN_NONE;
}

int isqlquote_type_ready() {
  PyTypeObject& t = ISQLQuoteType;
  t.tp_name = "tessera2.extensions.ISQLQuote";
  t.tp_basicsize = sizeof(ISQLQuoteObject);
  t.tp_dealloc = TESS_SLOT(isqlquote_dealloc);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  t.tp_doc = isqlquote_doc;
  t.tp_methods = isqlquote_methods;
  t.tp_members = isqlquote_members;
  t.tp_init = TESS_SLOT(isqlquote_init);
  t.tp_alloc = PyType_GenericAlloc;
  t.tp_new = TESS_SLOT(isqlquote_new);
  return ready_static_type(t);
}

}  // namespace tessera
