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

// Creates the registry (`adapters`) and registers the built-in adapters. 0 or -1.
int tess_adapters_init(PyObject* module);

// adapt(obj, protocol=ISQLQuote, alternate=None)
PyObject* tess_microprotocols_adapt(PyObject* self, PyObject* args);

}  // namespace tessera
