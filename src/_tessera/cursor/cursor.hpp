// The cursor record, its type object, its cast context and the guards of its methods.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include "connection/connection.hpp"
#include "core/owned_string.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

// The record behind every cursor object. Zero-filled by tp_alloc; tp_new begins the
// lifetime of the Ref/handle fields. A cursor has no lock of its own: the statements it
// sends are serialised by its connection's `lock`, and threads may not share a cursor.
struct CursorObject {
  PyObject_HEAD
  Ref connection;         // null only after the garbage collector cleared the cursor
  signed int closed : 1;  // signed: prints as -1 in repr
  unsigned int no_results : 1;
  unsigned int withhold : 1;
  unsigned int copy_async : 1;  // a COPY result stays held for the _copy_* steps
  unsigned int binary : 1;      // execute() and a named cursor's FETCH/MOVE ask for binary rows
  int scrollable;               // -1 unspecified, 0 NO SCROLL, 1 SCROLL
  long long rowcount;
  long long column_count;
  long long arraysize;
  long long itersize;
  long long rownumber;
  long transaction_mark;
  Ref description;  // tuple of Column, or empty (reads as None)
  PgResult pgres;   // the result being handled or fetched
  // A result the cursor is done with, kept to be freed by the next exchange in the
  // stretch without the interpreter lock rather than under it.
  PgResult retired;
  Ref statusmessage;
  unsigned int lastrowid;
  Ref column_casts;  // tuple of typecasters, one per column of the held result
  Ref typecaster;    // the typecaster converting a value at this moment
  Ref copy_file;
  Py_ssize_t copysize;
  Ref row_factory;
  Ref tzinfo_factory;
  Ref query;  // bytes of the last statement sent
  // (sql, vars) when some of the parameters travelled beside the statement: `query`
  // names them $1, $2, ... and the `query` attribute reads as the statement composed
  // with every literal in place, made from these when first read.
  Ref query_source;
  // The last description built and the shape of the result it was built for (bytes:
  // the client encoding, then the columns as pq_read_shape lays them out). A result
  // of the same shape gets that description again; see pq_fetch_tuples.
  Ref shaped_description;
  Ref shape_key;
  Ref shaped_casts;  // the last column_casts, given again while the typecasters are the same
  // The last query given to execute() as a str and its bytes in the client encoding,
  // with the codec that made them (kept, so that identity stays meaningful): the same
  // str object is not encoded again while the connection's codec is the same.
  Ref encoded_text;
  Ref encoded_query;
  Ref encoded_codec;
  FastDecoder encoded_fast;
  // What the last text given to _bound_page() is as a page (cursor_type/bound_page):
  // its scan and its statement with $n, made again only when the text changes.
  Ref page_shape;
  OwnedString name;   // the server-side name, empty when unnamed
  PgMem quoted_name;  // the name quoted as an identifier by libpq
  Ref string_types;
  Ref binary_types;
  PyObject* weakref_list;  // managed by the interpreter
};

// Defined here, where the layers that test for cursors find it; its slots and methods
// are filled in by cursor_type_ready() (cursor_type/).
extern PyTypeObject CursorType;

// An instance of `exc` made from `msg`, recording `cursor` (may be null) when the
// instance is a tessera2.Error; the text is decoded with the codec of the cursor's
// connection, without one as ASCII with replacement. Returns a new reference, or empty
// with an exception.
Ref tess_make_error(PyObject* exc, PyObject* cursor, const char* msg);

// Raises tess_make_error(exc, cursor, msg). Always leaves an exception set.
void tess_set_error(PyObject* exc, PyObject* cursor, const char* msg);

inline bool is_cursor(PyObject* o) { return PyObject_TypeCheck(o, &CursorType); }

// The cursor's connection record; null only after the garbage collector cleared it.
inline ConnectionObject* curs_conn(CursorObject* c) {
  return reinterpret_cast<ConnectionObject*>(c->connection.get());
}

// What the typecasters of the cursor's values read and write of it. Its pointers are
// into the record: one context serves every value converted while the cursor lives.
inline CastContext curs_cast_context(CursorObject* c) noexcept {
  return CastContext{.cursor = reinterpret_cast<PyObject*>(c),
                     .connection = &c->connection,
                     .typecaster = &c->typecaster,
                     .tzinfo_factory = &c->tzinfo_factory,
                     .string_types = &c->string_types,
                     .binary_types = &c->binary_types};
}

// typecast_cursor_context: the context of `obj` when it is a cursor.
bool curs_cast_context_of(PyObject* obj, CastContext& out) noexcept;

// Guard checks. Each returns true when it passes, else false with the exception set.
bool curs_check_connection(CursorObject* c);  // "the cursor has no connection"
bool curs_check_closed(CursorObject* c);      // "cursor already closed"
bool curs_check_async(CursorObject* c, const char* method);
bool curs_check_not_prepared(CursorObject* c, const char* method);
bool curs_check_mark(CursorObject* c);  // "named cursor isn't valid anymore"
inline bool curs_check_open(CursorObject* c) {
  return curs_check_connection(c) && curs_check_closed(c);
}

// The format the cursor's statements ask for (`binary`).
inline ResultFormat curs_result_format(const CursorObject* c) noexcept {
  return c->binary ? ResultFormat::binary : ResultFormat::text;
}

// Result state: every handled result starts from here.
void curs_reset_state(CursorObject* c) noexcept;

// Sets the held result aside for the next exchange to free (see `retired`); the cursor
// then holds none.
inline void curs_retire_result(CursorObject* c) noexcept {
  if (c->pgres) c->retired = std::move(c->pgres);
}

// Frees the held result and stores `result` (ownership moves in).
inline void curs_store_result(CursorObject* c, PgResult result) noexcept {
  c->pgres = std::move(result);
}

}  // namespace tessera
