// One statement of an asynchronous connection with its literals bound as parameters.
#include "cursor_type/bound_page.hpp"

#include <libpq-fe.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/microprotocols.hpp"
#include "connection/connection.hpp"
#include "connection/guards.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "core/trace.hpp"
#include "cursor/cursor.hpp"
#include "cursor_type/query_composition.hpp"
#include "errors/exceptions.hpp"
#include "execution/pq_call.hpp"
#include "pure/bound_literal.hpp"

namespace tessera {

namespace {

// Turns a parameterized statement into parallel arrays of libpq parameters held by a page capsule,
// then sends that page one protocol step at a time. Composing starts from the text's shape, cached
// on the cursor, and adds the types and values of one set of parameters; a refusal ends in None
// rather than an exception. The "prepared" and "describe" steps act on the connection's unnamed
// statement, so "prepare" must have gone first, while "params" stands alone. Each send records on
// the connection what to wait for and which cursor is waiting, and the acceptance check reads the
// description's result from the cursor afterwards.
CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

constexpr char capsule_name[] = "tessera2.bound_page";
constexpr char shape_capsule_name[] = "tessera2.page_shape";
constexpr Oid text_oid = 25;

// What one text is as a page, whatever its values: the pages of a multi-row INSERT
// repeat one text, and scanning it is most of a page's work.
struct PageShape {
  std::string source;   // the text as given (bytes)
  bool usable = false;  // false: no page has this text
  QueryTemplate tmpl;
  // Offsets into the text with the placeholders already taken out, so each one marks an insertion
  // point rather than characters to skip.
  std::vector<std::size_t> at;  // where the placeholders stand in tmpl.text()
  std::string text;             // with $n
  // One flag per placeholder, in the order of `at`; a negative literal at a flagged place makes
  // compose_page() give up.
  std::vector<bool> tight;
};

// What _bound_page() composed: the shape of the text, the types and the values, and
// the statement with its literals inline (what `query` reads as).
struct BoundPage {
  // Keeps `shape` alive: the cursor replaces its cached shape as soon as another text comes, while
  // this page may still be waiting to be sent.
  Ref shape_capsule;
  const PageShape* shape = nullptr;
  std::vector<Oid> types;
  std::string arena;                    // the values, NUL after each text one
  std::vector<std::ptrdiff_t> offsets;  // into the arena; -1 for NULL
  // Stays 0 for text values and NULLs, where libpq ignores the length; binary values need the real
  // one.
  std::vector<int> lengths;
  std::vector<int> formats;
  // Points into `arena`, which must not change once these are filled.
  std::vector<const char*> pointers;
  Ref statement;
};

void page_destroy(PyObject* capsule) noexcept {
  delete static_cast<BoundPage*>(PyCapsule_GetPointer(capsule, capsule_name));
}

void shape_destroy(PyObject* capsule) noexcept {
  delete static_cast<PageShape*>(PyCapsule_GetPointer(capsule, shape_capsule_name));
}

// Borrowed from the capsule. Null with an exception set when the object is not a capsule of this
// name, so callers just return.
BoundPage* page_of(PyObject* capsule) {
  return static_cast<BoundPage*>(PyCapsule_GetPointer(capsule, capsule_name));
}

std::string_view bytes_of(PyObject* b) {
  return {PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

// The shape of `sql` (bytes): the cursor's last one when the text is the same, else
// made and kept in its place. Empty with an exception set, or throws std::bad_alloc.
Ref shape_for(CursorObject* cursor, PyObject* sql) {
  const std::string_view source = bytes_of(sql);
  if (cursor->page_shape) {
    const auto* kept = static_cast<const PageShape*>(
        PyCapsule_GetPointer(cursor->page_shape.get(), shape_capsule_name));
    if (!kept) return Ref();
    // Only the last text is kept. An unusable shape is kept too, so repeating a text that has no
    // page does not scan it again.
    if (kept->source == source) return cursor->page_shape;
  }
  auto shape = std::make_unique<PageShape>();
  shape->source.assign(source);
  if (shape->tmpl.scan(sql)) {
    shape->at = shape->tmpl.placeholder_offsets();
    shape->usable = !shape->at.empty() &&
                    bound_statement(shape->tmpl.text(), shape->at, shape->text, shape->tight);
  }
  // Until the capsule exists the unique_ptr still owns the shape, so a failure here frees it.
  Ref capsule = Ref::steal(PyCapsule_New(shape.get(), shape_capsule_name, shape_destroy));
  if (!capsule) return capsule;
  static_cast<void>(shape.release());  // the capsule owns it now
  cursor->page_shape = capsule;
  return capsule;
}

// The page of `sql` (bytes) and `vars`, or false (nothing set) when it has none; may
// set an exception (then returns false too) or throw std::bad_alloc.
bool compose_page(CursorObject* cursor, PyObject* sql, PyObject* vars, BoundPage& page) {
  page.shape_capsule = shape_for(cursor, sql);
  if (!page.shape_capsule) return false;
  page.shape = static_cast<const PageShape*>(
      PyCapsule_GetPointer(page.shape_capsule.get(), shape_capsule_name));
  const PageShape& shape = *page.shape;
  if (!shape.usable) return false;
  const std::vector<std::size_t>& at = shape.at;
  const std::vector<bool>& tight = shape.tight;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(vars);
  // A wrong number of values is not reported here: the caller gets None, as for any statement
  // without a page.
  if (static_cast<std::size_t>(n) != at.size()) return false;
  const bool plain_backslash = !conn_requires_e_quotes(curs_conn(cursor));
  std::vector<Ref> literals;
  literals.reserve(static_cast<std::size_t>(n));
  page.types.reserve(static_cast<std::size_t>(n));
  page.offsets.reserve(static_cast<std::size_t>(n));
  page.lengths.reserve(static_cast<std::size_t>(n));
  page.formats.reserve(static_cast<std::size_t>(n));
  const std::string_view text = shape.tmpl.text();
  // Placeholders take no room in `text`, so its size plus that of the literals is exactly the size
  // of the inline statement.
  std::size_t size = text.size();
  PyObject** values = PySequence_Fast_ITEMS(vars);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref literal = query_literal(values[i], cursor);
    if (!literal) return false;
    if (!PyBytes_CheckExact(literal.get())) return false;
    const std::string_view quoted = bytes_of(literal.get());
    // Values in text format reach libpq as C strings, which a NUL would cut short.
    if (quoted.find('\0') != std::string_view::npos) return false;
    const BoundLiteral bound = bound_literal(quoted, plain_backslash);
    if (bound.kind == BoundLiteral::Kind::None) return false;
    // A minus sign reads differently before a tighter operator ("-1::text").
    if (bound.negative && tight[static_cast<std::size_t>(i)]) return false;
    size += quoted.size();
    if (bound.kind == BoundLiteral::Kind::Null) {
      // Type 0 leaves the server to infer the parameter's type from its context; the null pointer
      // made from offset -1 is what says NULL.
      page.types.push_back(0);
      page.offsets.push_back(-1);
      page.lengths.push_back(0);
      page.formats.push_back(0);
    } else {
      page.types.push_back(bound.oid);
      // An offset, not a pointer: the arena may move as later values are appended.
      const std::size_t begin = page.arena.size();
      page.offsets.push_back(static_cast<std::ptrdiff_t>(begin));
      // Binary form where the literal has one, its length being what the arena grew by; otherwise
      // the text form, ended by a NUL.
      if (bound_literal_send(bound, page.arena)) {
        page.lengths.push_back(static_cast<int>(page.arena.size() - begin));
        page.formats.push_back(1);
      } else {
        bound_literal_append(bound, page.arena);
        page.arena.push_back('\0');
        page.lengths.push_back(0);
        page.formats.push_back(0);
      }
    }
    // The literals are needed again below, when the inline statement is put together.
    literals.push_back(std::move(literal));
  }
  // Only now has the arena stopped growing. Offsets 0, 4 and -1 become the arena's start, four
  // bytes further on, and null.
  for (const std::ptrdiff_t offset : page.offsets) {
    page.pointers.push_back(offset < 0 ? nullptr : page.arena.data() + offset);
  }
  // The statement as execute() sends it: the literals where the placeholders stand.
  Ref statement = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!statement) return false;
  char* out = PyBytes_AS_STRING(statement.get());
  std::size_t from = 0;
  // Copies the text up to each insertion point, then the literal. For "VALUES (, )" with offsets 8
  // and 10 and the literals 1 and 'a', it writes 8 bytes, 1, the 2 bytes ", ", then 'a'; the tail
  // adds ")", filling the 15 bytes (11 + 1 + 3) allocated.
  for (std::size_t i = 0; i < at.size(); ++i) {
    std::memcpy(out, text.data() + from, at[i] - from);
    out += at[i] - from;
    const std::string_view literal = bytes_of(literals[i].get());
    std::memcpy(out, literal.data(), literal.size());
    out += literal.size();
    from = at[i];
  }
  std::memcpy(out, text.data() + from, text.size() - from);
  page.statement = std::move(statement);
  return true;
}

}  // namespace

PyObject* tess_curs_bound_page(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  PyObject* query;
  PyObject* vars;
  if (!PyArg_ParseTuple(args, "OO", &query, &vars)) return nullptr;
  if (!curs_check_open(self)) return nullptr;
  // Exact types only, so a subclass with its own behaviour gets None. The tuple or list check is
  // also what lets compose_page() use the PySequence_Fast macros on `vars`.
  if ((!PyUnicode_CheckExact(query) && !PyBytes_CheckExact(query)) ||
      (!PyTuple_CheckExact(vars) && !PyList_CheckExact(vars)) ||
      !microprotocols_builtins_in_place()) {
    Py_RETURN_NONE;
  }
  // Plain values only: adapting them runs no Python code, and reads the same later.
  if (!microprotocols_all_plain(vars)) Py_RETURN_NONE;
  Ref sql = curs_validate_sql(self, query, true);
  if (!sql) return nullptr;
  auto* page = new (std::nothrow) BoundPage();
  if (!page) return PyErr_NoMemory();
  // From here the capsule frees the page on every return.
  Ref capsule = Ref::steal(PyCapsule_New(page, capsule_name, page_destroy));
  if (!capsule) {
    delete page;
    return nullptr;
  }
  bool composed = false;
  // A C++ exception must not escape into the interpreter's C code.
  try {
    composed = compose_page(self, sql.get(), vars, *page);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Must come before the None below: compose_page() returns false both for a refusal and for an
  // error.
  if (PyErr_Occurred()) return nullptr;
  if (!composed) Py_RETURN_NONE;
  // The key is the text, a NUL, then the raw type numbers, so equal texts with different types get
  // different keys. Two parameters add 1 + 2 * sizeof(Oid) bytes to the text.
  std::string key = page->shape->text;
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(page->types.data()), page->types.size() * sizeof(Oid));
  Ref key_bytes =
      Ref::steal(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  if (!key_bytes) return nullptr;
  return PyTuple_Pack(2, capsule.get(), key_bytes.get());
}

PyObject* tess_curs_send_page(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  PyObject* capsule;
  const char* step;
  if (!PyArg_ParseTuple(args, "Os", &capsule, &step)) return nullptr;
  BoundPage* page = page_of(capsule);
  if (!page) return nullptr;
  if (!curs_check_open(self) || !curs_check_async(self, "execute")) return nullptr;
  ConnectionObject* conn = curs_conn(self);
  if (conn->async != 1) {
    PyErr_SetString(exc::ProgrammingError, "_send_page needs an asynchronous connection");
    return nullptr;
  }
  enum class Step { Prepare, Describe, Params, Prepared };
  Step what;
  if (std::strcmp(step, "prepare") == 0) {
    what = Step::Prepare;
  } else if (std::strcmp(step, "describe") == 0) {
    what = Step::Describe;
  } else if (std::strcmp(step, "params") == 0) {
    what = Step::Params;
  } else if (std::strcmp(step, "prepared") == 0) {
    what = Step::Prepared;
  } else {
    PyErr_Format(PyExc_ValueError, "unknown step %s", step);
    return nullptr;
  }
  if (!conn_check_can_send(conn)) return nullptr;
  const int format = static_cast<int>(curs_result_format(self));
  // The types, pointers, lengths and formats all have one entry per parameter, so one count serves
  // for all of them.
  const int count = static_cast<int>(page->types.size());
  // Drops the previous answer, so that a result found on the cursor later is not an older
  // statement's.
  self->pgres.reset();
  self->query_source.reset();
  self->query = page->statement;
  int async_status = ASYNC_DONE;
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection& section) {
    conn_set_result(conn, PgResult());
    PGconn* pgconn = conn->pgconn;
    int sent = 0;
    switch (what) {
      case Step::Prepare:
        TESS_TRACE_SENT("async/prepare", page->shape->text.c_str());
        // The empty name is the unnamed statement, which lasts until the next one is parsed on
        // this connection; "params" replaces it as well.
        sent = PQsendPrepare(pgconn, "", page->shape->text.c_str(), count, page->types.data());
        break;
      case Step::Describe:
        TESS_TRACE_SENT("async/describe", "");
        sent = PQsendDescribePrepared(pgconn, "");
        break;
      case Step::Params:
        TESS_TRACE_SENT("async/params", page->shape->text.c_str());
        sent = PQsendQueryParams(pgconn, page->shape->text.c_str(), count, page->types.data(),
                                 page->pointers.data(), page->lengths.data(), page->formats.data(),
                                 format);
        break;
      case Step::Prepared:
        TESS_TRACE_SENT("async/prepared", page->shape->text.c_str());
        // Sends no types: the values must match the types the unnamed statement was prepared with.
        sent = PQsendQueryPrepared(pgconn, "", count, page->pointers.data(), page->lengths.data(),
                                   page->formats.data(), format);
        break;
    }
    if (!sent) return PqOutcome::libpq_error(section);
    // PQflush() gives 0 when everything went out, so the answer is awaited next, 1 when data is
    // still queued and the socket must become writable first, and -1 on failure.
    const int flushed = PQflush(pgconn);
    if (flushed != 0 && flushed != 1) return PqOutcome::libpq_error(section);
    async_status = flushed == 1 ? ASYNC_WRITE : ASYNC_READ;
    return PqOutcome::ok();
  });
  // Raised before the connection's state is touched, so a failed send records neither a wait nor a
  // waiting cursor.
  if (outcome.raise(conn) < 0) return nullptr;
  conn->async_status = async_status;
  // Weak, so that the connection does not keep the cursor alive while the answer is pending.
  Ref weak = Ref::steal(PyWeakref_NewRef(obj, nullptr));
  if (!weak) return nullptr;
  conn->async_cursor = std::move(weak);
  Py_RETURN_NONE;
}

PyObject* tess_curs_page_accepted(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  PyObject* capsule;
  if (!PyArg_ParseTuple(args, "O", &capsule)) return nullptr;
  BoundPage* page = page_of(capsule);
  if (!page) return nullptr;
  // A command's result is retired once its status was read (curs_retire_result).
  const PGresult* res = self->pgres ? self->pgres.get() : self->retired.get();
  // A successful describe answers with PGRES_COMMAND_OK, the parameter types being read from that
  // same result; anything else counts as not accepted.
  if (!res || PQresultStatus(res) != PGRES_COMMAND_OK) Py_RETURN_FALSE;
  const int count = PQnparams(res);
  if (count < 0 || static_cast<std::size_t>(count) != page->types.size()) Py_RETURN_FALSE;
  for (int i = 0; i < count; ++i) {
    // Only parameters sent with type 0 are checked. With types 23 and 0, the page is accepted if
    // the server made the second one text, and refused if it chose any other type.
    if (page->types[static_cast<std::size_t>(i)] == 0 && PQparamtype(res, i) != text_oid) {
      Py_RETURN_FALSE;
    }
  }
  Py_RETURN_TRUE;
}

}  // namespace tessera
