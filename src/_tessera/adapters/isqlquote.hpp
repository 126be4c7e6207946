// ISQLQuote: the type standing for the protocol of objects that render as SQL.
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject ISQLQuoteType;

int isqlquote_type_ready();

// The __conform__ answer of the built-in adapters: themselves for ISQLQuote, else None.
// Returns a new reference.
PyObject* adapter_conform(PyObject* self, PyObject* args);

}  // namespace tessera
