"""Helpers the tests share: event-loop runners, a poll() driver, a fake server, a private
PgBouncer, SQLAlchemy models, scratch tables, a loopback proxy and the reader of the
trace."""
