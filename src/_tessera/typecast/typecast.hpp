// Typecaster objects, the three-level registry and the one conversion entry point.
#pragma once

#include <Python.h>

#include "core/ref.hpp"

namespace tessera {

struct ConnectionObject;

// What a conversion reads and writes of the cursor it runs for, as pointers into the
// cursor's record: every read sees the field as it is at that moment (a Python caster
// may set the cursor's tzinfo_factory between two values). The cursor layer makes it
// (curs_cast_context); typecasting knows cursors through it alone. Valid while the
// cursor is alive.
struct CastContext {
  // The cursor (borrowed): what Python casters get as their `cursor` argument and what
  // an error raised by a conversion records.
  PyObject* cursor;
  const Ref* connection;  // the cursor's connection; empty once the collector cleared it
  Ref* typecaster;        // the typecaster converting a value now (see typecast_convert)
  const Ref* tzinfo_factory;
  Ref* string_types;  // the cursor's own registries (register_type makes the first)
  const Ref* binary_types;

  // The cursor's connection record; null once the collector cleared the cursor.
  ConnectionObject* conn() const noexcept {
    return reinterpret_cast<ConnectionObject*>(connection->get());
  }
};

// Fills `out` for `obj` and returns true when `obj` is a cursor; false otherwise. Set
// by the cursor layer at module initialisation; null before.
using CastContextReader = bool (*)(PyObject* obj, CastContext& out);
extern CastContextReader typecast_cursor_context;

// A native conversion: the value's characters (null for SQL NULL; not necessarily
// NUL-terminated at `length`), their length in bytes, and the context of the cursor
// being read. Returns a new reference, or null with an exception set.
using TypecastFunction = PyObject* (*)(const char* text, Py_ssize_t length, const CastContext& ctx);

struct TypecastObject {
  PyObject_HEAD
  Ref name;    // normally str; None when new_type() got no name
  Ref values;  // tuple of int OIDs
  TypecastFunction c_cast;
  Ref py_cast;      // used only when c_cast is null
  Ref base_caster;  // array typecasters: the element typecaster
  Ref json_std;     // json typecasters whose loads is the standard one: see casters_json.cpp
  // Array typecasters: the byte between elements is ';' (box arrays) instead of ','.
  bool semicolon_delimited;
};

extern PyTypeObject TypecastType;

int typecast_type_ready();

inline bool is_typecast(PyObject* o) { return PyObject_TypeCheck(o, &TypecastType); }

// The BINARY typecaster (OID 17) and the DEFAULT typecaster (text decoded with the
// connection's codec); borrowed, set by typecast_registry_init and alive for the process.
extern PyObject* typecast_binary;
// The opt-in BYTEA_BYTES typecaster (OID 17 as bytes); borrowed, alive for the process.
extern PyObject* typecast_bytea_bytes;
extern PyObject* typecast_default;

// The typecaster for `oid` (a Python int): the cursor's string_types, its connection's,
// the module's, else DEFAULT. Borrowed; never null; raises nothing.
PyObject* curs_get_cast(const CastContext& ctx, PyObject* oid);

// Converts one value through `caster` (borrowed), with the cursor's `typecaster`
// attribute set to it for the duration. `text` null means SQL NULL. New reference or
// null with an exception set.
PyObject* typecast_convert(PyObject* caster, const char* text, Py_ssize_t length,
                           const CastContext& ctx);

// Raises `exc` with `msg`, decoded with the codec of the cursor's connection, the
// instance recording the cursor when it is a tessera2.Error. Always leaves an exception
// set.
void typecast_set_error(PyObject* exc, const CastContext& ctx, const char* msg);

// The same for `obj` (borrowed, may be null), a cursor or anything else a caller from
// outside passed: the cursor's codec when it is one, ASCII with replacement otherwise.
void typecast_set_error_for(PyObject* exc, PyObject* obj, const char* msg);

// Creates string_types/binary_types and the built-in typecasters as module attributes.
// Returns 0, or -1 with an exception set.
int typecast_registry_init(PyObject* module);

// A new typecaster: `values` (borrowed) is its OID tuple, `name` (borrowed, null for None)
// its name, `castobj` (borrowed; null or None for none) its Python conversion and
// `baseobj` (borrowed, may be null) the element typecaster of an array. New reference.
Ref typecast_create(PyObject* name, PyObject* values, PyObject* castobj, PyObject* baseobj);

// Stores `caster` under each of its OIDs in `dict` (borrowed); null means the module's
// string_types. The stores are made into whatever object `dict` is; a failed store
// leaves its exception set and the function returns -1, otherwise 0.
int typecast_add_to_dict(TypecastObject* caster, PyObject* dict);

}  // namespace tessera
