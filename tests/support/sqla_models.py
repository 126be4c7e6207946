"""The ORM models of the SQLAlchemy tests: one column of each type the dialect converts."""

from __future__ import annotations

import datetime
import decimal
import enum
import uuid
from typing import Any

from sqlalchemy import (
    BigInteger,
    Boolean,
    Date,
    DateTime,
    Enum,
    ForeignKey,
    Integer,
    Interval,
    MetaData,
    Numeric,
    Text,
)
from sqlalchemy.dialects.postgresql import ARRAY, HSTORE, INT4RANGE, JSONB, UUID, Range
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, relationship

SCHEMA = "sqla_orm"


class Mood(enum.Enum):
    calm = "calm"
    busy = "busy"


class Base(DeclarativeBase):
    metadata = MetaData(schema=SCHEMA)


class Author(Base):
    __tablename__ = "author"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    name: Mapped[str] = mapped_column(Text, unique=True)
    books: Mapped[list[Book]] = relationship(back_populates="author", order_by="Book.id")


class Book(Base):
    __tablename__ = "book"

    id: Mapped[int] = mapped_column(BigInteger, primary_key=True)
    author_id: Mapped[int] = mapped_column(ForeignKey("author.id"))
    title: Mapped[str] = mapped_column(Text)
    price: Mapped[decimal.Decimal] = mapped_column(Numeric(10, 2))
    published: Mapped[datetime.date] = mapped_column(Date)
    added: Mapped[datetime.datetime] = mapped_column(DateTime(timezone=True))
    in_print: Mapped[bool] = mapped_column(Boolean)
    details: Mapped[dict[str, Any]] = mapped_column(JSONB)
    tags: Mapped[list[str]] = mapped_column(ARRAY(Text))
    ref: Mapped[uuid.UUID] = mapped_column(UUID(as_uuid=True))
    mood: Mapped[Mood] = mapped_column(Enum(Mood, name="sqla_mood", schema=SCHEMA))
    loan: Mapped[datetime.timedelta] = mapped_column(Interval)
    attrs: Mapped[dict[str, str | None]] = mapped_column(HSTORE)
    pages: Mapped[Range[int]] = mapped_column(INT4RANGE)

    author: Mapped[Author] = relationship(back_populates="books")


def book_values(n: int, **overrides: Any) -> dict[str, Any]:
    """The column values of a book numbered ``n``, every column filled."""
    values: dict[str, Any] = {
        "title": f"Book {n}",
        "price": decimal.Decimal(f"{n}.25"),
        "published": datetime.date(2000, 1, 1) + datetime.timedelta(days=n),
        "added": datetime.datetime(
            2024, 5, 1, 12, 30, n % 60, 123456, tzinfo=datetime.timezone.utc
        ),
        "in_print": n % 2 == 0,
        "details": {"n": n, "nested": {"list": [1, "two", None]}, "text": 'é "q"'},
        "tags": ["a", f"t{n}", "with space", ""],
        "ref": uuid.UUID(int=n),
        "mood": Mood.busy if n % 2 else Mood.calm,
        "loan": datetime.timedelta(days=n, hours=3, microseconds=5),
        "attrs": {"k": str(n), 'quote"d': "va'l", "none": None},
        "pages": Range(n, n + 10),
    }
    values.update(overrides)
    return values
