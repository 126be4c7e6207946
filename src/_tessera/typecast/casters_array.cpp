// The array conversion: array text to nested lists, each element through its typecaster.
#include <Python.h>

#include <array>
#include <cstring>
#include <string_view>

#include "connection/connection.hpp"
#include "core/text.hpp"
#include "errors/exceptions.hpp"
#include "pure/array_tokenizer.hpp"
#include "typecast/casters.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

constexpr const char no_element_caster[] = "array typecaster without an element typecaster";

// Escaped elements up to this size are unescaped on the stack.
constexpr std::size_t stack_element = 256;

// Elements of the outermost level held before their list is made: an array of up to
// this many gets a list of its final size, with no growth on the way.
constexpr std::size_t gathered_capacity = 32;

// Element conversions that use nothing of the cursor but its connection (and its
// identity for an error) and run no code of the user's: the array caster calls them
// directly, without making the element typecaster the cursor's current one for each
// element. They give what typecast_convert() would, since they never look at it.
bool converts_directly(TypecastFunction cast) {
  return cast == typecast_INTEGER_cast || cast == typecast_FLOAT_cast ||
         cast == typecast_DECIMAL_cast || cast == typecast_STRING_cast ||
         cast == typecast_BYTES_cast || cast == typecast_BOOLEAN_cast ||
         cast == typecast_BYTEA_BYTES_cast;
}

// A new str of the `length` bytes at `text` when they are all ASCII, which is what the
// UTF-8 and the Latin-1 decoder give for them; null otherwise, with `failed` and an
// exception set when the str could not be made. Texts of fewer than two bytes are left
// to the decoders, which give their shared objects.
PyObject* ascii_str(const char* text, Py_ssize_t length, bool& failed) {
  failed = false;
  if (length < 2) return nullptr;
  unsigned char seen = 0;
  for (Py_ssize_t i = 0; i < length; ++i) seen |= static_cast<unsigned char>(text[i]);
  if (seen & 0x80) return nullptr;
  PyObject* str = PyUnicode_New(length, 127);
  if (!str) {
    failed = true;
    return nullptr;
  }
  std::memcpy(PyUnicode_1BYTE_DATA(str), text, static_cast<std::size_t>(length));
  return str;
}

// One element's conversion: the built-in function itself when converts_directly(),
// typecast_convert() through the element typecaster otherwise.
class ElementCast {
 public:
  ElementCast(PyObject* caster, const CastContext& ctx, const ConnectionObject* conn)
      : caster_(caster), ctx_(ctx), direct_(nullptr) {
    const TypecastFunction cast = reinterpret_cast<TypecastObject*>(caster)->c_cast;
    if (cast && converts_directly(cast)) direct_ = cast;
    ascii_text_ = direct_ == typecast_STRING_cast && conn &&
                  (conn->fast_decoder == PyUnicode_DecodeUTF8 ||
                   conn->fast_decoder == PyUnicode_DecodeLatin1);
  }

  // Whether the built-in function is called directly.
  bool direct() const { return direct_ != nullptr; }

  // `text` null means NULL. New reference.
  PyObject* operator()(const char* text, Py_ssize_t length) const {
    if (ascii_text_ && text) {
      bool failed = false;
      if (PyObject* str = ascii_str(text, length, failed)) return str;
      if (failed) return nullptr;
    }
    return direct_ ? direct_(text, length, ctx_) : typecast_convert(caster_, text, length, ctx_);
  }

 private:
  PyObject* caster_;
  const CastContext& ctx_;
  TypecastFunction direct_;
  bool ascii_text_ = false;  // text elements of a UTF8 or LATIN1 connection
};

// Converts one element, unescaping it first when it holds backslashes. New reference.
PyObject* convert_element(const ElementCast& cast, const ArrayToken& token, CharScheme scheme) {
  if (token.kind == ArrayTokenKind::Null) return cast(nullptr, 0);
  if (!token.escaped) {
    return cast(token.text.data(), static_cast<Py_ssize_t>(token.text.size()));
  }
  const std::size_t bound = array_unescaped_bound(token.text);
  std::array<char, stack_element> local;
  char* buffer = local.data();
  if (bound > local.size()) {
    buffer = static_cast<char*>(PyMem_Malloc(bound));
    if (!buffer) return PyErr_NoMemory();
  }
  const std::size_t n = array_unescape(token.text, std::span<char>(buffer, bound), scheme);
  PyObject* value = cast(buffer, static_cast<Py_ssize_t>(n));
  if (buffer != local.data()) PyMem_Free(buffer);
  return value;
}

// The first elements of the outermost level, owned here until list() takes them.
class Gathered {
 public:
  Gathered() = default;
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { clear(); }

  bool full() const { return count_ == items_.size(); }
  void clear() {
    for (std::size_t i = 0; i < count_; ++i) Py_DECREF(items_[i]);
    count_ = 0;
  }
  // Takes the reference to `value`; the caller has checked full().
  void add(PyObject* value) { items_[count_++] = value; }

  // A list of the elements gathered so far, which it now owns. New reference.
  Ref list() {
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count_)));
    if (!out) return out;
    for (std::size_t i = 0; i < count_; ++i) {
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), items_[i]);
    }
    count_ = 0;
    return out;
  }

 private:
  std::array<PyObject*, gathered_capacity> items_;
  std::size_t count_ = 0;
};

// The error of a malformed array text, found by walking all of it; None when the text
// is an array.
ArrayError array_text_error(std::string_view text, CharScheme scheme, ArrayDelimiter delimiter) {
  ArrayTokenizer tokenizer(text, scheme, delimiter);
  for (;;) {
    const ArrayToken token = tokenizer.next();
    if (token.kind == ArrayTokenKind::End) return ArrayError::None;
    if (token.kind == ArrayTokenKind::Error) return token.error;
  }
}

// After an element failed to convert: a text that is not an array at all is reported as
// such (DataError) rather than through whichever of its elements came first. Returns
// null, with the element's exception or the DataError set.
PyObject* element_failed(std::string_view text, CharScheme scheme, ArrayDelimiter delimiter,
                         const CastContext& ctx) {
  const ArrayError error = array_text_error(text, scheme, delimiter);
  if (error != ArrayError::None) {
    PyErr_Clear();
    typecast_set_error(exc::DataError, ctx, array_error_message(error).data());
  }
  return nullptr;
}

}  // namespace

PyObject* typecast_GENERIC_ARRAY_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  // typecast_convert() has made the array typecaster the cursor's current one.
  PyObject* array_caster = ctx.typecaster->get();
  PyObject* element_caster =
      array_caster && is_typecast(array_caster)
          ? reinterpret_cast<TypecastObject*>(array_caster)->base_caster.get()
          : nullptr;
  if (!element_caster || !is_typecast(element_caster)) {
    PyErr_SetString(exc::InterfaceError, no_element_caster);
    return nullptr;
  }
  // Each element conversion may swap the cursor's typecaster; this one stays ours.
  Ref element = Ref::borrow(element_caster);
  const ConnectionObject* conn = ctx.conn();
  const ElementCast cast(element.get(), ctx, conn);

  // The text is in the client encoding, whose characters the walk must not split. The
  // encodings decoded directly (UTF8, LATIN1) are walked byte by byte.
  const CharScheme scheme = !conn || !conn->encoding || conn->fast_decoder
                                ? CharScheme::SingleBytes
                                : char_scheme_for(conn->encoding.get());
  const std::string_view whole(text, static_cast<std::size_t>(length));
  const ArrayDelimiter delimiter =
      reinterpret_cast<TypecastObject*>(array_caster)->semicolon_delimited
          ? ArrayDelimiter::Semicolon
          : ArrayDelimiter::Comma;
  ArrayTokenizer tokenizer(whole, scheme, delimiter);

  // The outermost list is made once its size is known: at the end, at the first inner
  // level, or when more elements come than are gathered.
  Gathered gathered;
  Ref result;

  if (cast.direct()) {
    // One-level arrays of built-in elements in one pass. The conversions made before
    // the text turns out to need the full walk have no effect but the objects made,
    // which are dropped: the walk below converts them again, in the same order.
    bool element_error = false;
    const ArrayFlatWalk how = tokenizer.walk_flat([&](const ArrayToken& token) {
      PyObject* value = convert_element(cast, token, scheme);
      if (!value) {
        element_error = true;
        return false;
      }
      if (!result) {
        if (!gathered.full()) {
          gathered.add(value);
          return true;
        }
        result = gathered.list();
        if (!result) {
          Py_DECREF(value);
          return false;
        }
      }
      const int appended = PyList_Append(result.get(), value);
      Py_DECREF(value);
      return appended == 0;
    });
    if (how == ArrayFlatWalk::Stopped) {
      return element_error ? element_failed(whole, scheme, delimiter, ctx) : nullptr;
    }
    if (how == ArrayFlatWalk::Done) return result ? result.release() : gathered.list().release();
    gathered.clear();
    result.reset();
  }

  // The list being filled and the ones enclosing it, borrowed: each is owned by the
  // list it was appended to, and the outermost by `result` (null until it is made).
  std::array<PyObject*, ArrayTokenizer::max_depth + 1> stack;
  stack[0] = nullptr;
  auto make_result = [&]() -> bool {
    result = gathered.list();
    stack[0] = result.get();
    return static_cast<bool>(result);
  };

  for (;;) {
    const ArrayToken token = tokenizer.next();
    switch (token.kind) {
      case ArrayTokenKind::End:
        if (!result && !make_result()) return nullptr;
        return result.release();
      case ArrayTokenKind::Error:
        typecast_set_error(exc::DataError, ctx, array_error_message(token.error).data());
        return nullptr;
      case ArrayTokenKind::Open: {
        if (!result && !make_result()) return nullptr;
        // The depth already counts the new level; its parent is one below.
        Ref inner = Ref::steal(PyList_New(0));
        if (!inner) return nullptr;
        PyObject* parent = stack[static_cast<std::size_t>(tokenizer.depth() - 1)];
        if (PyList_Append(parent, inner.get()) < 0) return nullptr;
        stack[static_cast<std::size_t>(tokenizer.depth())] = inner.get();
        break;
      }
      case ArrayTokenKind::Close:
        break;
      case ArrayTokenKind::Element:
      case ArrayTokenKind::Null: {
        PyObject* value = convert_element(cast, token, scheme);
        if (!value) return element_failed(whole, scheme, delimiter, ctx);
        if (!result) {
          if (!gathered.full()) {
            gathered.add(value);
            break;
          }
          if (!make_result()) {
            Py_DECREF(value);
            return nullptr;
          }
        }
        Ref owned = Ref::steal(value);
        PyObject* current = stack[static_cast<std::size_t>(tokenizer.depth())];
        if (PyList_Append(current, owned.get()) < 0) return nullptr;
        break;
      }
    }
  }
}

}  // namespace tessera
