// Shared conversions between str, bytes and C strings, and the other small helpers.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include "core/owned_string.hpp"
#include "core/ref.hpp"

namespace tessera {

// Codec decoder call convention: decoder(bytes, errors) -> (str, consumed).

// `obj` is consumed (may be empty, exception already set). str is encoded to UTF-8
// strictly, bytes pass through; anything else raises TypeError
// "Expected bytes or unicode string, got %s instead". Returns a new reference.
Ref tess_ensure_bytes(Ref obj);

// `obj` (bytes, consumed) decoded as UTF-8 with "replace". Returns a new reference.
Ref tess_ensure_text(Ref obj);

// Text from C characters that never fails on bad bytes: a null `str` gives None; with a
// codec decoder (borrowed) it is called with "replace", without one ASCII/"replace".
// A negative `len` means NUL-terminated. Returns a new reference.
Ref tess_text_from_chars_safe(const char* str, Py_ssize_t len, PyObject* decoder);

// Copy of `src` into `dst` (a null `src` empties it); negative `len` means strlen.
// Returns 0, or -1 with MemoryError.
int tess_string_copy(OwnedString& dst, const char* src, Py_ssize_t len);

// New dict of the options that have a value; "password" only when asked for.
Ref tess_dict_from_conninfo(const PQconninfoOption* options, bool include_password);

// Calls the package's tessera2.extensions.make_dsn(dsn, **params). `dsn` and `params`
// are borrowed. Returns a new reference.
Ref tess_make_dsn(PyObject* dsn, PyObject* params);

// 1 when `obj` is an io.TextIOBase, 0 when not (or io is unusable), -1 on error.
int tess_is_text_file(PyObject* obj);

// decimal.Decimal, cached in the main interpreter. Returns a new reference.
Ref tess_get_decimal_type();

// The referent of a weak reference: borrowed, None when dead, nullptr on error.
PyObject* tess_weakref_deref(PyObject* ref);

}  // namespace tessera
