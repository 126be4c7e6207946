// The ISQLQuote protocol type.
#include "adapters/isqlquote.hpp"

#include <structmember.h>

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Defines the type that serves both as a Python base class for adapters and as the token naming
// the SQL-quoting protocol. Instances only hold the wrapped object, and the inherited methods
// answer None until a subclass overrides them. The built-in adapters share adapter_conform, which
// recognises the protocol by this object's address.
PyTypeObject ISQLQuoteType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct ISQLQuoteObject {
  PyObject_HEAD
  Ref wrapped;
};

ISQLQuoteObject* as_isqlquote(PyObject* o) { return reinterpret_cast<ISQLQuoteObject*>(o); }

using ISQLQuoteFields = OwnedFields<ISQLQuoteObject, &ISQLQuoteObject::wrapped>;

int isqlquote_init(PyObject* self, PyObject* args, PyObject*) {
  PyObject* wrapped;
  if (!PyArg_ParseTuple(args, "O", &wrapped)) return -1;
  // The argument tuple owns the object only during the call, so the field takes its own reference;
  // a repeated __init__ replaces the earlier one.
  as_isqlquote(self)->wrapped = Ref::borrow(wrapped);
  return 0;
}

// A subclass that leaves getquoted() as it is yields None, which the List adapter rejects with
// TypeError because it isn't bytes.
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

// T_OBJECT reads a plain PyObject pointer at this offset, so Ref must hold exactly that; a null
// one, before __init__ has run, reads as None.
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
  // Identity, not subclassing, decides: a class derived from ISQLQuote gets None, which
  // microprotocols_adapt takes as no answer and searches on.
  if (proto == reinterpret_cast<PyObject*>(&ISQLQuoteType)) return Py_NewRef(self);
  Py_RETURN_NONE;
}

int isqlquote_type_ready() {
  PyTypeObject& t = ISQLQuoteType;
  t.tp_init = TESS_SLOT(isqlquote_init);
  return ready_type<ISQLQuoteFields>(t, {.name = "tessera2.extensions.ISQLQuote",
                                         .doc = isqlquote_doc,
                                         .flags = Py_TPFLAGS_BASETYPE,
                                         .methods = isqlquote_methods,
                                         .members = isqlquote_members});
}

}  // namespace tessera
