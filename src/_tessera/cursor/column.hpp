// Column: one item of cursor.description, a 7-item sequence with named attributes.
#pragma once

#include <Python.h>

#include <array>

#include "core/ref.hpp"

namespace tessera {

// The fields in their fixed order: the first seven form the DB-API sequence, the last
// two are reachable only as attributes. An empty field reads as None everywhere.
struct ColumnObject {
  PyObject_HEAD
  Ref name;
  Ref type_code;
  Ref display_size;
  Ref internal_size;
  Ref precision;
  Ref scale;
  Ref null_ok;
  Ref table_oid;
  Ref table_column;
  // Set once __init__, __setstate__ or the garbage collector has changed the fields: a
  // cursor reuses a description only while none of its columns is edited.
  bool edited;
};

// Number of items of the sequence, and of fields a state tuple may set.
inline constexpr Py_ssize_t column_sequence_length = 7;
inline constexpr Py_ssize_t column_field_count = 9;

// The fields by number, in the order above.
inline constexpr std::array<Ref ColumnObject::*, column_field_count> column_fields = {
    &ColumnObject::name,          &ColumnObject::type_code, &ColumnObject::display_size,
    &ColumnObject::internal_size, &ColumnObject::precision, &ColumnObject::scale,
    &ColumnObject::null_ok,       &ColumnObject::table_oid, &ColumnObject::table_column,
};

extern PyTypeObject ColumnType;

int column_type_ready();

// The seven sequence items as a new tuple (empty fields as None); a new reference, or
// empty with an exception set.
Ref column_as_tuple(ColumnObject* col);

}  // namespace tessera

// Exported by name: __setstate__ of Column. self is borrowed; returns a new reference to
// None, or null with an exception set.
extern "C" __attribute__((visibility("default"))) PyObject* column_setstate(PyObject* self,
                                                                            PyObject* state);
