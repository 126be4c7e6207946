// QuotedString: text rendered as a quoted, escaped SQL string literal.
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject QuotedStringType;

int quoted_string_type_ready();

}  // namespace tessera
