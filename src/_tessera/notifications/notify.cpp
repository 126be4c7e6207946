// The Notify type.
#include "notifications/notify.hpp"

#include <structmember.h>

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Implements a Python object that carries the pid, channel and payload of a notification and also
// behaves as a two-item sequence. The type starts as a bare header, and notify_type_ready must
// fill in its slots before instances are made. Comparison and hashing build tuples from the fields
// and leave the work to Python's tuple rules, with the payload included or left out depending on
// the case.
PyTypeObject NotifyType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// A field is empty until __init__ has run, for instance in a subclass that skips it, so the
// readers below go through get_or_none(). The member table reads each field as a bare object
// pointer at its offset, so Ref must remain exactly one pointer in size.
struct NotifyObject {
  PyObject_HEAD
  Ref pid;
  Ref channel;
  Ref payload;
};

NotifyObject* as_notify(PyObject* o) { return reinterpret_cast<NotifyObject*>(o); }

using NotifyFields =
    OwnedFields<NotifyObject, &NotifyObject::pid, &NotifyObject::channel, &NotifyObject::payload>;

// The fields are assigned only after parsing and allocation have succeeded, so a failed call
// leaves the object as it was. The values are stored without a type check.
int notify_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"pid", "channel", "payload", nullptr};
  PyObject *pid, *channel, *payload = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char**>(kwlist), &pid, &channel,
                                   &payload)) {
    return -1;
  }
  // Declared outside the if so that the new string outlives the block and is still valid when the
  // payload field takes its own reference.
  Ref empty;
  if (!payload) {
    empty = Ref::steal(PyUnicode_FromString(""));
    if (!empty) return -1;
    payload = empty.get();
  }
  NotifyObject* self = as_notify(obj);
  // The parsed arguments are borrowed from the caller, so each field takes its own reference.
  self->pid = Ref::borrow(pid);
  self->channel = Ref::borrow(channel);
  self->payload = Ref::borrow(payload);
  return 0;
}

// Shows the values by their own repr, for example Notify(1234, 'jobs', '').
PyObject* notify_repr(PyObject* obj) {
  NotifyObject* self = as_notify(obj);
  return PyUnicode_FromFormat("Notify(%R, %R, %R)", self->pid.get_or_none(),
                              self->channel.get_or_none(), self->payload.get_or_none());
}

// The tuple holds its own references to the items. An empty Ref means that allocation failed with
// the error set.
Ref pair(NotifyObject* self) {
  return Ref::steal(PyTuple_Pack(2, self->pid.get_or_none(), self->channel.get_or_none()));
}

Ref triple(NotifyObject* self) {
  return Ref::steal(PyTuple_Pack(3, self->pid.get_or_none(), self->channel.get_or_none(),
                                 self->payload.get_or_none()));
}

// Two plain notifications compare as triples, so a differing payload makes them unequal. Against a
// tuple only the pair counts: Notify(1, 'a', 'x') == (1, 'a') is true.
PyObject* notify_richcompare(PyObject* obj, PyObject* other, int op) {
  NotifyObject* self = as_notify(obj);
  // Only plain notifications compare field by field. Both sides are tested because
  // Python asks a subclass operand first, with the operands swapped.
  if (Py_IS_TYPE(other, &NotifyType) && Py_IS_TYPE(obj, &NotifyType)) {
    Ref mine = triple(self);
    Ref theirs = triple(as_notify(other));
    if (!mine || !theirs) return nullptr;
    // Passing op on gives ordering as well, by pid first: Notify(1, 'b') < Notify(2, 'a') is true.
    return PyObject_RichCompare(mine.get(), theirs.get(), op);
  }
  if (PyTuple_Check(other)) {
    // Older code sees a notification as the pair (pid, channel).
    Ref mine = pair(self);
    if (!mine) return nullptr;
    return PyObject_RichCompare(mine.get(), other, op);
  }
  Py_RETURN_FALSE;
}

Py_hash_t notify_hash(PyObject* obj) {
  NotifyObject* self = as_notify(obj);
  // A payload that is false in Python, such as the empty string or None, counts as none. Notify(1,
  // 'a') therefore hashes as (1, 'a').
  int has_payload = PyObject_IsTrue(self->payload.get_or_none());
  if (has_payload < 0) {
    // If the truth test itself raises, the payload is taken as present and the error dropped, so
    // that hashing can go on.
    PyErr_Clear();
    has_payload = 1;
  }
  // Without a payload it hashes like the pair it compares equal to.
  Ref key = has_payload ? triple(self) : pair(self);
  if (!key) return -1;
  // Yields -1 with TypeError set if a field is unhashable, such as a list.
  return PyObject_Hash(key.get());
}

// Only the pair is exposed as a sequence, so pid, channel = n unpacks; the payload is reached as
// an attribute.
Py_ssize_t notify_len(PyObject*) { return 2; }

// n[-1] arrives here as 1 and gives the channel; n[-3] arrives as -1 and raises. The IndexError
// also ends iteration, which asks for items 0, 1, 2 in turn.
PyObject* notify_item(PyObject* obj, Py_ssize_t index) {
  NotifyObject* self = as_notify(obj);
  // Python has already added the length to a negative index: what is still negative
  // was out of range.
  switch (index) {
    case 0:
      return Py_NewRef(self->pid.get_or_none());
    case 1:
      return Py_NewRef(self->channel.get_or_none());
    default:
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return nullptr;
  }
}

PySequenceMethods notify_sequence = {
    TESS_SLOT(notify_len),   // sq_length
    nullptr,                 // sq_concat
    nullptr,                 // sq_repeat
    TESS_SLOT(notify_item),  // sq_item
};

// T_OBJECT reads an empty field as None rather than raising AttributeError.
PyMemberDef notify_members[] = {
    {"pid", T_OBJECT, offsetof(NotifyObject, pid), READONLY,
     "The ID of the backend process that sent the notification.\n\n"
     "Note: if the sending session was handled by tessera2, you can use\n"
     "`~connection.info.backend_pid` to know its PID."},
    {"channel", T_OBJECT, offsetof(NotifyObject, channel), READONLY,
     "The name of the channel to which the notification was sent."},
    {"payload", T_OBJECT, offsetof(NotifyObject, payload), READONLY,
     "The payload message of the notification.\n\n"
     "Attaching a payload to a notification is only available since\n"
     "PostgreSQL 9.0: for notifications received from previous versions\n"
     "of the server this member is always the empty string."},
    {nullptr},
};

constexpr const char notify_doc[] =
    "Notify(pid, channel, payload='')\n--\n\n"
    "A notification received from the backend.\n\n"
    "`!Notify` instances are made available upon reception on the\n"
    "`~connection.notifies` member of the listening connection. The object\n"
    "can be also accessed as a 2 items tuple returning the members\n"
    ":samp:`({pid},{channel})` for backward compatibility.\n\n"
    "See :ref:`async-notify` for details.";

}  // namespace

// The slots are set before ready_type runs, so that the type is completed with them in place.
// Py_TPFLAGS_BASETYPE permits subclasses, which is why notify_richcompare tests for exact types.
int notify_type_ready() {
  PyTypeObject& t = NotifyType;
  t.tp_init = TESS_SLOT(notify_init);
  t.tp_repr = TESS_SLOT(notify_repr);
  t.tp_hash = TESS_SLOT(notify_hash);
  t.tp_richcompare = TESS_SLOT(notify_richcompare);
  t.tp_as_sequence = &notify_sequence;
  return ready_type<NotifyFields>(t, {.name = "tessera2.extensions.Notify",
                                      .doc = notify_doc,
                                      .flags = Py_TPFLAGS_BASETYPE,
                                      .members = notify_members});
}

}  // namespace tessera
