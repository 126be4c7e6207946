// String literal and identifier quoting.
#include "connection/quoting.hpp"

#include <cstring>

#include "errors/exceptions.hpp"

namespace tessera {

namespace {
constexpr char identifier_nul_message[] = "An identifier cannot contain NUL (0x00) characters.";
}  // namespace

// The text is escaped in place inside `to`, leaving room in front for the opening quote and
// optional E, and the quotes are filled in afterwards. A caller's own `to` is not measured here:
// it needs up to 2 * len + 4 bytes.
char* tess_escape_string(ConnectionObject* conn, const char* from, Py_ssize_t len, char* to,
                         Py_ssize_t* tolen) {
  const Py_ssize_t eq = (conn && conn_requires_e_quotes(conn)) ? 1 : 0;
  // `from` must be NUL-terminated even when `len` is given, since an embedded NUL is detected by
  // the two lengths differing.
  const auto actual = static_cast<Py_ssize_t>(std::strlen(from));
  if (len < 0) {
    len = actual;
  } else if (len != actual) {
    PyErr_SetString(PyExc_ValueError, "A string literal cannot contain NUL (0x00) characters.");
    return nullptr;
  }

  char* allocated = nullptr;
  if (!to) {
    // Keeps len * 2 + 4 within Py_ssize_t: every byte may double, plus E, two quotes and the NUL.
    if (len > (PY_SSIZE_T_MAX - 4) / 2) {
      PyErr_NoMemory();
      return nullptr;
    }
    allocated = to = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(len) * 2 + 4));
    if (!to) {
      PyErr_NoMemory();
      return nullptr;
    }
  }

  size_t escaped;
  if (conn && conn->pgconn) {
    int err = 0;
    escaped = PQescapeStringConn(conn->pgconn, to + eq + 1, from, static_cast<size_t>(len), &err);
    // libpq flags text that is not valid in the client encoding; sending the partial
    // literal it produced would put different text in the database than was given.
    if (err) {
      PyErr_SetString(exc::DataError, PQerrorMessage(conn->pgconn));
      // `allocated` stays null for a caller's buffer, so only memory obtained here is freed.
      PyMem_Free(allocated);
      return nullptr;
    }
  } else {
    escaped = PQescapeString(to + eq + 1, from, static_cast<size_t>(len));
  }

  if (eq) {
    to[0] = 'E';
    to[1] = to[escaped + 2] = '\'';
  } else {
    to[0] = to[escaped + 1] = '\'';
  }
  // For a'b, `escaped` is 4: without E the closing quote is at 5, the NUL at 6 and the length is
  // 6; with E each is one more.
  to[escaped + static_cast<size_t>(eq) + 2] = '\0';
  if (tolen) *tolen = static_cast<Py_ssize_t>(escaped) + eq + 2;
  return to;
}

PgMem tess_escape_identifier(ConnectionObject* conn, const char* str, Py_ssize_t len) {
  if (!conn || !conn->pgconn) {
    PyErr_SetString(exc::InterfaceError, "connection not valid");
    return PgMem();
  }
  // A measured length cannot include a NUL, so only an explicit one is searched.
  if (len < 0) {
    len = static_cast<Py_ssize_t>(std::strlen(str));
  } else if (std::memchr(str, '\0', static_cast<size_t>(len))) {
    // libpq would stop at the NUL and quote a different, shorter name.
    PyErr_SetString(PyExc_ValueError, identifier_nul_message);
    return PgMem();
  }
  PgMem quoted(PQescapeIdentifier(conn->pgconn, str, static_cast<size_t>(len)));
  if (!quoted) {
    const char* msg = PQerrorMessage(conn->pgconn);
    PyErr_Format(exc::InterfaceError, "failed to escape identifier: %s",
                 (msg && *msg) ? msg : "no message provided");
  }
  return quoted;
}

}  // namespace tessera
