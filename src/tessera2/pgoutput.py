"""Change data capture: the logical replication stream decoded into typed changes.

The server's built-in ``pgoutput`` plugin writes, for a publication, every change
of the published tables as a binary message. `Decoder` turns each message read
from a replication stream into an instance of one of the classes below; column
values are converted by the typecasters a query result of the same types would
use. `Consumer` is the whole loop: it starts a stream on a slot, yields the
decoded messages, and reports to the server only what the application has
acknowledged.

::

    from tessera2 import pgoutput

    with pgoutput.Consumer(dsn, "my_slot", ["my_pub"]) as consumer:
        for msg in consumer:
            if isinstance(msg, pgoutput.Insert):
                handle(msg.relation.name, msg.new)
            elif isinstance(msg, pgoutput.Commit):
                save_progress()
                consumer.ack(msg)
"""

from __future__ import annotations

import asyncio
import datetime
import enum
import select
import time
from collections.abc import AsyncIterator, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Final, Literal, NamedTuple, cast

import tessera2
from tessera2 import _tessera
from tessera2._replication import LogicalReplicationConnection, ReplicationCursor, _lsn_text
from tessera2.extensions import POLL_OK, POLL_READ, POLL_WRITE, TRANSACTION_STATUS_ACTIVE

if TYPE_CHECKING:
    from tessera2.extensions import connection as _Connection

__all__ = [
    "UNCHANGED",
    "Begin",
    "Column",
    "Commit",
    "CommitPrepared",
    "AsyncConsumer",
    "Consumer",
    "Decoder",
    "Delete",
    "Insert",
    "Message",
    "Origin",
    "Prepare",
    "BeginPrepare",
    "Relation",
    "RollbackPrepared",
    "StreamAbort",
    "StreamCommit",
    "StreamPrepare",
    "StreamStart",
    "StreamStop",
    "Truncate",
    "Type",
    "Update",
    "create_publication",
    "create_slot",
    "drop_publication",
    "drop_slot",
    "format_lsn",
    "parse_lsn",
]


class _Unchanged(enum.Enum):
    UNCHANGED = "UNCHANGED"

    def __repr__(self) -> str:
        return "UNCHANGED"

    def __bool__(self) -> bool:
        # Neither a value nor None: tested with `is`, never by truth.
        raise TypeError("UNCHANGED has no truth value; compare it with `is`")


#: A column whose value the server did not send because it did not change and is
#: stored out of line (TOAST): distinct from None (NULL) and from every value.
UNCHANGED: Final = _Unchanged.UNCHANGED

#: What a column of a row maps to: a value, None for NULL, or UNCHANGED.
Row = Mapping[str, Any]


class Column(NamedTuple):
    """A column of a published relation."""

    name: str
    type_oid: int
    type_modifier: int
    #: Part of the replica identity (the key sent with updates and deletes).
    key: bool


class Begin(NamedTuple):
    """The start of a transaction."""

    final_lsn: int
    commit_time: datetime.datetime
    xid: int


class Commit(NamedTuple):
    """The end of a transaction; acknowledge it once its changes are safe."""

    flags: int
    commit_lsn: int
    end_lsn: int
    commit_time: datetime.datetime


class Origin(NamedTuple):
    """The origin of the transaction (replicated from elsewhere)."""

    commit_lsn: int
    name: str


class Relation(NamedTuple):
    """A published table as the following changes see it.

    ``replica_identity`` is ``"d"`` (default: the primary key), ``"n"`` (nothing),
    ``"f"`` (full: the whole old row) or ``"i"`` (an index). ``xid`` is the
    transaction of a streamed transaction's message, else None.
    """

    relation_id: int
    schema: str
    name: str
    replica_identity: str
    columns: tuple[Column, ...]
    xid: int | None


class Type(NamedTuple):
    """A data type a following relation uses (for types outside pg_catalog)."""

    type_id: int
    schema: str
    name: str
    xid: int | None


class Insert(NamedTuple):
    """A new row; ``old`` is always None."""

    relation: Relation
    new: dict[str, Any]
    old: None
    xid: int | None


class Update(NamedTuple):
    """A changed row.

    ``old`` is None when the server sent no old values (the key did not change
    under the default replica identity), the key columns only (identity
    ``default`` or ``index`` when the key changed), or the whole old row
    (identity ``full``). Values in ``new`` may be `UNCHANGED`.
    """

    relation: Relation
    new: dict[str, Any]
    old: dict[str, Any] | None
    xid: int | None


class Delete(NamedTuple):
    """A deleted row: ``old`` holds its key columns, or the whole row (identity
    ``full``); ``new`` is always None. With replica identity ``nothing`` the
    server sends no deletes."""

    relation: Relation
    new: None
    old: dict[str, Any]
    xid: int | None


class Truncate(NamedTuple):
    """Tables emptied together."""

    relations: tuple[Relation, ...]
    cascade: bool
    restart_identity: bool
    xid: int | None


class Message(NamedTuple):
    """A message written with ``pg_logical_emit_message``.

    A transactional one arrives inside its transaction; another arrives as soon
    as the server decodes it, outside any Begin/Commit.
    """

    transactional: bool
    lsn: int
    prefix: str
    content: bytes
    xid: int | None


class StreamStart(NamedTuple):
    """A block of changes of a transaction still in progress begins."""

    xid: int
    first_segment: bool


class StreamStop(NamedTuple):
    """The block of changes begun by the last StreamStart ends."""


class StreamCommit(NamedTuple):
    """The streamed transaction ``xid`` committed."""

    xid: int
    flags: int
    commit_lsn: int
    end_lsn: int
    commit_time: datetime.datetime


class StreamAbort(NamedTuple):
    """The streamed transaction ``xid`` (or its subtransaction ``subxid``) rolled back."""

    xid: int
    subxid: int


class BeginPrepare(NamedTuple):
    """The start of a transaction being prepared for two-phase commit."""

    prepare_lsn: int
    end_lsn: int
    prepare_time: datetime.datetime
    xid: int
    gid: str


class Prepare(NamedTuple):
    """The transaction begun by BeginPrepare is prepared."""

    flags: int
    prepare_lsn: int
    end_lsn: int
    prepare_time: datetime.datetime
    xid: int
    gid: str


class CommitPrepared(NamedTuple):
    """The prepared transaction ``gid`` committed."""

    flags: int
    commit_lsn: int
    end_lsn: int
    commit_time: datetime.datetime
    xid: int
    gid: str


class RollbackPrepared(NamedTuple):
    """The prepared transaction ``gid`` rolled back."""

    flags: int
    prepare_end_lsn: int
    rollback_end_lsn: int
    prepare_time: datetime.datetime
    rollback_time: datetime.datetime
    xid: int
    gid: str


class StreamPrepare(NamedTuple):
    """A streamed transaction is prepared."""

    flags: int
    prepare_lsn: int
    end_lsn: int
    prepare_time: datetime.datetime
    xid: int
    gid: str


DecodedMessage = (
    Begin
    | Commit
    | Origin
    | Relation
    | Type
    | Insert
    | Update
    | Delete
    | Truncate
    | Message
    | StreamStart
    | StreamStop
    | StreamCommit
    | StreamAbort
    | BeginPrepare
    | Prepare
    | CommitPrepared
    | RollbackPrepared
    | StreamPrepare
)

# In the order of the native decoder's message kinds, then Column.
_CLASSES = (
    Begin,
    Commit,
    Origin,
    Relation,
    Type,
    Insert,
    Update,
    Delete,
    Truncate,
    Message,
    StreamStart,
    StreamStop,
    StreamCommit,
    StreamAbort,
    BeginPrepare,
    Prepare,
    CommitPrepared,
    RollbackPrepared,
    StreamPrepare,
    Column,
)


class Decoder(_tessera.PgoutputDecoder):
    """The decoder of one stream: ``decode(msg)`` for each message, in order.

    ``source`` is a replication cursor (its typecasters are used), or a
    connection, whose new cursor's typecasters are. Relation messages are kept
    and apply to the changes that follow them; a later Relation message for the
    same table (after an ``ALTER TABLE``) replaces the earlier one. ``decode``
    also takes the bytes of a payload, as ``pg_logical_slot_get_binary_changes``
    returns them on an ordinary connection.

    A malformed payload, a change of a relation no Relation message described, or
    a row whose width disagrees with its relation raises OperationalError naming
    the message's LSN.
    """

    def __init__(self, source: Any) -> None:
        cursor = source if isinstance(source, tessera2.extensions.cursor) else source.cursor()
        super().__init__(cursor, _CLASSES, UNCHANGED)

    if TYPE_CHECKING:
        # The native method, as the type checker should see it.
        def decode(self, message: Any, /) -> DecodedMessage: ...

        def decode_many(self, messages: Iterable[Any], /) -> list[DecodedMessage]:
            """Decode every payload of ``messages``, in order, into a list; the cyclic
            collector is paused meanwhile, as for ``fetchall()``."""


def format_lsn(lsn: int) -> str:
    """A WAL position as the server writes it: ``"16/B374D848"``."""
    return _lsn_text(lsn)


def parse_lsn(text: str) -> int:
    """The WAL position written ``"X/X"``, as an int."""
    high, _, low = _lsn_text(text).partition("/")
    return (int(high, 16) << 32) | int(low, 16)


def _quoted_name(name: str) -> str:
    if not isinstance(name, str) or not name or "\0" in name:
        raise ValueError(f"invalid name: {name!r}")
    return '"' + name.replace('"', '""') + '"'


def _table_name(name: str) -> str:
    # "schema.table" or a single name; each part quoted.
    return ".".join(_quoted_name(part) for part in name.split(".", 1))


def _run(conn: _Connection, command: str, params: tuple[Any, ...] = ()) -> Any:
    cur = conn.cursor()
    try:
        cur.execute(command, params or None)
        row = cur.fetchone() if cur.description else None
    finally:
        cur.close()
    if not conn.autocommit:
        conn.commit()
    return row


def create_publication(
    conn: _Connection, name: str, tables: Iterable[str] | None = None, *, publish: str | None = None
) -> None:
    """Create the publication ``name`` of ``tables`` ("name" or "schema.name"), or of
    every table when ``tables`` is None. ``publish`` limits the kinds of change
    ("insert, update"). Commits on a connection outside autocommit."""
    command = f"CREATE PUBLICATION {_quoted_name(name)} FOR "
    if tables is None:
        command += "ALL TABLES"
    else:
        names = [_table_name(t) for t in tables]
        if not names:
            raise ValueError("a publication needs at least one table")
        command += "TABLE " + ", ".join(names)
    if publish is not None:
        # Names are quoted into the text: a "%" in one must not become a placeholder.
        command = command.replace("%", "%%") + " WITH (publish = %s)"
        _run(conn, command, (publish,))
    else:
        _run(conn, command)


def drop_publication(conn: _Connection, name: str, *, if_exists: bool = True) -> None:
    """Drop the publication ``name``. Commits on a connection outside autocommit."""
    _run(conn, f"DROP PUBLICATION {'IF EXISTS ' if if_exists else ''}{_quoted_name(name)}")


def create_slot(
    conn: _Connection, name: str, *, two_phase: bool = False, temporary: bool = False
) -> int:
    """Create the logical slot ``name`` for the pgoutput plugin; returns its first
    position (the slot's consistent point). ``two_phase`` lets a stream of the slot
    send prepared transactions at PREPARE. Commits on a connection outside
    autocommit."""
    if two_phase:
        row = _run(
            conn,
            "SELECT lsn::text FROM pg_create_logical_replication_slot(%s, 'pgoutput', %s, %s)",
            (name, temporary, True),
        )
    else:  # the form servers before 14, which have no two-phase decoding, know too
        row = _run(
            conn,
            "SELECT lsn::text FROM pg_create_logical_replication_slot(%s, 'pgoutput', %s)",
            (name, temporary),
        )
    return parse_lsn(row[0])


def drop_slot(conn: _Connection, name: str, *, if_exists: bool = True) -> None:
    """Drop the replication slot ``name``; it must not be in use."""
    if if_exists:
        _run(
            conn,
            "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots"
            " WHERE slot_name = %s",
            (name,),
        )
    else:
        _run(conn, "SELECT pg_drop_replication_slot(%s)", (name,))


_STREAM_ENDED = "the server ended the replication stream"


def _ack_position(message: Any) -> int:
    """The position that acknowledges ``message``: the end of its transaction."""
    if isinstance(message, bool):
        raise TypeError("ack() takes a message or an LSN")
    if isinstance(message, int):
        return message
    if isinstance(message, (Commit, StreamCommit, Prepare, StreamPrepare, CommitPrepared)):
        return message.end_lsn
    if isinstance(message, RollbackPrepared):
        return message.rollback_end_lsn
    if isinstance(message, Message) and not message.transactional:
        # The server skips, on a restart, what lies before the confirmed position:
        # one past the message's own position leaves it behind.
        return message.lsn + 1
    raise TypeError(
        f"ack() takes a message that ends a transaction or an LSN, got {type(message).__name__}"
    )


def _stream_options(
    publications: Iterable[str],
    proto_version: int | None,
    binary: bool,
    streaming: bool,
    two_phase: bool,
    messages: bool,
) -> dict[str, Any]:
    names = [publications] if isinstance(publications, str) else list(publications)
    if not names:
        raise ValueError("a stream needs at least one publication")
    if proto_version is None:
        proto_version = 3 if two_phase else 2 if streaming else 1
    options: dict[str, Any] = {
        "proto_version": str(proto_version),
        "publication_names": ",".join(_quoted_name(n) for n in names),
    }
    if binary:
        options["binary"] = "true"
    if streaming:
        options["streaming"] = "on"
    if two_phase:
        options["two_phase"] = "on"
    if messages:
        options["messages"] = "true"
    return options


class Consumer:
    """Decoded changes of the slot ``slot`` for ``publications``, from a stream.

    The stream starts at the slot's confirmed position (``start_lsn`` 0) or at
    ``start_lsn`` if that is later. ``binary`` asks for values in the binary
    format, ``streaming`` for large transactions while they are still in
    progress (StreamStart ... StreamCommit), ``two_phase`` for prepared
    transactions at PREPARE (the slot must have been created with
    ``two_phase``), ``messages`` for ``pg_logical_emit_message`` messages.

    Iterating yields every decoded message, blocking until one arrives;
    `read` waits at most a given time. Call `ack` with a transaction's
    `Commit` (or the end of another kind of transaction) once its effects are
    durable. The position the server keeps for the slot is never moved past a
    message the application has received but not acknowledged, so a new consumer
    resumes with the first transaction not acknowledged: nothing is lost. After
    a crash of the consumer only the transaction it had processed but not yet
    acknowledged comes again; after a lost link or a server restart, also those
    whose acknowledgement the link or the server lost. Storing each
    transaction's ``end_lsn`` with its effects and starting from the last one
    (``start_lsn``) sends nothing twice.
    """

    def __init__(
        self,
        dsn: str,
        slot: str,
        publications: Iterable[str],
        *,
        start_lsn: int | str = 0,
        binary: bool = False,
        streaming: bool = False,
        two_phase: bool = False,
        messages: bool = False,
        proto_version: int | None = None,
        status_interval: float = 10.0,
    ) -> None:
        options = _stream_options(
            publications, proto_version, binary, streaming, two_phase, messages
        )
        self.connection: Any = tessera2.connect(
            dsn, connection_factory=LogicalReplicationConnection
        )
        try:
            self.cursor: ReplicationCursor = cast(ReplicationCursor, self.connection.cursor())
            self.decoder = Decoder(self.cursor)
            self.cursor.start_replication(
                slot_name=slot,
                start_lsn=start_lsn,
                options=options,
                status_interval=status_interval,
            )
        except BaseException:
            self.connection.close()
            raise
        self._status_interval = status_interval
        #: The last position acknowledged by the application.
        self.acknowledged = 0

    def read(self, timeout: float | None = None) -> DecodedMessage | None:
        """The next decoded message, or None when none came within ``timeout``
        seconds (None: wait as long as it takes)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        cursor = self.cursor
        while True:
            try:
                raw = cursor.read_message()
            except tessera2.OperationalError:
                raise
            except tessera2.DatabaseError as e:
                # libpq's own complaint (no SQLSTATE) of a stream the server ended
                # since the last read: the periodic status update found no COPY.
                if e.pgcode is None:
                    raise tessera2.OperationalError(_STREAM_ENDED) from e
                raise
            if raw is not None:
                return self.decoder.decode(raw)
            if self.connection.get_transaction_status() != TRANSACTION_STATUS_ACTIVE:
                # The server ended the stream (a walsender stopping at shutdown).
                raise tessera2.OperationalError(_STREAM_ENDED)
            wait = self._status_interval
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    return None
            select.select([cursor], [], [], wait)

    def __iter__(self) -> Iterator[DecodedMessage]:
        while True:
            message = self.read()
            if message is not None:
                yield message

    def ack(self, message: Any) -> None:
        """Report ``message`` (a Commit, StreamCommit, Prepare, CommitPrepared,
        RollbackPrepared, a non-transactional Message, or an LSN) as durably
        processed, together with everything before it; the server may then
        discard what lies behind it and will not send it again."""
        lsn = _ack_position(message)
        if self.connection.get_transaction_status() != TRANSACTION_STATUS_ACTIVE:
            raise tessera2.OperationalError(_STREAM_ENDED)
        self.cursor.send_feedback(write_lsn=lsn, flush_lsn=lsn, apply_lsn=lsn, force=True)
        if lsn > self.acknowledged:
            self.acknowledged = lsn

    def close(self) -> None:
        """End the stream and close its connection."""
        self.connection.close()

    @property
    def closed(self) -> bool:
        return bool(self.connection.closed)

    def __enter__(self) -> Consumer:
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        self.close()
        return False


async def _wait_socket(fd: int, write: bool, timeout: float | None) -> None:
    """Wait until ``fd`` is readable (or writable), at most ``timeout`` seconds."""
    loop = asyncio.get_running_loop()
    fut: asyncio.Future[None] = loop.create_future()

    def ready() -> None:
        if not fut.done():
            fut.set_result(None)

    (loop.add_writer if write else loop.add_reader)(fd, ready)
    try:
        await asyncio.wait_for(fut, timeout)
    except asyncio.TimeoutError:
        pass
    finally:
        (loop.remove_writer if write else loop.remove_reader)(fd)


async def _poll_until_ready(conn: Any) -> None:
    while True:
        state = conn.poll()
        if state == POLL_OK:
            return
        if state not in (POLL_READ, POLL_WRITE):
            raise tessera2.OperationalError(f"unexpected poll state {state}")
        await _wait_socket(conn.fileno(), state == POLL_WRITE, None)


class AsyncConsumer:
    """`Consumer` under asyncio: ``async for msg in consumer``.

    Made with ``await AsyncConsumer.start(dsn, slot, publications, ...)`` (the
    same arguments as `Consumer`); the stream runs on a non-blocking replication
    connection whose socket the event loop waits on, so other tasks run while no
    change arrives. `ack` has the same guarantee as `Consumer.ack`.
    """

    def __init__(self, connection: Any, cursor: Any, status_interval: float) -> None:
        self.connection = connection
        self.cursor = cursor
        self.decoder = Decoder(cursor)
        self._status_interval = status_interval
        #: The last position acknowledged by the application.
        self.acknowledged = 0

    @classmethod
    async def start(
        cls,
        dsn: str,
        slot: str,
        publications: Iterable[str],
        *,
        start_lsn: int | str = 0,
        binary: bool = False,
        streaming: bool = False,
        two_phase: bool = False,
        messages: bool = False,
        proto_version: int | None = None,
        status_interval: float = 10.0,
    ) -> AsyncConsumer:
        """Connect without blocking the event loop and start the stream."""
        options = _stream_options(
            publications, proto_version, binary, streaming, two_phase, messages
        )
        conn: Any = tessera2.connect(
            dsn, connection_factory=LogicalReplicationConnection, async_=True
        )
        try:
            await _poll_until_ready(conn)
            cursor = conn.cursor()
            cursor.start_replication(
                slot_name=slot,
                start_lsn=start_lsn,
                options=options,
                status_interval=status_interval,
            )
            # The server's answer to START_REPLICATION arrives through polling.
            await _poll_until_ready(conn)
        except BaseException:
            conn.close()
            raise
        return cls(conn, cursor, status_interval)

    async def read(self, timeout: float | None = None) -> DecodedMessage | None:
        """The next decoded message, or None when none came within ``timeout`` seconds."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            try:
                raw = self.cursor.read_message()
            except tessera2.OperationalError:
                raise
            except tessera2.DatabaseError as e:
                if e.pgcode is None:
                    raise tessera2.OperationalError(_STREAM_ENDED) from e
                raise
            if raw is not None:
                return self.decoder.decode(raw)
            if self.connection.get_transaction_status() != TRANSACTION_STATUS_ACTIVE:
                raise tessera2.OperationalError(_STREAM_ENDED)
            wait = self._status_interval
            if deadline is not None:
                wait = min(wait, deadline - loop.time())
                if wait <= 0:
                    return None
            await _wait_socket(self.connection.fileno(), False, wait)

    def __aiter__(self) -> AsyncIterator[DecodedMessage]:
        return self._messages()

    async def _messages(self) -> AsyncIterator[DecodedMessage]:
        while True:
            message = await self.read()
            if message is not None:
                yield message

    def ack(self, message: Any) -> None:
        """As `Consumer.ack`: the status update is written at once, without waiting
        for the server."""
        lsn = _ack_position(message)
        if self.connection.get_transaction_status() != TRANSACTION_STATUS_ACTIVE:
            raise tessera2.OperationalError(_STREAM_ENDED)
        self.cursor.send_feedback(write_lsn=lsn, flush_lsn=lsn, apply_lsn=lsn, force=True)
        if lsn > self.acknowledged:
            self.acknowledged = lsn

    def close(self) -> None:
        """End the stream and close its connection."""
        self.connection.close()

    @property
    def closed(self) -> bool:
        return bool(self.connection.closed)

    async def __aenter__(self) -> AsyncConsumer:
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()
