// executemany() of an asynchronous connection through the pipeline, for a worker thread.
#include "cursor/executemany_async.hpp"

#include <libpq-fe.h>

#include "cursor/cursor.hpp"
#include "cursor/cursor_execute.hpp"
#include "errors/exceptions.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

namespace {

CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// An asynchronous connection's pipeline can start now: a libpq connection with no
// pipeline and no wait callback, inside a transaction block the asyncio layer opened
// (idle in it: nothing underway, nothing failed). The connection itself runs in
// autocommit mode, so the exchange sends no BEGIN of its own.
bool async_pipeline_available(ConnectionObject* conn) {
  return conn->pgconn && conn->async == 1 && !tess_callback_active() &&
         PQpipelineStatus(conn->pgconn) == PQ_PIPELINE_OFF &&
         PQtransactionStatus(conn->pgconn) == PQTRANS_INTRANS;
}

}  // namespace

PyObject* tess_curs_executemany_pipelined(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  PyObject* query;
  PyObject* vars_list;
  if (!PyArg_ParseTuple(args, "OO", &query, &vars_list)) return nullptr;
  if (!curs_check_open(self) || !curs_check_async(self, "executemany") ||
      !curs_check_not_prepared(self, "executemany")) {
    return nullptr;
  }
  if (self->name) {
    tess_set_error(exc::ProgrammingError, obj, "can't call .executemany() on named cursors");
    return nullptr;
  }
  if (!async_pipeline_available(curs_conn(self)) ||
      !curs_pipeline_rows_eligible(query, vars_list)) {
    Py_RETURN_FALSE;
  }
  long long total = 0;
  self->rowcount = -1;
  const int done = curs_executemany_pipelined(self, query, vars_list, total);
  if (done < 0) return nullptr;
  if (done == 1) Py_RETURN_FALSE;
  self->rowcount = total;
  Py_RETURN_TRUE;
}

}  // namespace tessera
