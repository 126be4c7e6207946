// The adaptation protocol: the adapters registry, adapt() and SQL text of a value.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"
#include "core/ref.hpp"

namespace tessera {

// adapters[(type, proto)] = adapter; a null `proto` means ISQLQuote. Returns 0 or -1.
int microprotocols_register(PyTypeObject* type, PyObject* proto, PyObject* adapter);

// The adapter object for `obj` under `proto` (borrowed). New reference.
Ref microprotocols_adapt(PyObject* obj, PyObject* proto);

// The SQL text of `obj`, normally bytes, with `conn`'s rules when given (may be null).
// New reference.
Ref microprotocol_getquoted(PyObject* obj, ConnectionObject* conn);

// Whether the registry still holds the built-in adapter for every exact built-in type
// (int, float, bool, str, bytes, list, Decimal, date, time, datetime, timedelta): only
// then is a value of those types adapted without running any Python code. Interpreter
// lock held; never raises.
bool microprotocols_builtins_in_place() noexcept;

// Whether `obj` is None or a value of an exact built-in type above (a list: of such
// values; a time or datetime: naive or with a datetime.timezone), so that with the
// built-in adapters in place its literal is made without running Python code.
bool microprotocols_is_plain(PyObject* obj) noexcept;

// Whether `vars` is a tuple, list or dict (exact types) whose every value is plain
// (microprotocols_is_plain).
bool microprotocols_all_plain(PyObject* vars) noexcept;

// Creates the registry (`adapters`) and registers the built-in adapters. 0 or -1.
int tess_adapters_init(PyObject* module);

// adapt(obj, protocol=ISQLQuote, alternate=None)
PyObject* tess_microprotocols_adapt(PyObject* self, PyObject* args);

}  // namespace tessera
