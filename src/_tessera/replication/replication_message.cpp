// The ReplicationMessage type.
#include "replication/replication_message.hpp"

#include <structmember.h>

#include "core/boundary.hpp"
#include "core/datetime_capi.hpp"
#include "core/owned_fields.hpp"
#include "core/type_ready.hpp"
#include "cursor/cursor.hpp"
#include "pure/replication_wire.hpp"

namespace tessera {

// Defines the Python type that carries one message of a replication stream. Its constructor takes
// only the cursor and payload. C++ code creates instances through repl_message_new and then writes
// the sizes, positions and time straight into the struct. Python reads those through read-only
// members, except the send time, which is converted to a datetime on each access.
// replication_message_type_ready has to run before the first instance is made.
PyTypeObject ReplicationMessageType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// The cast is unchecked, so callers must pass an instance of this type or a subclass.
ReplicationMessageObject* as_msg(PyObject* o) {
  return reinterpret_cast<ReplicationMessageObject*>(o);
}

using MessageFields = OwnedFields<ReplicationMessageObject, &ReplicationMessageObject::cursor,
                                  &ReplicationMessageObject::payload>;

// The fields are given to the constructor, not to an initialiser.
PyObject* repl_message_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"cursor", "payload", nullptr};
  PyObject* cursor = nullptr;
  PyObject* payload = nullptr;
  // "O!" raises TypeError unless the first argument is a CursorType or subclass instance; the
  // payload may be any object.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O", const_cast<char**>(kwlist), &CursorType,
                                   &cursor, &payload)) {
    return nullptr;
  }
  // Allocating through the given type lets subclasses get their own size. tp_alloc zero-fills, so
  // the numeric fields start at 0.
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  ReplicationMessageObject* self = as_msg(obj);
  MessageFields::begin(self);
  // The parsed pointers belong to the caller's arguments, so the message takes its own references
  // to outlive the call.
  self->cursor = Ref::borrow(cursor);
  self->payload = Ref::borrow(payload);
  return obj;
}

PyObject* repl_message_repr(PyObject* obj) {
  ReplicationMessageObject* self = as_msg(obj);
  // Positions print as high and low 32-bit halves in unpadded hex: 0x100000010 becomes 1/10.
  // send_time is shown as the raw microsecond count.
  return PyUnicode_FromFormat(
      "<ReplicationMessage object at %p; data_size: %d; data_start: %x/%x; wal_end: %x/%x; "
      "send_time: %ld>",
      static_cast<void*>(self), self->data_size, static_cast<unsigned>(self->data_start >> 32),
      static_cast<unsigned>(self->data_start & 0xffffffffU),
      static_cast<unsigned>(self->wal_end >> 32),
      static_cast<unsigned>(self->wal_end & 0xffffffffU), static_cast<long>(self->send_time));
}

// A send_time of 1,500,000 contributes 1.5 seconds to the epoch offset.
PyObject* repl_message_get_send_time(PyObject* obj, void*) {
  ReplicationMessageObject* self = as_msg(obj);
  // Seconds since the Unix epoch; the division keeps the microseconds as a fraction.
  const double t = static_cast<double>(self->send_time) / 1'000'000.0 +
                   static_cast<double>(repl_epoch_offset_us / 1'000'000);
  Ref stamp = Ref::steal(PyFloat_FromDouble(t));
  if (!stamp) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, stamp.get()));
  if (!args) return nullptr;
  // With no time zone in the tuple, the result is a naive datetime in the process's local time.
  return PyDateTime_FromTimestamp(args.get());
}

// Each type code must match the width of its struct field, because Python reads the memory
// directly at that offset.
PyMemberDef repl_message_members[] = {
    {"cursor", T_OBJECT, offsetof(ReplicationMessageObject, cursor), READONLY,
     "Related ReplcationCursor object."},
    {"payload", T_OBJECT, offsetof(ReplicationMessageObject, payload), READONLY,
     "The actual message data."},
    {"data_size", T_INT, offsetof(ReplicationMessageObject, data_size), READONLY,
     "Raw size of the message data in bytes."},
    {"data_start", T_ULONGLONG, offsetof(ReplicationMessageObject, data_start), READONLY,
     "LSN position of the start of this message."},
    {"wal_end", T_ULONGLONG, offsetof(ReplicationMessageObject, wal_end), READONLY,
     "LSN position of the current end of WAL on the server."},
    {nullptr},
};

// The null setter makes assignment from Python raise AttributeError.
PyGetSetDef repl_message_getsets[] = {
    {"send_time", TESS_GET(repl_message_get_send_time), nullptr,
     "send_time - Timestamp of the replication message departure from the server.", nullptr},
    {nullptr},
};

}  // namespace

// Calling the type reuses the constructor's argument checks; a failed call yields an empty Ref.
Ref repl_message_new(PyObject* cursor, PyObject* payload) {
  return Ref::steal(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(&ReplicationMessageType), cursor, payload, nullptr));
}

int replication_message_type_ready() {
  PyTypeObject& t = ReplicationMessageType;
  // Slots are assigned before ready_type, since readying a type fills in whatever is still unset
  // by inheritance.
  t.tp_new = TESS_SLOT(repl_message_tp_new);
  t.tp_repr = TESS_SLOT(repl_message_repr);
  return ready_type<MessageFields>(t, {.name = "tessera2.extensions.ReplicationMessage",
                                       .doc = "ReplicationMessage(cursor, payload)\n--\n\n"
                                              "A replication protocol message.",
                                       .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                       .members = repl_message_members,
                                       .getset = repl_message_getsets});
}

}  // namespace tessera
