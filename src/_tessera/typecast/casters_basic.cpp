// Conversions of numbers, text, raw bytes, booleans, unknown values and bytea.
#include <Python.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "connection/encoding.hpp"
#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "typecast/bytea_decode.hpp"
#include "typecast/casters.hpp"
#include "typecast/chunk.hpp"

namespace tessera {

namespace {

constexpr const char int64_too_long[] = "int64 representation too long";
constexpr const char cant_parse_boolean[] = "can't parse boolean: '%U'";

// Texts this long cannot be an int64 (with a sign and some spaces) and are refused
// before Python is asked; shorter ones fit the stack buffer below with their NUL.
constexpr Py_ssize_t int64_text_limit = 24;

// Decimal digits that always fit a long long.
constexpr Py_ssize_t fast_int_digits = 18;

// A float text longer than this goes the general way; the server writes at most 24
// characters for a float8.
constexpr Py_ssize_t fast_float_limit = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain digits without a needless leading zero: exactly the texts whose value
// PyLong_FromString (base 0) gives as their decimal reading. It refuses "0123", so the
// fast path must not accept it either.
bool plain_decimal(const char* text, Py_ssize_t length) {
  if (length == 0 || length > fast_int_digits) return false;
  if (text[0] == '0' && length > 1) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// The characters of a float text in positional or exponent notation, without the spaces
// and underscores that float() also takes: PyOS_string_to_double reads those texts
// exactly as float() does.
bool plain_float_char(char c) {
  return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

}  // namespace

PyObject* typecast_INTEGER_cast(const char* text, Py_ssize_t length, PyObject* cursor) {
  if (!text) Py_RETURN_NONE;
  // The server's int2/int4/int8/oid output: converted without leaving the stack.
  if (plain_decimal(text, length)) {
    long long v = 0;
    for (Py_ssize_t i = 0; i < length; ++i) v = v * 10 + (text[i] - '0');
    return PyLong_FromLongLong(v);
  }
  if (length >= int64_text_limit) {
    tess_set_error(exc::DataError, cursor, int64_too_long);
    return nullptr;
  }
  // Everything else (signs, spaces, prefixes, underscores, long numbers) follows
  // Python's own integer rules. The copy keeps the parse within the given length: an
  // array element or a caller's buffer need not end with a NUL.
  char buffer[int64_text_limit + 1];
  std::memcpy(buffer, text, static_cast<std::size_t>(length));
  buffer[length] = '\0';
  return PyLong_FromString(buffer, nullptr, 0);
}

PyObject* typecast_FLOAT_cast(const char* text, Py_ssize_t length, PyObject*) {
  if (!text) Py_RETURN_NONE;
  const std::string_view value(text, static_cast<std::size_t>(length));
  // The server's spellings of the special values.
  if (value == "NaN") return PyFloat_FromDouble(Py_NAN);
  if (value == "Infinity") return PyFloat_FromDouble(Py_HUGE_VAL);
  if (value == "-Infinity") return PyFloat_FromDouble(-Py_HUGE_VAL);
  if (length > 0 && length <= fast_float_limit) {
    bool plain = true;
    for (char c : value) plain = plain && plain_float_char(c);
    if (plain) {
      // Correctly rounded, as float() is, so both give the same double for every text
      // they both read. A sign '+', an exponent out of range and anything not read to
      // the end are left to the general path, which answers as float() does.
      double d = 0;
      const auto [end, ec] = std::from_chars(text, text + length, d);
      if (ec == std::errc() && end == text + length) return PyFloat_FromDouble(d);
      char buffer[fast_float_limit + 1];
      std::memcpy(buffer, text, static_cast<std::size_t>(length));
      buffer[length] = '\0';
      char* stop = nullptr;
      // No overflow exception: like float(), a huge exponent gives an infinity.
      d = PyOS_string_to_double(buffer, &stop, nullptr);
      if (!(d == -1.0 && PyErr_Occurred()) && stop == buffer + length) {
        return PyFloat_FromDouble(d);
      }
      // Malformed: the general path raises float()'s own error.
      PyErr_Clear();
    }
  }
  Ref str = Ref::steal(PyUnicode_DecodeUTF8(text, length, nullptr));
  if (!str) return nullptr;
  return PyFloat_FromString(str.get());
}

PyObject* typecast_DECIMAL_cast(const char* text, Py_ssize_t length, PyObject*) {
  if (!text) Py_RETURN_NONE;
  Ref str = Ref::steal(PyUnicode_DecodeUTF8(text, length, nullptr));
  if (!str) return nullptr;
  Ref decimal = tess_get_decimal_type();
  if (!decimal) {
    // Without the decimal module numbers still arrive, as floats.
    PyErr_Clear();
    return PyFloat_FromString(str.get());
  }
  return PyObject_CallOneArg(decimal.get(), str.get());
}

PyObject* typecast_STRING_cast(const char* text, Py_ssize_t length, PyObject* cursor) {
  if (!text) Py_RETURN_NONE;
  return conn_decode(curs_conn(reinterpret_cast<CursorObject*>(cursor)), text, length).release();
}

PyObject* typecast_BYTES_cast(const char* text, Py_ssize_t length, PyObject*) {
  if (!text) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(text, length);
}

PyObject* typecast_BOOLEAN_cast(const char* text, Py_ssize_t length, PyObject*) {
  if (!text) Py_RETURN_NONE;
  if (length > 0) {
    switch (text[0]) {
      case 't':
      case 'T':
        Py_RETURN_TRUE;
      case 'f':
      case 'F':
        Py_RETURN_FALSE;
      default:
        break;
    }
  }
  Ref shown = Ref::steal(PyUnicode_DecodeUTF8(text, length, "replace"));
  if (!shown) return nullptr;
  PyErr_Format(exc::InterfaceError, cant_parse_boolean, shown.get());
  return nullptr;
}

PyObject* typecast_UNKNOWN_cast(const char* text, Py_ssize_t length, PyObject* cursor) {
  return typecast_STRING_cast(text, length, cursor);
}

}  // namespace tessera

PyObject* typecast_BINARY_cast(const char* text, Py_ssize_t length, PyObject*) {
  if (!text) Py_RETURN_NONE;
  const std::string_view value(text, static_cast<std::size_t>(length));
  // One block sized from the text, handed to the chunk without a second copy. The
  // decoder reads nothing past the length, whichever form the text is in.
  const std::size_t bound = tessera::bytea_decoded_bound(value);
  char* block = static_cast<char*>(PyMem_Malloc(bound ? bound : 1));
  if (!block) return PyErr_NoMemory();
  const tessera::ByteaDecoded decoded = tessera::bytea_decode(value, std::span<char>(block, bound));
  if (decoded.error != tessera::ByteaError::None) {
    PyMem_Free(block);
    PyErr_SetString(PyExc_SystemError, "bytea output buffer too small");
    return nullptr;
  }
  return tessera::chunk_memoryview(block, static_cast<Py_ssize_t>(decoded.length)).release();
}
