// List: a Python list rendered as a PostgreSQL array expression.
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject ListType;

int list_type_ready();

}  // namespace tessera
