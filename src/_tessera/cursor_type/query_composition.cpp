// Composing a statement: query to bytes, parameters to literals, %-formatting.
#include "cursor_type/query_composition.hpp"

#include <cstring>
#include <string_view>

#include "adapters/microprotocols.hpp"
#include "connection/encoding.hpp"
#include "core/module_state.hpp"
#include "core/pending_error.hpp"
#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "execution/encoding_follow.hpp"
#include "pure/percent_format.hpp"

namespace tessera {

namespace {

constexpr char empty_query_message[] = "can't execute an empty query";
constexpr char mixed_formats_message[] = "argument formats can't be mixed";
constexpr char incomplete_placeholder_message[] = "incomplete placeholder: '%(' without ')'";
constexpr char bad_argument_message[] = "bad argument to internal function";
// The formatter's TypeErrors that a caller sees as ProgrammingError. The formatter's
// text for surplus parameters only begins like the second one and stays a TypeError.
constexpr char not_enough_arguments_message[] = "not enough arguments for format string";
constexpr char not_all_converted_message[] = "not all arguments converted";
constexpr char surplus_arguments_message[] = "not all arguments converted during string formatting";
constexpr char only_bytes_message[] = "only bytes values expected, got %s";

PyObject* as_object(CursorObject* cursor) { return reinterpret_cast<PyObject*>(cursor); }

std::string_view bytes_view(PyObject* bytes) {
  return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

Ref text_from_key(std::string_view key) {
  return Ref::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
}

// The SQL literal of one parameter: the shared NULL for None, otherwise what the
// adapter gives. It must be exactly bytes; the formatter checks that.
Ref literal_of(PyObject* value, CursorObject* cursor) {
  if (value == Py_None) return Ref::borrow(tess_null);
  return microprotocol_getquoted(value, curs_conn(cursor));
}

// The output of the formatter: a bytes object grown in place and cut to its length
// at the end.
class Output {
 public:
  // The largest bytes object whose allocation size still fits in a Py_ssize_t.
  static constexpr Py_ssize_t largest =
      PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyBytesObject));

  bool start(Py_ssize_t format_length) {
    if (format_length > largest - 100) return fail_no_memory();
    bytes_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, format_length + 100));
    return static_cast<bool>(bytes_);
  }

  // Appends `piece`; when it does not fit, the buffer grows to leave room for the
  // piece, the `remaining` bytes of format after it and 100 more.
  bool append(std::string_view piece, Py_ssize_t remaining) {
    const auto size = static_cast<Py_ssize_t>(piece.size());
    if (size > PyBytes_GET_SIZE(bytes_.get()) - used_) {
      if (size > largest - used_ || remaining > largest - used_ - size ||
          100 > largest - used_ - size - remaining) {
        return fail_no_memory();
      }
      if (!resize(used_ + size + remaining + 100)) return false;
    }
    if (size > 0) std::memcpy(PyBytes_AS_STRING(bytes_.get()) + used_, piece.data(), piece.size());
    used_ += size;
    return true;
  }

  Ref finish() {
    if (!resize(used_)) return Ref();
    return std::move(bytes_);
  }

 private:
  static bool fail_no_memory() {
    PyErr_NoMemory();
    return false;
  }

  bool resize(Py_ssize_t size) {
    PyObject* raw = bytes_.release();
    if (_PyBytes_Resize(&raw, size) < 0) return false;  // raw was freed and nulled
    bytes_ = Ref::steal(raw);
    return true;
  }

  Ref bytes_;
  Py_ssize_t used_ = 0;
};

// Whether `value` is a TypeError whose first argument is one of the two texts that
// become ProgrammingError: that text, else null.
const char* programming_error_text(PyObject* value) {
  if (!value || !PyErr_GivenExceptionMatches(value, PyExc_TypeError)) return nullptr;
  Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
  if (!args) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) == 0) return nullptr;
  PyObject* first = PyTuple_GET_ITEM(args.get(), 0);
  if (!PyUnicode_Check(first)) return nullptr;
  for (const char* candidate : {not_enough_arguments_message, not_all_converted_message}) {
    if (PyUnicode_CompareWithASCIIString(first, candidate) == 0) return candidate;
  }
  return nullptr;
}

// Replaces the pending exception by a ProgrammingError with the same text, cursor
// attached, when programming_error_text() accepts it; otherwise leaves it as it is.
void map_formatter_error(CursorObject* cursor) {
  PendingError pending;
  const char* text = programming_error_text(pending.value());
  if (!text) {
    pending.restore();
    return;
  }
  tess_set_error(exc::ProgrammingError, as_object(cursor), text);
}

// Counts the "%s" of a query whose "%" are all in "%s" or "%%"; false for any other
// query (a bare "%" at the end, another conversion, a key).
bool count_simple_placeholders(std::string_view text, Py_ssize_t& placeholders,
                               bool& percent) noexcept {
  placeholders = 0;
  percent = false;
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 2)) {
    if (at + 1 >= text.size()) return false;
    if (text[at + 1] == '%') {
      percent = true;
    } else if (text[at + 1] == 's') {
      ++placeholders;
    } else {
      return false;
    }
  }
  return true;
}

// What bytes_percent_format gives for the common query: "%" used only in "%s" and
// "%%", a tuple of exactly as many literals, all exact bytes. It is built in one
// allocation of the final size, without the general scanner. `done` stays false (and
// nothing is raised) for any other query or literals: the general formatter handles it.
Ref format_simple_query(PyObject* query, PyObject* literals, bool& done) {
  if (!PyBytes_CheckExact(query) || !PyTuple_CheckExact(literals)) return Ref();
  const std::string_view text = bytes_view(query);
  const Py_ssize_t count = PyTuple_GET_SIZE(literals);
  Py_ssize_t placeholders = 0;
  std::size_t size = text.size();
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 2)) {
    if (at + 1 >= text.size()) return Ref();
    const char next = text[at + 1];
    if (next == '%') {
      size -= 1;
      continue;
    }
    if (next != 's' || placeholders >= count) return Ref();
    PyObject* literal = PyTuple_GET_ITEM(literals, placeholders);
    if (!PyBytes_CheckExact(literal)) return Ref();
    size = size - 2 + static_cast<std::size_t>(PyBytes_GET_SIZE(literal));
    ++placeholders;
  }
  if (placeholders != count) return Ref();
  done = true;
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!out) return out;
  char* dst = PyBytes_AS_STRING(out.get());
  std::size_t from = 0;
  Py_ssize_t index = 0;
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 2)) {
    std::memcpy(dst, text.data() + from, at - from);
    dst += at - from;
    if (text[at + 1] == '%') {
      *dst++ = '%';
    } else {
      const std::string_view piece = bytes_view(PyTuple_GET_ITEM(literals, index++));
      std::memcpy(dst, piece.data(), piece.size());
      dst += piece.size();
    }
    from = at + 2;
  }
  std::memcpy(dst, text.data() + from, text.size() - from);
  return out;
}

}  // namespace

Ref curs_validate_sql(CursorObject* cursor, PyObject* query, bool with_parameters) {
  if (query && conn_check_codec_for(curs_conn(cursor), query, with_parameters) < 0) return Ref();
  if (!query) {
    tess_set_error(exc::ProgrammingError, as_object(cursor), empty_query_message);
    return Ref();
  }
  const int truth = PyObject_IsTrue(query);
  if (truth < 0) return Ref();
  if (truth == 0) {
    tess_set_error(exc::ProgrammingError, as_object(cursor), empty_query_message);
    return Ref();
  }
  if (PyBytes_Check(query)) return Ref::borrow(query);
  if (PyUnicode_Check(query)) return conn_encode(curs_conn(cursor), query);

  Ref sql = Ref::steal(PyImport_ImportModule("tessera2.sql"));
  if (!sql) return sql;
  Ref composable = Ref::steal(PyObject_GetAttrString(sql.get(), "Composable"));
  if (!composable) return composable;
  const int is_composable = PyObject_IsInstance(query, composable.get());
  if (is_composable < 0) return Ref();
  if (is_composable == 0) {
    PyErr_Format(PyExc_TypeError, "argument 1 must be a string or unicode object: got %s instead",
                 Py_TYPE(query)->tp_name);
    return Ref();
  }
  // A query formatted with parameters takes the form in which the % signs of rendered
  // literals and identifiers are doubled: the formatter turns them back into one, and
  // none of them can start a placeholder inside a quoted value.
  Ref text =
      Ref::steal(PyObject_CallMethod(query, with_parameters ? "_as_format_string" : "as_string",
                                     "O", cursor->connection.get_or_none()));
  if (!text) return text;
  if (PyBytes_Check(text.get())) return text;
  if (PyUnicode_Check(text.get())) return conn_encode(curs_conn(cursor), text.get());
  PyErr_Format(PyExc_TypeError, "as_string() should return a string: got %s instead",
               Py_TYPE(text.get())->tp_name);
  return Ref();
}

int curs_mogrify(PyObject* vars, PyObject* query, CursorObject* cursor, Ref& literals) {
  literals.reset();
  if (!vars || !query || !PyBytes_Check(query)) {
    PyErr_SetString(PyExc_SystemError, bad_argument_message);
    return -1;
  }
  enum class Kind { None, Named, Positional };
  Kind kind = Kind::None;
  Py_ssize_t index = 0;
  bool saw_percent = false;
  Ref n;  // the dict of named literals
  Ref c;  // the tuple of positional literals

  // A tuple of exactly one value per "%s" of a query without other "%" uses: the walk
  // below would adapt the same values in the same order into the same tuple.
  if (PyTuple_CheckExact(vars)) {
    Py_ssize_t placeholders;
    if (count_simple_placeholders(bytes_view(query), placeholders, saw_percent) &&
        placeholders == PyTuple_GET_SIZE(vars) && (placeholders > 0 || saw_percent)) {
      c = Ref::steal(PyTuple_New(placeholders));
      if (!c) return -1;
      for (Py_ssize_t i = 0; i < placeholders; ++i) {
        Ref literal = literal_of(PyTuple_GET_ITEM(vars, i), cursor);
        if (!literal) return -1;
        PyTuple_SET_ITEM(c.get(), i, literal.release());
      }
      literals = std::move(c);
      return 0;
    }
    saw_percent = false;
  }

  PercentScanner scanner(bytes_view(query), PercentDialect::Placeholders);
  for (PercentToken token = scanner.next(); token.kind != PercentTokenKind::End;
       token = scanner.next()) {
    if (token.kind == PercentTokenKind::Literal) continue;
    if (token.kind == PercentTokenKind::Percent) {
      saw_percent = true;
      continue;
    }
    if (token.named) {
      if (kind == Kind::Positional) {
        tess_set_error(exc::ProgrammingError, as_object(cursor), mixed_formats_message);
        return -1;
      }
      kind = Kind::Named;
      if (token.kind == PercentTokenKind::Error) {
        tess_set_error(exc::ProgrammingError, as_object(cursor), incomplete_placeholder_message);
        return -1;
      }
      Ref key = text_from_key(token.key);
      if (!key) return -1;
      Ref value = Ref::steal(PyObject_GetItem(vars, key.get()));
      if (!value) return -1;
      if (!n) {
        n = Ref::steal(PyDict_New());
        if (!n) return -1;
      }
      // A name used twice is adapted once.
      const int known = PyDict_Contains(n.get(), key.get());
      if (known < 0) return -1;
      if (known == 0) {
        Ref literal = literal_of(value.get(), cursor);
        if (!literal || PyDict_SetItem(n.get(), key.get(), literal.get()) < 0) return -1;
      }
      continue;
    }

    if (kind == Kind::Named) {
      tess_set_error(exc::ProgrammingError, as_object(cursor), mixed_formats_message);
      return -1;
    }
    kind = Kind::Positional;
    Ref value = Ref::steal(PySequence_GetItem(vars, index));
    if (!value) return -1;
    if (!c) {
      const Py_ssize_t slots = PySequence_Size(vars);
      if (slots < 0) return -1;
      c = Ref::steal(PyTuple_New(slots));
      if (!c) return -1;
    }
    // A sequence may answer for positions past its length; there is no slot for them.
    if (index >= PyTuple_GET_SIZE(c.get())) {
      PyErr_Format(PyExc_IndexError,
                   "parameter %zd has no slot: the parameters hold %zd items by their length",
                   index, PyTuple_GET_SIZE(c.get()));
      return -1;
    }
    Ref literal = literal_of(value.get(), cursor);
    if (!literal) return -1;
    PyTuple_SET_ITEM(c.get(), index, literal.release());
    ++index;
  }

  if (c) {
    // Slots past the last placeholder are never read (the formatter reports surplus
    // parameters first), but a tuple is not left with holes.
    for (Py_ssize_t i = index; i < PyTuple_GET_SIZE(c.get()); ++i) {
      PyTuple_SET_ITEM(c.get(), i, Py_NewRef(Py_None));
    }
    literals = std::move(c);
  } else if (n) {
    literals = std::move(n);
  } else if (saw_percent) {
    literals = Ref::steal(PyTuple_New(0));
    if (!literals) return -1;
  }
  return 0;
}

Ref bytes_percent_format(PyObject* format, PyObject* args) {
  if (!format || !PyBytes_Check(format) || !args) {
    PyErr_SetString(PyExc_SystemError, bad_argument_message);
    return Ref();
  }
  const std::string_view text = bytes_view(format);
  const auto length = static_cast<Py_ssize_t>(text.size());

  Py_ssize_t arglen = -1;
  Py_ssize_t argindex = -2;
  if (PyTuple_Check(args)) {
    arglen = PyTuple_GET_SIZE(args);
    argindex = 0;
  }
  PyObject* dict = nullptr;
  if (PyMapping_Check(args) && !PyTuple_Check(args) && !PyBytes_Check(args)) dict = args;
  // The single argument: `args` itself, or the value of the last key in mapping mode.
  Ref current = Ref::borrow(args);

  Output out;
  if (!out.start(length)) return Ref();

  PercentScanner scanner(text, PercentDialect::Format);
  for (;;) {
    const PercentToken token = scanner.next();
    const Py_ssize_t remaining = length - static_cast<Py_ssize_t>(scanner.position());
    if (token.kind == PercentTokenKind::End) break;
    if (token.kind == PercentTokenKind::Literal) {
      if (!out.append(token.text, remaining)) return Ref();
      continue;
    }

    if (token.named) {
      if (!dict) {
        PyErr_SetString(PyExc_TypeError, "format requires a mapping");
        return Ref();
      }
      if (token.error == PercentError::IncompleteKey) {
        PyErr_SetString(PyExc_ValueError, "incomplete format key");
        return Ref();
      }
      Ref key = text_from_key(token.key);
      if (!key) return Ref();
      current = Ref::steal(PyObject_GetItem(dict, key.get()));
      if (!current) return Ref();
      arglen = -1;
      argindex = -2;
    }

    switch (token.kind) {
      case PercentTokenKind::Error:
        if (token.error == PercentError::UnsupportedConversion) {
          const auto c = static_cast<unsigned char>(token.conversion);
          PyErr_Format(PyExc_ValueError, "unsupported format character '%c' (0x%x) at index %zd",
                       static_cast<int>(c), static_cast<unsigned int>(c),
                       static_cast<Py_ssize_t>(token.conversion_index));
        } else {
          PyErr_SetString(PyExc_ValueError, "incomplete format");
        }
        return Ref();
      case PercentTokenKind::Percent:
        if (!out.append("%", remaining)) return Ref();
        break;
      case PercentTokenKind::Placeholder: {
        if (argindex >= arglen) {
          PyErr_SetString(PyExc_TypeError, not_enough_arguments_message);
          return Ref();
        }
        PyObject* arg = arglen < 0 ? current.get() : PyTuple_GET_ITEM(args, argindex);
        ++argindex;
        if (!arg) {
          PyErr_SetString(PyExc_SystemError, bad_argument_message);
          return Ref();
        }
        if (!PyBytes_CheckExact(arg)) {
          PyErr_Format(PyExc_ValueError, only_bytes_message, Py_TYPE(arg)->tp_name);
          return Ref();
        }
        if (!out.append(bytes_view(arg), remaining)) return Ref();
        break;
      }
      default:
        break;
    }
  }

  if (!dict && argindex < arglen) {
    PyErr_SetString(PyExc_TypeError, surplus_arguments_message);
    return Ref();
  }
  return out.finish();
}

Ref curs_format_query(CursorObject* cursor, PyObject* query, PyObject* literals) {
  bool done = false;
  Ref statement = format_simple_query(query, literals, done);
  if (done) return statement;
  statement = bytes_percent_format(query, literals);
  if (statement) return statement;
  map_formatter_error(cursor);
  return Ref();
}

bool QueryTemplate::scan(PyObject* query) {
  text_.clear();
  ends_.clear();
  const std::string_view text = bytes_view(query);
  // The parameter walk must find the same positional placeholders the formatter fills,
  // at the same places, and neither may meet anything else but text and "%%".
  std::vector<std::size_t> starts;
  PercentScanner walk(text, PercentDialect::Placeholders);
  for (PercentToken t = walk.next(); t.kind != PercentTokenKind::End; t = walk.next()) {
    if (t.kind == PercentTokenKind::Error || t.named) return false;
    if (t.kind == PercentTokenKind::Placeholder) starts.push_back(t.start);
  }
  if (starts.empty()) return false;
  std::size_t index = 0;
  PercentScanner format(text, PercentDialect::Format);
  for (PercentToken t = format.next(); t.kind != PercentTokenKind::End; t = format.next()) {
    switch (t.kind) {
      case PercentTokenKind::Literal:
        text_.append(t.text);
        break;
      case PercentTokenKind::Percent:
        if (t.named) return false;
        text_.push_back('%');
        break;
      case PercentTokenKind::Placeholder:
        if (t.named || index >= starts.size() || starts[index] != t.start) return false;
        ++index;
        ends_.push_back(text_.size());
        break;
      default:
        return false;
    }
  }
  if (index != starts.size()) return false;
  ends_.push_back(text_.size());
  literals_.reserve(starts.size());
  return true;
}

Ref QueryTemplate::compose(CursorObject* cursor, PyObject* vars, bool& handled) {
  const std::size_t count = ends_.size() - 1;
  handled = false;
  if ((!PyTuple_CheckExact(vars) && !PyList_CheckExact(vars)) ||
      static_cast<std::size_t>(PySequence_Fast_GET_SIZE(vars)) != count) {
    return Ref();
  }
  handled = true;
  // Every literal first, in the order of the placeholders, as curs_mogrify makes them;
  // the formatter's check of their type comes after.
  literals_.clear();
  Py_ssize_t total = static_cast<Py_ssize_t>(text_.size());
  for (std::size_t i = 0; i < count; ++i) {
    // The row keeps its own reference while the value is adapted.
    Ref value = Ref::borrow(PySequence_Fast_ITEMS(vars)[i]);
    Ref literal = literal_of(value.get(), cursor);
    if (!literal) return literal;
    literals_.push_back(std::move(literal));
  }
  for (const Ref& literal : literals_) {
    if (!PyBytes_CheckExact(literal.get())) {
      PyErr_Format(PyExc_ValueError, only_bytes_message, Py_TYPE(literal.get())->tp_name);
      return Ref();
    }
    if (PyBytes_GET_SIZE(literal.get()) > Output::largest - total) {
      PyErr_NoMemory();
      return Ref();
    }
    total += PyBytes_GET_SIZE(literal.get());
  }
  Ref statement = Ref::steal(PyBytes_FromStringAndSize(nullptr, total));
  if (!statement) return statement;
  char* out = PyBytes_AS_STRING(statement.get());
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= count; ++i) {
    const std::size_t end = ends_[i];
    std::memcpy(out, text_.data() + begin, end - begin);
    out += end - begin;
    begin = end;
    if (i == count) break;
    const std::string_view literal = bytes_view(literals_[i].get());
    std::memcpy(out, literal.data(), literal.size());
    out += literal.size();
  }
  literals_.clear();
  return statement;
}

Ref query_literal(PyObject* value, CursorObject* cursor) { return literal_of(value, cursor); }

PyObject* tess_curs_mogrify(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"query", "vars", nullptr};
  PyObject* query;
  PyObject* vars = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &query,
                                   &vars)) {
    return nullptr;
  }
  auto* cursor = reinterpret_cast<CursorObject*>(self);
  // No guard: a closed cursor still composes, with its connection's encoding.
  const bool with_parameters = vars && vars != Py_None;
  Ref sql = curs_validate_sql(cursor, query, with_parameters);
  if (!sql) return nullptr;
  if (!with_parameters) return sql.release();
  Ref literals;
  if (curs_mogrify(vars, sql.get(), cursor, literals) < 0) return nullptr;
  if (!literals) return sql.release();
  return curs_format_query(cursor, sql.get(), literals.get()).release();
}

}  // namespace tessera
