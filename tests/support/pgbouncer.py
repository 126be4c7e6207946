"""A private PgBouncer in front of the throwaway cluster, in transaction pooling mode.

The bouncer lives in a temporary directory of its own (configuration, user list, log),
listens on a free loopback port and logs in to the cluster as the client's own role.
When run as root it runs as the account that owns the cluster, as PgBouncer refuses
to run as root.
"""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from tessera2.testing import _cluster as pgcluster

__all__ = ["PgBouncer", "PgBouncerError", "find_pgbouncer", "pgbouncer_version"]

#: How long the bouncer may take to start listening or to stop.
START_TIMEOUT = 30.0

CONFIG = """\
;; Written by tests/support/pgbouncer.py.
[databases]
{dbname} = host={host} port={port} dbname={dbname}
postgres = host={host} port={port} dbname=postgres

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {listen_port}
unix_socket_dir =
auth_type = hba
auth_hba_file = {hba}
auth_file = {userlist}
pool_mode = transaction
default_pool_size = 10
max_client_conn = 100
server_lifetime = 3600
server_idle_timeout = 600
query_wait_timeout = 30
admin_users = {admin_user}
logfile = {logfile}
pidfile = {pidfile}
"""

HBA = """\
host all {scram_user} 127.0.0.1/32 scram-sha-256
host all {user}       127.0.0.1/32 trust
"""


class PgBouncerError(RuntimeError):
    """The bouncer could not be started."""


def find_pgbouncer() -> str | None:
    """The pgbouncer program, or None when it is not installed."""
    return shutil.which("pgbouncer") or (
        "/usr/sbin/pgbouncer" if os.access("/usr/sbin/pgbouncer", os.X_OK) else None
    )


def pgbouncer_version(program: str) -> tuple[int, ...]:
    """The version ``program --version`` reports, as a tuple of numbers."""
    out = subprocess.run(
        [program, "--version"], capture_output=True, text=True, check=True, timeout=30
    ).stdout
    found = re.search(r"PgBouncer (\d+(?:\.\d+)*)", out)
    if not found:
        raise PgBouncerError(f"no version in the output of {program} --version: {out!r}")
    return tuple(int(part) for part in found.group(1).split("."))


class PgBouncer:
    """A running pgbouncer in transaction pooling mode for ``cluster``'s test database."""

    host = "127.0.0.1"

    def __init__(
        self, cluster: pgcluster.Cluster, program: str, settings: dict[str, str] | None = None
    ) -> None:
        self.cluster = cluster
        self.program = program
        self.settings = dict(settings or {})  # more of the [pgbouncer] section
        self.basedir = tempfile.mkdtemp(prefix="tessera-pgbouncer-")
        self.logfile = os.path.join(self.basedir, "pgbouncer.log")
        self.port = pgcluster.free_port(self.host)
        self._proc: subprocess.Popen[bytes] | None = None

    def dsn(self, **overrides: str | int | None) -> str:
        """The cluster's test DSN, pointed at the bouncer."""
        return self.cluster.dsn(host=self.host, port=self.port, **overrides)

    def log_text(self) -> str:
        """Everything the bouncer has logged so far."""
        try:
            with open(self.logfile, encoding="utf-8", errors="replace") as fh:
                return fh.read()
        except FileNotFoundError:
            return ""

    def start(self) -> None:
        """Write the configuration, start the bouncer and wait until it accepts.

        A port another program took after it was chosen is given up for a new one."""
        for _ in range(3):
            try:
                self._start_once()
                return
            except PgBouncerError:
                if "Address already in use" not in self.log_text():
                    self.stop()
                    raise
                self.port = pgcluster.free_port(self.host)
        try:
            self._start_once()
        except PgBouncerError:
            self.stop()
            raise

    def _start_once(self) -> None:
        # Each attempt's log alone, so that a failure is read from its own lines.
        with open(self.logfile, "w", encoding="utf-8"):
            pass
        userlist = os.path.join(self.basedir, "userlist.txt")
        hba = os.path.join(self.basedir, "hba.conf")
        config = os.path.join(self.basedir, "pgbouncer.ini")
        # The bouncer checks the SCRAM role's password against the server's own stored
        # form (read afresh: tests may change it), and logs in to the server with the
        # keys that exchange gave it.
        verifier = self.cluster.psql(
            f"SELECT rolpassword FROM pg_authid WHERE rolname = '{self.cluster.scram_user}'"
        ).strip()
        with open(userlist, "w", encoding="utf-8") as fh:
            fh.write(f'"{self.cluster.user}" ""\n')
            if verifier:
                fh.write(f'"{self.cluster.scram_user}" "{verifier}"\n')
        with open(hba, "w", encoding="utf-8") as fh:
            fh.write(HBA.format(user=self.cluster.user, scram_user=self.cluster.scram_user))
        with open(config, "w", encoding="utf-8") as fh:
            fh.write(
                CONFIG.format(
                    dbname=self.cluster.dbname,
                    host=self.cluster.host,
                    port=self.cluster.port,
                    listen_port=self.port,
                    userlist=userlist,
                    hba=hba,
                    admin_user=self.cluster.user,
                    logfile=self.logfile,
                    pidfile=os.path.join(self.basedir, "pgbouncer.pid"),
                )
            )
            fh.writelines(f"{key} = {value}\n" for key, value in self.settings.items())
        kwargs: dict[str, object] = {}
        account = pgcluster._server_account()
        if account is not None:
            for path in (self.basedir, userlist, hba, config, self.logfile):
                os.chown(path, account.pw_uid, account.pw_gid)
            kwargs = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
        self._proc = subprocess.Popen(
            [self.program, "-q", config],
            env=pgcluster._clean_env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            cwd=self.basedir,
            **kwargs,  # type: ignore[arg-type]
        )
        deadline = time.monotonic() + START_TIMEOUT
        while not self._accepts():
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop(remove=False)
                raise PgBouncerError(f"pgbouncer did not start:\n{self.log_text()[-2000:]}")
            time.sleep(0.05)

    def _accepts(self) -> bool:
        # Another program may have taken the port between choosing and binding it: only
        # our bouncer, alive and saying it listens there, counts.
        if self._proc is None or self._proc.poll() is not None:
            return False
        if f"listening on {self.host}:{self.port}" not in self.log_text():
            return False
        try:
            with socket.create_connection((self.host, self.port), timeout=1.0):
                return True
        except OSError:
            return False

    def stop(self, remove: bool = True) -> None:
        """Stop the bouncer; with ``remove`` delete its directory."""
        if self._proc is not None and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc = None
        if remove:
            shutil.rmtree(self.basedir, ignore_errors=True)
