// The native conversion functions behind the built-in typecasters.
#pragma once

#include <Python.h>

#include "core/ref.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

// Every function has the TypecastFunction signature: the value's characters (null for
// SQL NULL, which gives None; not necessarily NUL-terminated at `length`), their length
// and the context of the cursor being read. Each returns a new reference, or null with
// an exception set.

// Numbers, text, booleans, values of unknown type.
PyObject* typecast_INTEGER_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_FLOAT_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_DECIMAL_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_STRING_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_BYTES_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_BOOLEAN_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_UNKNOWN_cast(const char* text, Py_ssize_t length, const CastContext& ctx);

// Dates, times, timestamps and intervals.
PyObject* typecast_PYDATE_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_PYTIME_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_PYDATETIME_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_PYDATETIMETZ_cast(const char* text, Py_ssize_t length, const CastContext& ctx);
PyObject* typecast_PYINTERVAL_cast(const char* text, Py_ssize_t length, const CastContext& ctx);

// The tzinfo for `offset` seconds east of UTC made by `factory` (borrowed), shared per
// offset when the factory is datetime.timezone. New reference, or empty with an
// exception set.
Ref typecast_make_tzinfo(PyObject* factory, int offset);

// `naive` (a datetime, borrowed) with tzinfo UTC: how an infinite timestamptz arrives
// when the cursor has a tzinfo_factory. New reference, or null with an exception set.
PyObject* typecast_datetime_in_utc(PyObject* naive);

// Arrays: each element goes through the base_caster of the typecaster being run, which
// typecast_convert() has set as the cursor's `typecaster`.
PyObject* typecast_GENERIC_ARRAY_cast(const char* text, Py_ssize_t length, const CastContext& ctx);

// bytea: the memoryview of typecast_BINARY_cast below.
PyObject* typecast_BINARY_view_cast(const char* text, Py_ssize_t length, const CastContext& ctx);

// json and jsonb: the text, decoded with the connection's codec, goes to the py_cast of
// the typecaster being run (its `loads`, called with that one argument).
// A loads that is the standard library's json.loads goes through the default decoder's
// scanner directly, with the same results and errors (casters_json.cpp).
PyObject* typecast_JSON_cast(const char* text, Py_ssize_t length, const CastContext& ctx);

// What the typecaster of `loads` (borrowed) keeps in json_std: empty (no exception) when
// loads is not the standard json.loads or its decoder is not the standard one.
Ref typecast_JSON_std_state(PyObject* loads);

}  // namespace tessera

// Exported by name for other native code: bytea text (hex or escape form) to a
// read-only memoryview over a chunk; `cursor` (borrowed, may be null) is the cursor an
// error records. A new reference, or null with an exception set.
extern "C" __attribute__((visibility("default"))) PyObject* typecast_BINARY_cast(const char* text,
                                                                                 Py_ssize_t length,
                                                                                 PyObject* cursor);

// bytea text (hex or escape form) to `bytes`: what the opt-in BYTEA_BYTES typecaster
// gives instead of the memoryview. Same contract as the functions above.
PyObject* typecast_BYTEA_BYTES_cast(const char* text, Py_ssize_t length,
                                    const tessera::CastContext& ctx);
