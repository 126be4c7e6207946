// Notice capture (libpq callback side) and delivery (Python side).
#include "connection/notices.hpp"

#include <new>
#include <utility>

#include "connection/encoding.hpp"
#include "core/ref.hpp"
#include "core/trace.hpp"
#include "notifications/notify.hpp"

namespace tessera {

namespace {

constexpr Py_ssize_t max_kept_notices = 50;

// The interned method name "append", made once for the process; null on failure.
PyObject* append_name() noexcept {
  static PyObject* name = nullptr;
  if (!name) name = PyUnicode_InternFromString("append");
  return name;
}

}  // namespace

extern "C" void conn_notice_callback(void* arg, const char* message) noexcept {
  auto* self = static_cast<ConnectionObject*>(arg);
  // Out of memory this notice is dropped.
  bool ok;
  OwnedString text = OwnedString::copy(message, -1, ok);
  if (!ok || !text) return;
  auto* node = new (std::nothrow) NoticeNode{nullptr, std::move(text)};
  if (!node) return;
  if (self->pending_notices_tail) {
    self->pending_notices_tail->next = node;
  } else {
    self->pending_notices_head = node;
  }
  self->pending_notices_tail = node;
}

void conn_notice_clean(ConnectionObject* self) noexcept {
  NoticeNode* node = self->pending_notices_head;
  while (node) {
    NoticeNode* next = node->next;
    delete node;
    node = next;
  }
  self->pending_notices_head = self->pending_notices_tail = nullptr;
}

void conn_notice_process(ConnectionObject* self) noexcept {
  if (!self->pending_notices_head) return;
  PyObject* append = append_name();
  if (!append) {
    PyErr_Clear();
    conn_notice_clean(self);
    return;
  }
  PyObject* sink = self->notices.get();
  bool ok = sink != nullptr;
  for (NoticeNode* node = self->pending_notices_head; ok && node; node = node->next) {
    TESS_TRACE_AS("conn_notice_process", "%s", node->message.get());
    Ref text = conn_text_from_chars(self, node->message.get());
    ok = text && Ref::steal(PyObject_CallMethodOneArg(sink, append, text.get()));
  }
  if (ok && PyList_Check(sink)) {
    const Py_ssize_t len = PyList_GET_SIZE(sink);
    if (len > max_kept_notices && PyList_SetSlice(sink, 0, len - max_kept_notices, nullptr) < 0) {
      PyErr_Clear();
    }
  }
  // A failing sink loses the notices not yet appended; the caller never sees an error.
  if (!ok) PyErr_Clear();
  conn_notice_clean(self);
}

void conn_notifies_process(ConnectionObject* self, PGnotify* first) noexcept {
  PgNotify taken(first);  // owned from here on, whatever happens
  if (!self->pgconn) return;
  PyObject* append = append_name();
  if (!append) {
    PyErr_Clear();
    return;
  }
  // The first notification given, then libpq's queue.
  while (PgNotify n = taken ? PgNotify(taken.release()) : PgNotify(PQnotifies(self->pgconn))) {
    TESS_TRACE("got NOTIFY from pid %d, channel %s", n.get()->be_pid, n.get()->relname);
    Ref pid = Ref::steal(PyLong_FromLong(n.get()->be_pid));
    Ref channel = pid ? conn_text_from_chars(self, n.get()->relname) : Ref();
    Ref payload = channel ? conn_text_from_chars(self, n.get()->extra) : Ref();
    Ref notify = payload ? Ref::steal(PyObject_CallFunctionObjArgs(
                               reinterpret_cast<PyObject*>(&NotifyType), pid.get(), channel.get(),
                               payload.get(), nullptr))
                         : Ref();
    PyObject* sink = self->notifies.get();
    if (!notify || !sink || !Ref::steal(PyObject_CallMethodOneArg(sink, append, notify.get()))) {
      // This one is lost; the ones still queued in libpq wait for the next delivery.
      PyErr_Clear();
      return;
    }
  }
}

void conn_deliver_pending(ConnectionObject* self) noexcept {
  conn_notifies_process(self);
  conn_notice_process(self);
}

}  // namespace tessera
