// The array conversion: array text to nested lists, each element through its typecaster.
#include <Python.h>

#include <array>
#include <string_view>

#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "typecast/array_tokenizer.hpp"
#include "typecast/casters.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

constexpr const char no_element_caster[] = "array typecaster without an element typecaster";

// Escaped elements up to this size are unescaped on the stack.
constexpr std::size_t stack_element = 256;

// Converts one element, unescaping it first when it holds backslashes. New reference.
PyObject* convert_element(PyObject* caster, const ArrayToken& token, CharScheme scheme,
                          PyObject* cursor) {
  if (token.kind == ArrayTokenKind::Null) return typecast_convert(caster, nullptr, 0, cursor);
  if (!token.escaped) {
    return typecast_convert(caster, token.text.data(), static_cast<Py_ssize_t>(token.text.size()),
                            cursor);
  }
  const std::size_t bound = array_unescaped_bound(token.text);
  std::array<char, stack_element> local;
  char* buffer = local.data();
  if (bound > local.size()) {
    buffer = static_cast<char*>(PyMem_Malloc(bound));
    if (!buffer) return PyErr_NoMemory();
  }
  const std::size_t n = array_unescape(token.text, std::span<char>(buffer, bound), scheme);
  PyObject* value = typecast_convert(caster, buffer, static_cast<Py_ssize_t>(n), cursor);
  if (buffer != local.data()) PyMem_Free(buffer);
  return value;
}

}  // namespace

PyObject* typecast_GENERIC_ARRAY_cast(const char* text, Py_ssize_t length, PyObject* cursor) {
  if (!text) Py_RETURN_NONE;
  // typecast_convert() has made the array typecaster the cursor's current one.
  PyObject* array_caster = reinterpret_cast<CursorObject*>(cursor)->typecaster.get();
  PyObject* element_caster =
      array_caster && is_typecast(array_caster)
          ? reinterpret_cast<TypecastObject*>(array_caster)->base_caster.get()
          : nullptr;
  if (!element_caster || !is_typecast(element_caster)) {
    PyErr_SetString(exc::InterfaceError, no_element_caster);
    return nullptr;
  }
  // Each element conversion swaps the cursor's typecaster; this one stays ours.
  Ref element = Ref::borrow(element_caster);

  Ref result = Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  // The list being filled and the ones enclosing it, borrowed: each is owned by the
  // list it was appended to, and the outermost by `result`.
  std::array<PyObject*, ArrayTokenizer::max_depth + 1> stack;
  stack[0] = result.get();

  // The text is in the client encoding, whose characters the walk must not split.
  const ConnectionObject* conn = curs_conn(reinterpret_cast<CursorObject*>(cursor));
  const CharScheme scheme =
      conn && conn->encoding ? char_scheme_for(conn->encoding) : CharScheme::SingleBytes;
  ArrayTokenizer tokenizer(std::string_view(text, static_cast<std::size_t>(length)), scheme);
  for (;;) {
    const ArrayToken token = tokenizer.next();
    PyObject* current = stack[static_cast<std::size_t>(tokenizer.depth())];
    switch (token.kind) {
      case ArrayTokenKind::End:
        return result.release();
      case ArrayTokenKind::Error:
        tess_set_error(exc::DataError, cursor, array_error_message(token.error).data());
        return nullptr;
      case ArrayTokenKind::Open: {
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
        Ref value = Ref::steal(convert_element(element.get(), token, scheme, cursor));
        if (!value) return nullptr;
        if (PyList_Append(current, value.get()) < 0) return nullptr;
        break;
      }
    }
  }
}

}  // namespace tessera
