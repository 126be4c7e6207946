// Typecasters of binary-format result values and the choice of one per binary column.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include "core/ref.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

// The typecaster of a column of type `oid` whose values arrive in the binary format,
// usable with typecast_convert() like the text ones. Chosen in this order:
//  - a typecaster in the cursor's, its connection's or the module's `binary_types`: one
//    with a Python function is called with the raw value as bytes (None for NULL) and
//    the cursor; a native one gets the raw bytes as its text;
//  - the built-in binary form of the type, giving exactly what the text typecaster of
//    the type gives for the same value (timestamptz and timetz values are in UTC);
//    arrays of a type that has one convert their elements through the typecaster this
//    function chooses for the element type;
//  - for text-like types (text, varchar, bpchar, name, unknown, json, xml; jsonb after
//    its version byte; "char" after its byte is written as the server writes it),
//    whose binary form is the text: the string_types typecaster of the type, as
//    curs_get_cast() finds it;
//  - otherwise the raw bytes.
// New reference, or empty with an exception set.
Ref curs_get_binary_cast(const CastContext& ctx, Oid oid);

// Creates the built-in binary typecasters, kept for the process, and notes the module's
// `binary_types` dict (borrowed from `module`). Returns 0, or -1 with an exception set.
int typecast_binary_init(PyObject* module);

}  // namespace tessera
