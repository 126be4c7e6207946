"""Create, start and stop a throwaway PostgreSQL cluster.

The one implementation behind :mod:`tessera2.testing`'s fixtures, tessera2's own test
suite and ``tools/pgcluster.py``. Only the standard library is used here, so it works
without pytest.
"""

from __future__ import annotations

import argparse
import base64
import glob
import hashlib
import hmac
import os
import pwd
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence

__all__ = ["Cluster", "ClusterError", "find_bindir", "free_port"]

#: System account that owns the cluster files when we run as root
#: (the server refuses to run as root).
SERVER_USER = "postgres"

#: Superuser created by initdb; the harness uses it for administrative SQL.
BOOTSTRAP_USER = "postgres"

#: Name of the settings file included from postgresql.conf.  It is rewritten
#: on every start, so a reused data directory always gets the current port.
SETTINGS_FILE = "tessera.conf"

COMMAND_TIMEOUT = 120.0

HBA_CONF = """\
# Written by tessera2.testing; first match wins.
# The password role must authenticate with SCRAM on every transport.
local   all          tessera_scram                 scram-sha-256
host    all          tessera_scram  127.0.0.1/32   scram-sha-256
host    all          tessera_scram  ::1/128        scram-sha-256
# Everybody else, replication included, is trusted.
local   all          all                           trust
host    all          all            127.0.0.1/32   trust
host    all          all            ::1/128        trust
local   replication  all                           trust
host    replication  all            127.0.0.1/32   trust
host    replication  all            ::1/128        trust
"""


class ClusterError(RuntimeError):
    """A cluster could not be created, started, stopped or queried."""


def find_bindir() -> str:
    """Return the directory holding ``initdb`` and ``pg_ctl``.

    ``TESSERA_PG_BINDIR`` wins when it is set (a server of another version than
    the libpq the driver is built with); then ``pg_config --bindir`` when it
    points at the server programs; otherwise the highest-versioned
    ``/usr/lib/postgresql/*/bin`` is used.
    """

    def has_server(path: str) -> bool:
        return all(os.access(os.path.join(path, prog), os.X_OK) for prog in ("initdb", "pg_ctl"))

    chosen = os.environ.get("TESSERA_PG_BINDIR")
    if chosen:
        if not has_server(chosen):
            raise ClusterError(f"TESSERA_PG_BINDIR={chosen} holds no initdb and pg_ctl")
        return chosen

    pg_config = shutil.which("pg_config")
    if pg_config:
        try:
            out = subprocess.run(
                [pg_config, "--bindir"], capture_output=True, text=True, check=True, timeout=30
            ).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            out = ""
        if out and has_server(out):
            return out

    def version_key(path: str) -> tuple[int, ...]:
        version = os.path.basename(os.path.dirname(path))
        return tuple(int(part) for part in re.findall(r"\d+", version))

    candidates = sorted(
        (p for p in glob.glob("/usr/lib/postgresql/*/bin") if has_server(p)),
        key=version_key,
    )
    if candidates:
        return candidates[-1]
    raise ClusterError(
        "no PostgreSQL server programs found: neither `pg_config --bindir` nor "
        "/usr/lib/postgresql/*/bin contains initdb and pg_ctl "
        "(on Debian: apt-get install postgresql)"
    )


def free_port(host: str = "127.0.0.1") -> int:
    """Return a TCP port on ``host`` that nothing was listening on just now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return int(sock.getsockname()[1])


def _port_is_free(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        # As the server does: connections it has just closed linger in TIME_WAIT on the
        # port and must not count as the port being taken.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
        except OSError:
            return False
        return True


def quote_conninfo_value(value: str) -> str:
    """Quote ``value`` for a libpq ``key=value`` connection string if needed."""
    if value and not re.search(r"[\s'\\]", value):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def scram_verifier(password: str, iterations: int = 4096) -> str:
    """Return the stored form of ``password`` for SCRAM-SHA-256 logins.

    Sending the server this verifier instead of the password keeps the
    password itself out of the server, its log and ``ps`` output.  The
    password is expected to be ASCII (ours come from ``token_urlsafe``), so
    no string preparation is needed.
    """
    salt = secrets.token_bytes(16)
    salted = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    client_key = hmac.digest(salted, b"Client Key", "sha256")
    stored_key = hashlib.sha256(client_key).digest()
    server_key = hmac.digest(salted, b"Server Key", "sha256")

    def b64(data: bytes) -> str:
        return base64.b64encode(data).decode("ascii")

    return f"SCRAM-SHA-256${iterations}:{b64(salt)}${b64(stored_key)}:{b64(server_key)}"


def _server_account() -> pwd.struct_passwd | None:
    """The account to run the server as, or None to run it as ourselves."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam(SERVER_USER)
    except KeyError:
        raise ClusterError(
            f"running as root, but there is no {SERVER_USER!r} account to own the cluster"
        ) from None


def _clean_env() -> dict[str, str]:
    """The caller's environment minus libpq's PG* variables and preloaded libraries.

    A sanitizer run of the suite preloads its runtime into the Python process; the
    server binaries must not inherit it.
    """
    return {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("PG") and k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    }


class Cluster:
    """A private PostgreSQL server living in one directory.

    Layout of ``basedir``: ``data/`` (the cluster), ``sock/`` (the Unix
    socket), ``server.log``.  Without ``basedir`` a fresh temporary
    directory is made.  An existing, initialised ``basedir`` is reused.
    """

    host = "127.0.0.1"
    dbname = "tessera_test"
    user = "tessera"
    scram_user = "tessera_scram"

    def __init__(
        self, basedir: str | None = None, bindir: str | None = None, tls: bool | None = True
    ) -> None:
        """``tls``: True offers TLS (needs openssl), False does not, None when openssl exists."""
        self.bindir: str = bindir or find_bindir()
        self.tls: bool = shutil.which("openssl") is not None if tls is None else tls
        self._server_account: pwd.struct_passwd | None = _server_account()
        self.temporary: bool = basedir is None
        self.basedir: str = os.path.abspath(
            basedir if basedir is not None else tempfile.mkdtemp(prefix="tessera-pg-")
        )
        self.datadir: str = os.path.join(self.basedir, "data")
        self.sockdir: str = os.path.join(self.basedir, "sock")
        self.logfile: str = os.path.join(self.basedir, "server.log")
        self.port: int = self._saved_port() or free_port(self.host)
        # New for every Cluster object and installed by start(); the server
        # only ever receives its SCRAM verifier, never the password.
        self.scram_password: str = secrets.token_urlsafe(24)
        #: The stored form of that password, once start() has installed it.
        self.scram_verifier: str | None = None
        #: A standby follows its primary: its roles and database come from there.
        self.standby: bool = False

    def __repr__(self) -> str:
        return f"<Cluster {self.basedir} port={self.port}>"

    def __enter__(self) -> Cluster:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop(remove=self.temporary)

    # -- connection strings -------------------------------------------------

    def dsn(self, **overrides: str | int | None) -> str:
        """A libpq ``key=value`` string for the test database over TCP.

        Keyword arguments add or replace keys; a value of None drops the key.
        """
        return self._conninfo(self.host, overrides)

    def socket_dsn(self, **overrides: str | int | None) -> str:
        """Like :meth:`dsn`, but through the cluster's Unix socket."""
        return self._conninfo(self.sockdir, overrides)

    def _conninfo(self, host: str, overrides: dict[str, str | int | None]) -> str:
        params: dict[str, str | int | None] = {
            "host": host,
            "port": self.port,
            "dbname": self.dbname,
            "user": self.user,
        }
        params.update(overrides)
        return " ".join(
            f"{key}={quote_conninfo_value(str(value))}"
            for key, value in params.items()
            if value is not None
        )

    # -- lifecycle -----------------------------------------------------------

    def initialised(self) -> bool:
        """True when ``datadir`` already holds a cluster."""
        return os.path.exists(os.path.join(self.datadir, "PG_VERSION"))

    def running(self) -> bool:
        """True when a server is running on ``datadir``."""
        if not self.initialised():
            return False
        argv = [self._prog("pg_ctl"), "status", "-D", self.datadir]
        return self._run(argv, server=True, check=False).returncode == 0

    def start(self) -> None:
        """Create the cluster if needed, start it and set up the test roles."""
        if not self.running():
            self._prepare_dirs()
            if not self.initialised():
                self._initdb()
            if not _port_is_free(self.port, self.host):
                self.port = free_port(self.host)
            self._write_config()
            self._pg_ctl("start", "-l", self.logfile)
        if not self.standby:
            self._setup_roles()

    def make_standby(self, basedir: str | None = None) -> Cluster:
        """A hot standby of this (running) cluster, started on a port of its own.

        The data directory is a ``pg_basebackup -R`` copy, so the standby streams from
        this cluster through its Unix socket; the test roles, the database and the
        SCRAM role's password are the primary's.  Stop it with ``stop(remove=True)``.
        """
        standby = Cluster(basedir=basedir, bindir=self.bindir)
        standby.standby = True
        standby.scram_password = self.scram_password
        standby.scram_verifier = self.scram_verifier
        if not standby.initialised():
            standby._prepare_dirs()
            standby._run(
                [
                    self._prog("pg_basebackup"), "-D", standby.datadir, "-R",
                    "-X", "stream", "-c", "fast", "--no-sync",
                    "-h", self.sockdir, "-p", str(self.port), "-U", self.user,
                ],
                server=True,
            )  # fmt: skip
        standby.start()
        return standby

    def wait_for_replay(self, lsn: str, timeout: float = COMMAND_TIMEOUT) -> None:
        """On a standby: wait until WAL up to ``lsn`` (``pg_current_wal_insert_lsn()`` of
        the primary) has been replayed, so what was committed there is visible here.

        The throwaway cluster commits without waiting for the WAL to be written
        (``synchronous_commit`` off), so the primary's write position
        (``pg_current_wal_lsn()``) may still be before a commit that has returned."""
        deadline = time.monotonic() + timeout
        while True:
            done = self.psql(
                f"SELECT pg_last_wal_replay_lsn() >= '{lsn}'::pg_lsn", dbname="postgres"
            ).strip()
            if done == "t":
                return
            if time.monotonic() > deadline:
                raise ClusterError(f"the standby did not replay up to {lsn} in {timeout:.0f}s")
            time.sleep(0.05)

    def stop(self, remove: bool = False) -> None:
        """Stop the server (fast shutdown); with ``remove`` delete ``basedir``.

        Stopping a cluster that is not running is not an error.
        """
        if self.running():
            self._pg_ctl("stop", "-m", "fast")
        if remove:
            shutil.rmtree(self.basedir, ignore_errors=True)

    def restart(self) -> None:
        """Stop and start the server again on the same port."""
        self.stop()
        if not _port_is_free(self.port, self.host):
            raise ClusterError(f"port {self.port} was taken while the cluster was down")
        self.start()

    def log_text(self) -> str:
        """Everything the server has logged so far."""
        try:
            with open(self.logfile, encoding="utf-8", errors="replace") as fh:
                return fh.read()
        except FileNotFoundError:
            return ""

    # -- SQL -------------------------------------------------------------------

    def psql(self, sql: str, dbname: str | None = None, user: str = BOOTSTRAP_USER) -> str:
        """Run one SQL command through the Unix socket and return psql's output.

        Output is unaligned, tuples only (``-At``).  Raises ClusterError
        carrying psql's stderr when the command fails.
        """
        argv = [
            self._prog("psql"), "-X", "-v", "ON_ERROR_STOP=1", "-At",
            "-h", self.sockdir, "-p", str(self.port),
            "-U", user, "-d", dbname or self.dbname,
            "-c", sql,
        ]  # fmt: skip
        return self._run(argv).stdout

    # -- internals -------------------------------------------------------------

    def _prog(self, name: str) -> str:
        return os.path.join(self.bindir, name)

    def _run(
        self,
        argv: Sequence[str],
        *,
        server: bool = False,
        check: bool = True,
    ) -> subprocess.CompletedProcess[str]:
        """Run ``argv``; with ``server`` as the account that owns the cluster."""
        env = _clean_env()
        # The account's ids, when the cluster belongs to another one.
        user: int | None = None
        group: int | None = None
        extra_groups: list[int] | None = None
        if server and self._server_account is not None:
            account = self._server_account
            user, group, extra_groups = account.pw_uid, account.pw_gid, []
            env.update(HOME=account.pw_dir, USER=account.pw_name, LOGNAME=account.pw_name)
        try:
            proc = subprocess.run(
                list(argv),
                capture_output=True,
                text=True,
                env=env,
                cwd=self.basedir if os.path.isdir(self.basedir) else None,
                stdin=subprocess.DEVNULL,
                timeout=COMMAND_TIMEOUT,
                user=user,
                group=group,
                extra_groups=extra_groups,
            )
        except subprocess.TimeoutExpired as exc:
            raise ClusterError(f"{argv[0]} did not finish within {COMMAND_TIMEOUT:.0f}s") from exc
        if check and proc.returncode != 0:
            raise ClusterError(
                f"{os.path.basename(argv[0])} failed (exit {proc.returncode}):\n"
                f"{proc.stderr.strip() or proc.stdout.strip()}"
            )
        return proc

    def _pg_ctl(self, action: str, *extra: str) -> None:
        try:
            self._run([self._prog("pg_ctl"), action, "-w", "-D", self.datadir, *extra], server=True)
        except ClusterError as exc:
            tail = "\n".join(self.log_text().splitlines()[-20:])
            raise ClusterError(f"{exc}\n--- {self.logfile} (tail) ---\n{tail}") from None

    def _chown(self, path: str) -> None:
        if self._server_account is not None:
            os.chown(path, self._server_account.pw_uid, self._server_account.pw_gid)

    def _prepare_dirs(self) -> None:
        os.makedirs(self.basedir, exist_ok=True)
        os.chmod(self.basedir, 0o700)
        self._chown(self.basedir)
        os.makedirs(self.sockdir, exist_ok=True)
        self._chown(self.sockdir)
        if not os.path.exists(self.logfile):
            open(self.logfile, "a").close()
            os.chmod(self.logfile, 0o600)
        self._chown(self.logfile)
        if self._server_account is not None:
            self._check_traversable()

    def _check_traversable(self) -> None:
        """Fail early when the server account cannot reach ``basedir``."""
        account = self._server_account
        assert account is not None
        path = os.path.dirname(self.basedir)
        while True:
            st = os.stat(path)
            if st.st_uid == account.pw_uid:
                ok = bool(st.st_mode & 0o100)
            elif st.st_gid == account.pw_gid:
                ok = bool(st.st_mode & 0o010)
            else:
                ok = bool(st.st_mode & 0o001)
            if not ok:
                raise ClusterError(
                    f"{path} is not traversable by the {account.pw_name!r} account; "
                    "put the cluster directory elsewhere"
                )
            parent = os.path.dirname(path)
            if parent == path:
                return
            path = parent

    def _initdb(self) -> None:
        self._run(
            [
                self._prog("initdb"), "-D", self.datadir, "-U", BOOTSTRAP_USER,
                "--auth=trust", "--encoding=UTF8", "--no-locale", "--no-sync",
            ],
            server=True,
        )  # fmt: skip
        with open(os.path.join(self.datadir, "postgresql.conf"), "a", encoding="utf-8") as fh:
            fh.write(f"\ninclude_if_exists '{SETTINGS_FILE}'\n")

    def _make_certificate(self) -> None:
        """A self-signed certificate so the server can offer TLS."""
        crt = os.path.join(self.datadir, "server.crt")
        key = os.path.join(self.datadir, "server.key")
        openssl = shutil.which("openssl")
        if openssl is None:
            raise ClusterError("openssl is needed to make the server's certificate")
        self._run(
            [
                openssl, "req", "-x509", "-nodes", "-newkey", "rsa:2048",
                "-subj", "/CN=localhost", "-days", "2",
                "-keyout", key, "-out", crt,
            ],
        )  # fmt: skip
        os.chmod(key, 0o600)
        os.chmod(crt, 0o644)
        self._chown(key)
        self._chown(crt)

    def _write_server_file(self, path: str, text: str) -> None:
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)
        os.chmod(path, 0o600)
        self._chown(path)

    def _write_config(self) -> None:
        settings = {
            "listen_addresses": "'127.0.0.1'",
            "port": str(self.port),
            "unix_socket_directories": f"'{self.sockdir}'",
            "max_connections": "100",
            "shared_buffers": "32MB",
            "wal_level": "logical",
            "max_wal_senders": "10",
            "max_replication_slots": "10",
            "max_prepared_transactions": "10",
            "fsync": "off",
            "synchronous_commit": "off",
            "full_page_writes": "off",
            "ssl": "on" if self.tls else "off",
            "password_encryption": "'scram-sha-256'",
            "logging_collector": "off",
        }
        if self.tls:
            if not os.path.exists(os.path.join(self.datadir, "server.crt")):
                self._make_certificate()
            settings.update(ssl_cert_file="'server.crt'", ssl_key_file="'server.key'")
        body = "".join(f"{name} = {value}\n" for name, value in settings.items())
        self._write_server_file(
            os.path.join(self.datadir, SETTINGS_FILE),
            "# Written by tessera2.testing on every start.\n" + body,
        )
        self._write_server_file(os.path.join(self.datadir, "pg_hba.conf"), HBA_CONF)

    def _saved_port(self) -> int | None:
        """The port a reused data directory was last configured with."""
        try:
            with open(os.path.join(self.datadir, SETTINGS_FILE), encoding="utf-8") as fh:
                match = re.search(r"^port = (\d+)$", fh.read(), re.MULTILINE)
        except OSError:
            return None
        return int(match.group(1)) if match else None

    def _setup_roles(self) -> None:
        """Create the test roles and database; safe to repeat."""
        self.psql(
            "DO $$ BEGIN"
            f" IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{self.user}') THEN"
            f"  CREATE ROLE {self.user} LOGIN SUPERUSER REPLICATION;"
            " END IF;"
            f" IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{self.scram_user}') THEN"
            f"  CREATE ROLE {self.scram_user} LOGIN;"
            " END IF; END $$",
            dbname="postgres",
        )
        exists = self.psql(
            f"SELECT 1 FROM pg_database WHERE datname = '{self.dbname}'", dbname="postgres"
        )
        if not exists.strip():
            self.psql(
                f"CREATE DATABASE {self.dbname} OWNER {self.user}"
                " ENCODING 'UTF8' TEMPLATE template0",
                dbname="postgres",
            )
        # Kept across restarts: a pooler given the stored form must keep matching it.
        verifier = self.scram_verifier or scram_verifier(self.scram_password)
        self.psql(f"ALTER ROLE {self.scram_user} PASSWORD '{verifier}'", dbname="postgres")
        self.scram_verifier = verifier
        self.psql(
            f"GRANT CONNECT ON DATABASE {self.dbname} TO {self.scram_user}", dbname="postgres"
        )


def main(argv: Sequence[str] | None = None) -> int:
    """Command line: ``start --dir DIR`` prints a DSN, ``stop --dir DIR`` stops."""
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("action", choices=["start", "stop"])
    parser.add_argument("--dir", required=True, help="cluster directory (kept between runs)")
    args = parser.parse_args(argv)
    try:
        cluster = Cluster(basedir=args.dir)
        if args.action == "start":
            cluster.start()
            print(cluster.dsn())
        else:
            cluster.stop()
    except ClusterError as exc:
        print(f"pgcluster: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
