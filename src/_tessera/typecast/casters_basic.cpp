// Conversions of numbers, text, raw bytes, booleans, unknown values and bytea.
#include <Python.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "connection/connection.hpp"
#include "connection/encoding.hpp"
#include "core/text.hpp"
#include "errors/exceptions.hpp"
#include "pure/bytea_decode.hpp"
#include "typecast/casters.hpp"
#include "typecast/chunk.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

constexpr const char int64_too_long[] = "int64 representation too long";
constexpr const char cant_parse_boolean[] = "can't parse boolean: '%U'";

// Texts this long cannot be an int64 (with a sign and some spaces) and are refused
// before Python is asked; shorter ones fit the stack buffer below with their NUL.
constexpr Py_ssize_t int64_text_limit = 24;

// Decimal digits that always fit an unsigned 64-bit accumulator: every int8 has at most
// 19 digits after its sign.
constexpr Py_ssize_t fast_int_digits = 19;

// A float text longer than this goes the general way; the server writes at most 24
// characters for a float8.
constexpr Py_ssize_t fast_float_limit = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional '-' and plain digits without a needless leading zero into `out`:
// exactly the texts whose value PyLong_FromString (base 0) gives as their decimal
// reading (it refuses "0123" and "-0123", so the fast path must not accept them
// either). False for anything else, and for a value outside a long long, which the
// general path reads.
bool plain_decimal(const char* text, Py_ssize_t length, long long& out) {
  const bool negative = length > 0 && text[0] == '-';
  if (negative) {
    ++text;
    --length;
  }
  if (length == 0 || length > fast_int_digits) return false;
  if (text[0] == '0' && length > 1) return false;
  unsigned long long v = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  constexpr unsigned long long max = 9223372036854775807ULL;
  if (negative) {
    if (v > max + 1) return false;
    out = v == max + 1 ? (-9223372036854775807LL - 1) : -static_cast<long long>(v);
  } else {
    if (v > max) return false;
    out = static_cast<long long>(v);
  }
  return true;
}

// The characters of a float text in positional or exponent notation, without the spaces
// and underscores that float() also takes: PyOS_string_to_double reads those texts
// exactly as float() does.
bool plain_float_char(char c) {
  return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

// Powers of ten a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

#ifdef __SIZEOF_INT128__
using Wide = unsigned __int128;

// 10^0 to 10^19, all below 2^64.
constexpr auto integer_powers_of_ten = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 10;
  }
  return powers;
}();

int bit_length(Wide v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high) return 128 - __builtin_clzll(high);
  const auto low = static_cast<std::uint64_t>(v);
  return low ? 64 - __builtin_clzll(low) : 0;
}

// q * 2^e rounded to the nearest double, ties to even; `above` tells that the exact
// value is a little more than q (a remainder was dropped). The result is a normal
// number; a q of 53 bits or fewer is exact already (the callers' are longer).
double nearest_double(Wide q, bool above, int e) {
  const int drop = bit_length(q) - 53;
  if (drop < 1) return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(q)), e);
  auto mantissa = static_cast<std::uint64_t>(q >> drop);
  const Wide rest = q & ((Wide{1} << drop) - 1);
  const Wide half = Wide{1} << (drop - 1);
  if (rest > half || (rest == half && (above || (mantissa & 1)))) ++mantissa;
  // A mantissa carried to 2^53 is still exact.
  return std::ldexp(static_cast<double>(mantissa), drop + e);
}
#endif

// What exact_float made of a text.
enum class FloatText {
  Exact,  // read into `out`
  Plain,  // of that form, beyond the exact range: for the correctly rounding reader
  Other,  // anything else
};

// The texts whose value one IEEE operation gives correctly rounded: "[-]digits[.digits]
// [e[+-]digits]" with a significand below 2^53 and a decimal exponent of at most 22
// either way. Both the significand and the power of ten are then exact doubles, so
// their product or quotient is the correctly rounded value, as float() gives it.
FloatText exact_float(const char* text, Py_ssize_t length, double& out) {
  const char* p = text;
  const char* const end = text + length;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  unsigned long long significand = 0;
  int digits = 0;
  int fraction_digits = 0;
  for (; p < end && is_digit(*p); ++p, ++digits) {
    significand = significand * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p, ++digits, ++fraction_digits) {
      significand = significand * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  // 19 digits cannot overflow the accumulator.
  if (digits == 0 || digits > 19) return FloatText::Other;
  int exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative_exponent = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const char* const exponent_start = p;
    for (; p < end && is_digit(*p) && p - exponent_start < 4; ++p)
      exponent = exponent * 10 + (*p - '0');
    if (p == exponent_start) return FloatText::Other;
    if (negative_exponent) exponent = -exponent;
  }
  if (p != end) return FloatText::Other;
  exponent -= fraction_digits;
  double value = 0;
  if (significand <= (1ULL << 53)) {
    if (exponent < -22 || exponent > 22) return FloatText::Plain;
    value = static_cast<double>(significand);
    value = exponent >= 0 ? value * exact_powers_of_ten[exponent]
                          : value / exact_powers_of_ten[-exponent];
  } else {
#ifndef __SIZEOF_INT128__
    return FloatText::Plain;
#else
    // A significand beyond 2^53 (most 17-digit ones): the value is computed exactly in
    // 128 bits, then rounded once.
    if (exponent < -19 || exponent > 19) return FloatText::Plain;
    const std::uint64_t power = integer_powers_of_ten[exponent < 0 ? -exponent : exponent];
    if (exponent >= 0) {
      value = nearest_double(static_cast<Wide>(significand) * power, false, 0);
    } else {
      // significand / 10^k, with the dividend shifted to 127 bits: the quotient keeps
      // more than 53 bits, and what the division drops is known by its remainder.
      const int shift = 127 - bit_length(significand);
      const Wide dividend = static_cast<Wide>(significand) << shift;
      value = nearest_double(dividend / power, dividend % power != 0, -shift);
    }
#endif
  }
  out = negative ? -value : value;
  return FloatText::Exact;
}

using DirectDecoder = PyObject* (*)(const char*, Py_ssize_t, const char*);

// The str of a text, built directly when it is ASCII: the same str as `decode` (a
// decoder of an ASCII-compatible encoding) gives, which builds the others. New
// reference.
Ref ascii_text(const char* text, Py_ssize_t length, DirectDecoder decode = PyUnicode_DecodeUTF8) {
  // The interpreter shares its one-character and empty strings: those go its way.
  if (length > 1) {
    unsigned char seen = 0;
    for (Py_ssize_t i = 0; i < length; ++i) seen |= static_cast<unsigned char>(text[i]);
    if (seen < 0x80) {
      Ref str = Ref::steal(PyUnicode_New(length, 127));
      if (str) std::memcpy(PyUnicode_DATA(str.get()), text, static_cast<std::size_t>(length));
      return str;
    }
  }
  return Ref::steal(decode(text, length, nullptr));
}

}  // namespace

PyObject* typecast_INTEGER_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  // The server's int2/int4/int8/oid output: converted without leaving the stack.
  long long v = 0;
  if (plain_decimal(text, length, v)) return PyLong_FromLongLong(v);
  if (length >= int64_text_limit) {
    typecast_set_error(exc::DataError, ctx, int64_too_long);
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

PyObject* typecast_FLOAT_cast(const char* text, Py_ssize_t length, const CastContext&) {
  if (!text) Py_RETURN_NONE;
  const std::string_view value(text, static_cast<std::size_t>(length));
  // The server's spellings of the special values.
  if (value == "NaN") return PyFloat_FromDouble(Py_NAN);
  if (value == "Infinity") return PyFloat_FromDouble(Py_HUGE_VAL);
  if (value == "-Infinity") return PyFloat_FromDouble(-Py_HUGE_VAL);
  double exact = 0;
  const FloatText form = exact_float(text, length, exact);
  if (form == FloatText::Exact) return PyFloat_FromDouble(exact);
  if (length > 0 && length <= fast_float_limit) {
    bool plain = form == FloatText::Plain;
    if (!plain) {
      for (char c : value) plain = plain && plain_float_char(c);
    }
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

PyObject* typecast_DECIMAL_cast(const char* text, Py_ssize_t length, const CastContext&) {
  if (!text) Py_RETURN_NONE;
  Ref str = ascii_text(text, length);
  if (!str) return nullptr;
  Ref decimal = tess_get_decimal_type();
  if (!decimal) {
    // Without the decimal module numbers still arrive, as floats.
    PyErr_Clear();
    return PyFloat_FromString(str.get());
  }
  // A type without an __init__ of its own (the decimal module's class) is built by its
  // tp_new alone, which is what calling the type does with it, without the call's
  // machinery around it.
  auto* type = reinterpret_cast<PyTypeObject*>(decimal.get());
  const bool direct =
      PyType_Check(decimal.get()) && type->tp_new && type->tp_init == PyBaseObject_Type.tp_init;
  Ref args = Ref::steal(PyTuple_New(1));
  if (!args) return nullptr;
  PyTuple_SET_ITEM(args.get(), 0, str.release());
  if (direct) return type->tp_new(type, args.get(), nullptr);
  return PyObject_Call(decimal.get(), args.get(), nullptr);
}

PyObject* typecast_STRING_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  ConnectionObject* conn = ctx.conn();
  // The two encodings decoded directly give ASCII text as it is.
  if (!conn || conn->fast_decoder) {
    return ascii_text(text, length, conn ? conn->fast_decoder : PyUnicode_DecodeUTF8).release();
  }
  return conn_decode(conn, text, length).release();
}

PyObject* typecast_BYTES_cast(const char* text, Py_ssize_t length, const CastContext&) {
  if (!text) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(text, length);
}

PyObject* typecast_BOOLEAN_cast(const char* text, Py_ssize_t length, const CastContext&) {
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

PyObject* typecast_UNKNOWN_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  return typecast_STRING_cast(text, length, ctx);
}

PyObject* typecast_BINARY_view_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  return typecast_BINARY_cast(text, length, ctx.cursor);
}

}  // namespace tessera

PyObject* typecast_BINARY_cast(const char* text, Py_ssize_t length, PyObject* cursor) {
  if (!text) Py_RETURN_NONE;
  const std::string_view value(text, static_cast<std::size_t>(length));
  // Decoded in place, into room sized from the text: a shared chunk in a batch of
  // rows, else a block handed to a chunk of its own without a second copy. The decoder
  // reads nothing past the length, whichever form the text is in.
  const auto bound = static_cast<Py_ssize_t>(tessera::bytea_decoded_bound(value));
  return tessera::chunk_view_filled(
             bound,
             [&](char* out) -> Py_ssize_t {
               const tessera::ByteaDecoded decoded = tessera::bytea_decode(
                   value, std::span<char>(out, static_cast<std::size_t>(bound)));
               if (decoded.error == tessera::ByteaError::None) {
                 return static_cast<Py_ssize_t>(decoded.length);
               }
               if (decoded.error == tessera::ByteaError::OutputTooSmall) {
                 PyErr_SetString(PyExc_SystemError, "bytea output buffer too small");
               } else {
                 tessera::typecast_set_error_for(
                     tessera::exc::DataError, cursor,
                     tessera::bytea_error_message(decoded.error).data());
               }
               return -1;
             })
      .release();
}

PyObject* typecast_BYTEA_BYTES_cast(const char* text, Py_ssize_t length,
                                    const tessera::CastContext&) {
  if (!text) Py_RETURN_NONE;
  const std::string_view value(text, static_cast<std::size_t>(length));
  // Decoded straight into the bytes object, shrunk afterwards when the escape form
  // gave fewer bytes than its characters (the hex form's bound is exact).
  const std::size_t bound = tessera::bytea_decoded_bound(value);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
  if (!out) return nullptr;
  const tessera::ByteaDecoded decoded =
      tessera::bytea_decode(value, std::span<char>(PyBytes_AS_STRING(out), bound));
  if (decoded.error != tessera::ByteaError::None) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_SystemError, "bytea output buffer too small");
    return nullptr;
  }
  if (decoded.length != bound &&
      _PyBytes_Resize(&out, static_cast<Py_ssize_t>(decoded.length)) < 0) {
    return nullptr;
  }
  return out;
}
