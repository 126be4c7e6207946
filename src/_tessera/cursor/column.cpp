// The Column type: fields, sequence and mapping slots, comparison, repr and pickling.
#include "cursor/column.hpp"

#include <structmember.h>

#include <cstddef>

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/type_ready.hpp"

namespace tessera {

PyTypeObject ColumnType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

constexpr const char index_out_of_range[] = "index out of range";
constexpr const char state_not_tuple[] = "state is not a tuple";

ColumnObject* as_column(PyObject* o) { return reinterpret_cast<ColumnObject*>(o); }

// A field as a new reference, an empty one turned into None.
PyObject* field_or_none(const Ref& field) { return field ? field.new_ref() : Py_NewRef(Py_None); }

// Item i of the sequence for an index already in 0..6; anything else is out of range.
PyObject* column_item_at(ColumnObject* col, Py_ssize_t i) {
  if (i < 0 || i >= column_sequence_length) {
    PyErr_SetString(PyExc_IndexError, index_out_of_range);
    return nullptr;
  }
  return field_or_none(col->*column_fields[static_cast<std::size_t>(i)]);
}

int column_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"name",  "type_code", "display_size", "internal_size", "precision",
                                 "scale", "null_ok",   "table_oid",    "table_column",  nullptr};
  PyObject* values[column_field_count] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOOOOOO", const_cast<char**>(kwlist), &values[0],
                                   &values[1], &values[2], &values[3], &values[4], &values[5],
                                   &values[6], &values[7], &values[8])) {
    return -1;
  }
  // Every field is written, omitted ones as empty: calling __init__ again defines the
  // whole column rather than mixing old and new values.
  ColumnObject* col = as_column(obj);
  col->edited = true;
  for (std::size_t i = 0; i < column_fields.size(); ++i) {
    col->*column_fields[i] = Ref::borrow(values[i]);
  }
  return 0;
}

// A column may hold any object, including one that refers back to it, so it takes part
// in garbage collection: otherwise such a cycle would never be freed.
using ColumnFields =
    OwnedFields<ColumnObject, &ColumnObject::name, &ColumnObject::type_code,
                &ColumnObject::display_size, &ColumnObject::internal_size, &ColumnObject::precision,
                &ColumnObject::scale, &ColumnObject::null_ok, &ColumnObject::table_oid,
                &ColumnObject::table_column>;

// Cleared by the collector, a column no longer shows what the server described.
int column_clear(PyObject* obj) {
  as_column(obj)->edited = true;
  ColumnFields::clear(as_column(obj));
  return 0;
}

PyObject* column_repr(PyObject* obj) {
  ColumnObject* col = as_column(obj);
  return PyUnicode_FromFormat("Column(name=%R, type_code=%R)",
                              col->name ? col->name.get() : Py_None,
                              col->type_code ? col->type_code.get() : Py_None);
}

// Comparing as the tuple of the seven items makes a column equal to that tuple; when the
// other operand is a column too, the tuple declines and the reflected call converts it.
PyObject* column_richcompare(PyObject* obj, PyObject* other, int op) {
  Ref tuple = column_as_tuple(as_column(obj));
  if (!tuple) return nullptr;
  return PyObject_RichCompare(tuple.get(), other, op);
}

Py_ssize_t column_length(PyObject*) { return column_sequence_length; }

// Reached through the sequence protocol (iteration, unpacking, PySequence_GetItem), which
// has already added the length to a negative index: adding it again would turn -8 into
// the last item instead of an error.
PyObject* column_item(PyObject* obj, Py_ssize_t i) { return column_item_at(as_column(obj), i); }

PyObject* column_subscript(PyObject* obj, PyObject* key) {
  // A plain index is answered without building the tuple: description[i][0] is the
  // common case. Its answers are those of the tuple, with this type's message.
  if (PyIndex_Check(key)) {
    // Without an error class a huge index is clipped to the ends of Py_ssize_t, so it
    // fails with the same message as any other index out of range.
    Py_ssize_t i = PyNumber_AsSsize_t(key, nullptr);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (i < 0) i += column_sequence_length;
    return column_item_at(as_column(obj), i);
  }
  Ref tuple = column_as_tuple(as_column(obj));
  if (!tuple) return nullptr;
  return PyObject_GetItem(tuple.get(), key);
}

PyObject* column_getstate(PyObject* obj, PyObject*) {
  return column_as_tuple(as_column(obj)).release();
}

PySequenceMethods column_as_sequence = {
    .sq_length = TESS_SLOT(column_length),
    .sq_item = TESS_SLOT(column_item),
};

PyMappingMethods column_as_mapping = {
    .mp_length = TESS_SLOT(column_length),
    .mp_subscript = TESS_SLOT(column_subscript),
};

PyMemberDef column_members[] = {
    {"name", T_OBJECT, offsetof(ColumnObject, name), READONLY, "The name of the column returned."},
    {"type_code", T_OBJECT, offsetof(ColumnObject, type_code), READONLY,
     "The PostgreSQL OID of the column.\n\n"
     "The type it names is described in the pg_type system table; this value decides "
     "which Python type the values of the column are converted to."},
    {"display_size", T_OBJECT, offsetof(ColumnObject, display_size), READONLY,
     "The actual length of the column in bytes.\n\n"
     "Obtaining it is computationally intensive, so it is always None."},
    {"internal_size", T_OBJECT, offsetof(ColumnObject, internal_size), READONLY,
     "The size in bytes of the column associated to this column on the server.\n\n"
     "It is a negative value for variable-size types."},
    {"precision", T_OBJECT, offsetof(ColumnObject, precision), READONLY,
     "Total number of significant digits in columns of type NUMERIC.\n\n"
     "None for other types."},
    {"scale", T_OBJECT, offsetof(ColumnObject, scale), READONLY,
     "Count of decimal digits in the fractional part in columns of type NUMERIC.\n\n"
     "None for other types."},
    {"null_ok", T_OBJECT, offsetof(ColumnObject, null_ok), READONLY, "Always none."},
    {"table_oid", T_OBJECT, offsetof(ColumnObject, table_oid), READONLY,
     "The OID of the table from which the column was fetched.\n\n"
     "None if not available"},
    {"table_column", T_OBJECT, offsetof(ColumnObject, table_column), READONLY,
     "The number (within its table) of the column making up the result\n\n"
     "None if not available. PostgreSQL column numbers start at 1."},
    {nullptr},
};

PyMethodDef column_methods[] = {
    {"__getstate__", TESS_METH(column_getstate), METH_NOARGS,
     "__getstate__($self, /)\n--\n\n"
     "__getstate__() -> the seven items of the sequence, as a tuple"},
    {"__setstate__", TESS_METH(column_setstate), METH_O,
     "__setstate__($self, state, /)\n--\n\n"
     "__setstate__(state) -> restore the fields from a tuple of their values"},
    {nullptr},
};

constexpr const char column_doc[] =
    "Column(name=None, type_code=None, display_size=None, internal_size=None, precision=None, "
    "scale=None, null_ok=None, table_oid=None, table_column=None)\n--\n\n"
    "Description of a column returned by a query.\n\n"
    "The object is the 7-item sequence the DB-API demands for each item of "
    "cursor.description (name, type_code, display_size, internal_size, precision, "
    "scale, null_ok); the same items are exposed by name as attributes, together with "
    "table_oid and table_column, which the DB-API does not request.";

}  // namespace

Ref column_as_tuple(ColumnObject* col) {
  Ref tuple = Ref::steal(PyTuple_New(column_sequence_length));
  if (!tuple) return tuple;
  for (Py_ssize_t i = 0; i < column_sequence_length; ++i) {
    PyTuple_SET_ITEM(tuple.get(), i,
                     field_or_none(col->*column_fields[static_cast<std::size_t>(i)]));
  }
  return tuple;
}

int column_type_ready() {
  PyTypeObject& t = ColumnType;
  t.tp_init = TESS_SLOT(column_init);
  t.tp_clear = TESS_SLOT(column_clear);
  t.tp_repr = TESS_SLOT(column_repr);
  t.tp_as_sequence = &column_as_sequence;
  t.tp_as_mapping = &column_as_mapping;
  // No tp_hash: with a rich comparison of its own the type becomes unhashable, as it
  // must, since __setstate__ can change what it compares equal to.
  t.tp_richcompare = TESS_SLOT(column_richcompare);
  return ready_type<ColumnFields>(t, {.name = "tessera2.extensions.Column",
                                      .doc = column_doc,
                                      .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                      .methods = column_methods,
                                      .members = column_members});
}

}  // namespace tessera

PyObject* column_setstate(PyObject* self, PyObject* state) {
  using tessera::column_field_count;
  using tessera::column_fields;
  using tessera::Ref;
  if (state == Py_None) Py_RETURN_NONE;
  if (!PyTuple_Check(state)) {
    PyErr_SetString(PyExc_TypeError, tessera::state_not_tuple);
    return nullptr;
  }
  auto* col = reinterpret_cast<tessera::ColumnObject*>(self);
  Py_ssize_t n = PyTuple_GET_SIZE(state);
  if (n > column_field_count) n = column_field_count;
  col->edited = true;
  // Each assignment stores the new value before the old one is released, so a finalizer
  // run by that release sees a consistent column.
  for (Py_ssize_t i = 0; i < n; ++i) {
    col->*column_fields[static_cast<std::size_t>(i)] = Ref::borrow(PyTuple_GET_ITEM(state, i));
  }
  Py_RETURN_NONE;
}
