// List: a Python list rendered as a PostgreSQL array expression.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"
#include "core/ref.hpp"

namespace tessera {

extern PyTypeObject ListType;

// The array literal of `list` (a list), its items adapted with `conn`'s rules (may be
// null): what the List adapter prepared for `conn` gives. New reference.
Ref list_quote(PyObject* list, ConnectionObject* conn);

int list_type_ready();

}  // namespace tessera
