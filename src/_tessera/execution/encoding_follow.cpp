// Following the client encoding the server reports, and refusing one without a codec.
#include "execution/encoding_follow.hpp"

#include <cstdio>

#include "connection/encoding.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"
#include "execution/commands.hpp"
#include "execution/pq_call.hpp"

namespace tessera {

namespace {

constexpr const char no_codec_message[] = "no Python encoding for PostgreSQL encoding '%s'";

template <std::size_t N>
void copy_name(char (&to)[N], const char* from) noexcept {
  std::snprintf(to, N, "%s", from);
}

void raise_missing_codec(const ConnectionObject* self) {
  PyErr_Format(exc::OperationalError, no_codec_message, self->missing_codec);
}

bool is_ascii_text(PyObject* query) {
  if (PyUnicode_Check(query)) return PyUnicode_IS_ASCII(query);
  if (!PyBytes_Check(query)) return false;
  const char* p = PyBytes_AS_STRING(query);
  for (Py_ssize_t i = 0, n = PyBytes_GET_SIZE(query); i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void conn_take_reported_encoding(ConnectionObject* self, const char* reported) {
  OwnedString clean;
  if (clear_encoding_name(reported, clean) < 0) {
    // Nothing recorded: the next step tries again.
    PyErr_Clear();
    return;
  }
  // set_client_encoding() installs the codecs of what it asked for; the server's report
  // of the same encoding (in its own spelling) needs no lookup.
  if (!self->encoding || std::strcmp(clean.get(), self->encoding.get()) != 0) {
    Codecs codecs;
    if (conn_lookup_codecs(reported, codecs) < 0) {
      PyErr_Clear();
      TESS_TRACE_AS("conn_follow_client_encoding", "server reports %s: no codec", reported);
      copy_name(self->missing_codec, clean.get());
      copy_name(self->reported_encoding, reported);
      self->reported_encoding_id = PQclientEncoding(self->pgconn);
      return;
    }
    TESS_TRACE_AS("conn_follow_client_encoding", "server reports %s", reported);
    conn_install_codecs(self, codecs);
  }
  self->missing_codec[0] = '\0';
  copy_name(self->reported_encoding, reported);
  self->reported_encoding_id = PQclientEncoding(self->pgconn);
}

int pq_refuse_missing_codec(ConnectionObject* self) {
  char missing[sizeof self->missing_codec];
  copy_name(missing, self->missing_codec);
  if (!self->async && !self->closed && self->pgconn && self->encoding) {
    OwnedString previous;
    if (clear_encoding_name(self->encoding.get(), previous) < 0) return -1;
    // The step's own end follows the server back to the codecs' encoding.
    pq_locked(self, [&](LockedSection& section) {
      if (PQtransactionStatus(self->pgconn) != PQTRANS_INERROR) {
        pq_set_guc_locked(section, "client_encoding", previous.get());
      }
      // A refused SET leaves nothing to report: the error raised is the missing codec.
      conn_set_result(self, PgResult());
      conn_set_error(self, nullptr);
    });
  }
  PyErr_Format(exc::OperationalError, no_codec_message, missing);
  return -1;
}

int conn_check_codec_for(ConnectionObject* self, PyObject* query, bool with_parameters) {
  if (self->missing_codec[0] == '\0') return 0;
  if (!with_parameters && is_ascii_text(query)) return 0;
  raise_missing_codec(self);
  return -1;
}

}  // namespace tessera
