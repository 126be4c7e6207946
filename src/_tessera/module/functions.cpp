// Module functions over libpq services: parse_dsn(), quote_ident(), libpq_version(),
// encrypt_password().
#include "module/functions.hpp"

#include <libpq-fe.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection.hpp"
#include "connection/connection_lock.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "connection/quoting.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "execution/pq_call.hpp"

namespace tessera {

namespace {

constexpr const char dsn_with_nul[] = "A connection string cannot contain NUL (0x00) characters.";

// The texts of a URI that are passwords: the one after the user name, and the values of
// "password" query parameters, as written (libpq's messages about a malformed URI quote
// them so, or quote the whole URI). Empty for a key=value string.
std::vector<std::string_view> uri_passwords(std::string_view dsn) {
  std::vector<std::string_view> found;
  std::string_view rest;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (dsn.substr(0, scheme.size()) == scheme) rest = dsn.substr(scheme.size());
  }
  if (rest.empty()) return found;
  // libpq takes what comes before an '@' met ahead of any '/' as user[:password].
  const size_t at = rest.find_first_of("@/");
  if (at != std::string_view::npos && rest[at] == '@') {
    const std::string_view user_info = rest.substr(0, at);
    const size_t colon = user_info.find(':');
    if (colon != std::string_view::npos) found.push_back(user_info.substr(colon + 1));
  }
  const size_t query = rest.find('?');
  if (query == std::string_view::npos) return found;
  std::string_view params = rest.substr(query + 1);
  while (!params.empty()) {
    const size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    const size_t eq = param.find('=');
    // A key may be percent-encoded too ("pass%77ord"): every encoded key counts as one.
    if (eq != std::string_view::npos) {
      const std::string_view key = param.substr(0, eq);
      if (key == "password" || key.find('%') != std::string_view::npos) {
        found.push_back(param.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return found;
}

// libpq's message about `dsn` with every password of a URI shown as "xxx".
std::string without_passwords(std::string message, std::string_view dsn) {
  for (std::string_view secret : uri_passwords(dsn)) {
    if (secret.empty()) continue;
    for (size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "xxx");
    }
  }
  return message;
}

}  // namespace

PyObject* tess_parse_dsn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"dsn", nullptr};
  PyObject* arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &arg)) {
    return nullptr;
  }
  Ref dsn = tess_ensure_bytes(Ref::borrow(arg));
  if (!dsn) return nullptr;
  // libpq reads the string up to its first NUL: what follows would be dropped unseen.
  if (std::memchr(PyBytes_AS_STRING(dsn.get()), 0,
                  static_cast<size_t>(PyBytes_GET_SIZE(dsn.get())))) {
    PyErr_SetString(PyExc_ValueError, dsn_with_nul);
    return nullptr;
  }

  char* raw_err = nullptr;
  PgConninfo options(PQconninfoParse(PyBytes_AS_STRING(dsn.get()), &raw_err));
  PgMem err(raw_err);
  if (!options) {
    if (err) {
      const std::string_view text(PyBytes_AS_STRING(dsn.get()),
                                  static_cast<size_t>(PyBytes_GET_SIZE(dsn.get())));
      PyErr_Format(exc::ProgrammingError, "invalid dsn: %s",
                   without_passwords(err.get(), text).c_str());
    } else {
      PyErr_SetString(exc::OperationalError, "PQconninfoParse() failed");
    }
    return nullptr;
  }
  return tess_dict_from_conninfo(options.get(), true).release();
}

PyObject* tess_conninfo_keywords(PyObject*, PyObject*) {
  // An empty string parses to libpq's whole option table, every value unset, without
  // reading the environment or a service file.
  PgConninfo options(PQconninfoParse("", nullptr));
  if (!options) return PyErr_NoMemory();
  Ref keywords = Ref::steal(PyFrozenSet_New(nullptr));
  if (!keywords) return nullptr;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    Ref name = Ref::steal(PyUnicode_FromString(o->keyword));
    if (!name || PySet_Add(keywords.get(), name.get()) < 0) return nullptr;
  }
  return keywords.release();
}

PyObject* tess_libpq_version(PyObject*, PyObject*) { return PyLong_FromLong(PQlibVersion()); }

namespace {

// The connection a scope argument stands for: a connection is itself. Cursors stand
// for their connection once the cursor type exists. Borrowed, or null.
// The connection a scope argument names: itself, or a cursor's connection.
ConnectionObject* scope_connection(PyObject* scope) {
  if (is_cursor(scope)) return curs_conn(reinterpret_cast<CursorObject*>(scope));
  if (is_connection(scope)) return reinterpret_cast<ConnectionObject*>(scope);
  return nullptr;
}

}  // namespace

PyObject* tess_quote_ident(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"ident", "scope", nullptr};
  PyObject* ident;
  PyObject* scope;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &ident,
                                   &scope)) {
    return nullptr;
  }
  ConnectionObject* conn = scope_connection(scope);
  if (!conn) {
    PyErr_SetString(PyExc_TypeError, "argument 2 must be a connection or a cursor");
    return nullptr;
  }
  // The name is written in the client encoding, as the statement it goes into will be:
  // a name encoded otherwise would be read by the server as another name.
  Ref bytes =
      PyUnicode_Check(ident) ? conn_encode(conn, ident) : tess_ensure_bytes(Ref::borrow(ident));
  if (!bytes) return nullptr;
  PgMem quoted =
      tess_escape_identifier(conn, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  if (!quoted) return nullptr;
  return conn_text_from_chars(conn, quoted.get()).release();
}

PyObject* tess_encrypt_password(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"password", "user", "scope", "algorithm", nullptr};
  PyObject* password_arg;
  PyObject* user_arg;
  PyObject* scope = Py_None;
  PyObject* algorithm_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO", const_cast<char**>(kwlist), &password_arg,
                                   &user_arg, &scope, &algorithm_arg)) {
    return nullptr;
  }
  ConnectionObject* conn = nullptr;
  if (scope != Py_None) {
    conn = scope_connection(scope);
    if (!conn) {
      PyErr_SetString(PyExc_TypeError, "the scope must be a connection or a cursor");
      return nullptr;
    }
  }
  Ref user = tess_ensure_bytes(Ref::borrow(user_arg));
  if (!user) return nullptr;
  Ref password = tess_ensure_bytes(Ref::borrow(password_arg));
  if (!password) return nullptr;
  Ref algorithm;
  if (algorithm_arg != Py_None) {
    algorithm = tess_ensure_bytes(Ref::borrow(algorithm_arg));
    if (!algorithm) return nullptr;
  }

  const char* pw = PyBytes_AS_STRING(password.get());
  const char* us = PyBytes_AS_STRING(user.get());
  const char* alg = algorithm ? PyBytes_AS_STRING(algorithm.get()) : nullptr;
  PgMem encrypted;
  PqOutcome failure;
  if (alg && std::strcmp(alg, "md5") == 0) {
    encrypted.reset(PQencryptPassword(pw, us));
  } else if (!conn || !conn->pgconn) {
    PyErr_SetString(exc::ProgrammingError,
                    "password encryption (other than 'md5' algorithm) requires a connection or "
                    "cursor");
    return nullptr;
  } else {
    // Without an algorithm libpq asks the server for password_encryption: that is a
    // command on the connection, so it waits for the connection like any other.
    if (!conn_check_not_in_callback(conn, "encrypt_password")) return nullptr;
    // Closed meanwhile: nothing encrypted, and no reason from libpq either.
    failure = pq_locked(
        conn,
        [&](LockedSection& section) {
          encrypted.reset(PQencryptPasswordConn(conn->pgconn, pw, us, alg));
          return encrypted ? PqOutcome::ok() : PqOutcome::libpq_error(section);
        },
        PqOutcome::ok());
  }
  if (!encrypted) {
    const char* msg = failure.libpq_message();
    PyErr_Format(exc::ProgrammingError, "password encryption failed: %s",
                 (msg && *msg) ? msg : "no reason given");
    return nullptr;
  }
  return PyUnicode_FromString(encrypted.get());
}

}  // namespace tessera
