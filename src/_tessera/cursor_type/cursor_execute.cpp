// execute(), executemany() and callproc(): composing statements and sending them.
#include "cursor_type/cursor_execute.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/binary.hpp"
#include "adapters/microprotocols.hpp"
#include "adapters/scalar.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "connection/quoting.hpp"
#include "core/pending_error.hpp"
#include "core/pq_handles.hpp"
#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "cursor/pipeline.hpp"
#include "cursor/pq_execute.hpp"
#include "cursor_type/query_composition.hpp"
#include "errors/exceptions.hpp"
#include "execution/commands.hpp"
#include "execution/encoding_follow.hpp"
#include "execution/pq_call.hpp"
#include "pure/bound_literal.hpp"

namespace tessera {

namespace {

// libpq takes a statement as a C string: a NUL would silently cut it short.
constexpr char nul_message[] = "the query contains a NUL (0x00) character";

CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// Concatenates byte runs into one new bytes object (no intermediate copies).
Ref bytes_join(std::initializer_list<std::string_view> parts) {
  Py_ssize_t total = 0;
  for (std::string_view p : parts) total += static_cast<Py_ssize_t>(p.size());
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, total));
  if (!out) return out;
  char* dst = PyBytes_AS_STRING(out.get());
  for (std::string_view p : parts) {
    std::memcpy(dst, p.data(), p.size());
    dst += p.size();
  }
  return out;
}

std::string_view bytes_view(PyObject* b) {
  return {PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

// The statement wrapped for a named cursor: DECLARE name [NO] SCROLL CURSOR WITH[OUT]
// HOLD FOR statement.
Ref curs_declare(CursorObject* self, PyObject* statement) {
  std::string_view scroll;
  switch (self->scrollable) {
    case -1:
      scroll = "";
      break;
    case 0:
      scroll = "NO SCROLL ";
      break;
    case 1:
      scroll = "SCROLL ";
      break;
    default:
      PyErr_SetString(exc::InternalError, "unexpected scrollable value");
      return Ref();
  }
  return bytes_join({"DECLARE ", self->quoted_name.get(), " ", scroll, "CURSOR ",
                     self->withhold ? "WITH" : "WITHOUT", " HOLD FOR ", bytes_view(statement)});
}

// The statement of the query bytes `sql` with `vars` (may be null or None) inlined.
// New reference.
Ref curs_compose(CursorObject* self, PyObject* sql, PyObject* vars) {
  Ref statement = Ref::borrow(sql);
  if (vars && vars != Py_None) {
    Ref literals;
    if (curs_mogrify(vars, sql, self, literals) < 0) return Ref();
    if (literals) {
      statement = curs_format_query(self, sql, literals.get());
      if (!statement) return statement;
    }
  }
  if (std::memchr(PyBytes_AS_STRING(statement.get()), '\0',
                  static_cast<size_t>(PyBytes_GET_SIZE(statement.get())))) {
    PyErr_SetString(PyExc_ValueError, nul_message);
    return Ref();
  }
  return statement;
}

// The statement of executemany() for one row of parameters: through the query's
// template when the row fits it, otherwise as curs_compose makes it; NUL refused alike.
// New reference.
Ref curs_compose_row(CursorObject* self, PyObject* sql, QueryTemplate* tmpl, PyObject* vars) {
  if (tmpl) {
    bool handled = false;
    Ref statement = tmpl->compose(self, vars, handled);
    if (handled) {
      if (statement && std::memchr(PyBytes_AS_STRING(statement.get()), '\0',
                                   static_cast<size_t>(PyBytes_GET_SIZE(statement.get())))) {
        PyErr_SetString(PyExc_ValueError, nul_message);
        return Ref();
      }
      return statement;
    }
  }
  return curs_compose(self, sql, vars);
}

// Whether the query text (bytes) is one statement that gives the same outcome in the
// extended protocol of a pipeline as sent alone: it starts with a keyword that is
// neither transaction control nor COPY, so it is never empty and opens or ends no
// transaction, and no ';' is followed by more than blanks (two statements in one text
// are refused outside the simple protocol).
bool pipeline_statement_text(PyObject* sql) {
  const std::string_view text = bytes_view(sql);
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || (text[start] >= '\t' && text[start] <= '\r'))) {
    ++start;
  }
  size_t end = start;
  while (end < text.size() && ((text[end] | 0x20) >= 'a' && (text[end] | 0x20) <= 'z')) ++end;
  std::string word(text.substr(start, end - start));
  for (char& c : word) c = static_cast<char>(c | 0x20);
  if (word != "insert" && word != "update" && word != "delete" && word != "select" &&
      word != "with" && word != "values" && word != "merge") {
    return false;
  }
  const size_t semicolon = text.find(';');
  if (semicolon == std::string_view::npos) return true;
  for (size_t i = semicolon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
  }
  return true;
}

// Whether executemany() may send its statements in pipeline mode with exactly the
// outcome of sending them one at a time: inside a transaction (see pq_pipeline_available),
// with a query and rows that allow it (curs_pipeline_rows_eligible).
bool curs_pipeline_eligible(CursorObject* self, PyObject* query, PyObject* vars_list) {
  return pq_pipeline_available(self) && curs_pipeline_rows_eligible(query, vars_list);
}

}  // namespace

bool curs_pipeline_rows_eligible(PyObject* query, PyObject* vars_list) {
  if (!PyUnicode_CheckExact(query) && !PyBytes_CheckExact(query)) return false;
  if (!PyList_CheckExact(vars_list) && !PyTuple_CheckExact(vars_list)) return false;
  if (PySequence_Fast_GET_SIZE(vars_list) < 2) return false;
  if (!microprotocols_builtins_in_place()) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(vars_list);
  PyObject** items = PySequence_Fast_ITEMS(vars_list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* vars = items[i];
    if (PyDict_CheckExact(vars) || !microprotocols_all_plain(vars)) return false;
  }
  return true;
}

namespace {

// The savepoint around the trial preparation of the bound statement: a statement the
// server refuses to prepare aborts the transaction, which the rollback to it undoes.
constexpr char trial_savepoint[] = "SAVEPOINT tessera_executemany";
constexpr char trial_release[] = "RELEASE SAVEPOINT tessera_executemany";
constexpr char trial_rollback[] =
    "ROLLBACK TO SAVEPOINT tessera_executemany; RELEASE SAVEPOINT tessera_executemany";

constexpr Oid text_oid = 25;

// The trial of a bound statement, in an exchange of its own before any row: the
// savepoint, the preparation, its description (the types the server gave the
// parameters) and the release.
class TrialFeed final : public PipelineFeed {
 public:
  enum class Verdict : unsigned char { Accepted, Refused, NoSavepoint };

  // May throw std::bad_alloc.
  TrialFeed(const std::string& text, const std::vector<Oid>& types) : text_(text), types_(types) {
    resolved_.reserve(types.size());
  }

  bool compose(std::vector<PipelineStatement>& texts, std::size_t) noexcept override {
    PipelineStatement savepoint;
    savepoint.text = trial_savepoint;
    savepoint.trace = "command";
    texts.push_back(savepoint);
    PipelineStatement prepare;
    prepare.kind = PipelineStatement::Kind::Prepare;
    prepare.text = text_.c_str();
    prepare.count = static_cast<int>(types_.size());
    prepare.types = types_.data();
    texts.push_back(prepare);
    PipelineStatement describe;
    describe.kind = PipelineStatement::Kind::Describe;
    texts.push_back(describe);
    PipelineStatement release;
    release.text = trial_release;
    release.trace = "command";
    texts.push_back(release);
    return false;
  }

  bool handle(PgResult result) noexcept override {
    const ExecStatusType status = PQresultStatus(result.get());
    const bool ok = status == PGRES_COMMAND_OK;
    switch (step_++) {
      case 0:
        if (!ok) verdict_ = Verdict::NoSavepoint;
        break;
      case 1:
        if (!ok) verdict_ = Verdict::Refused;
        break;
      case 2:
        if (ok) {
          resolved_.clear();
          const int n = PQnparams(result.get());
          if (static_cast<std::size_t>(n) != resolved_.capacity()) {
            verdict_ = Verdict::Refused;
            break;
          }
          for (int i = 0; i < n; ++i) resolved_.push_back(PQparamtype(result.get(), i));
        }
        break;
      default:
        if (!ok && verdict_ == Verdict::Accepted) verdict_ = Verdict::Refused;
        break;
    }
    if (!ok && verdict_ == Verdict::Accepted) verdict_ = Verdict::Refused;
    return ok;
  }

  Verdict verdict() const noexcept {
    return step_ < 4 && verdict_ == Verdict::Accepted ? Verdict::Refused : verdict_;
  }
  const std::vector<Oid>& resolved() const noexcept { return resolved_; }

 private:
  const std::string& text_;
  const std::vector<Oid>& types_;
  int step_ = 0;
  Verdict verdict_ = Verdict::Accepted;
  std::vector<Oid> resolved_;
};

// The statements of executemany(), composed as the exchange asks for them; see
// curs_pipeline_eligible. The answers are counted in order, and the last one of each
// stretch is handled as that statement's own answer would have been, so rowcount,
// statusmessage and query are those of one statement at a time. The first failing
// statement's result is kept and raised once the exchange is over, outside the
// connection's lock, as it would have been; the server skips what follows it. A value
// that cannot be composed ends the statements before it: those are sent and handled,
// then its error is raised.
//
// Bound mode: when the query's placeholders stand where a parameter reads as the
// literal would (bound_statement) and the first row's literals all have a parameter
// form (bound_literal), the query is prepared as the unnamed statement with $n for its
// placeholders, typed as the first row's literals, and every row whose literals have
// forms of the same types runs it with its values bound; any other row is sent as its
// statement with literals inline, and the unnamed statement is prepared again before
// the next bound row. The caller tries the preparation first (TrialFeed) and turns
// bound mode on only when the server took it.
class ExecutemanyFeed final : public PipelineFeed {
 public:
  ExecutemanyFeed(CursorObject* cursor, PyObject* sql, PyObject* vars_list)
      : cursor_(cursor),
        sql_(sql),
        vars_list_(vars_list),
        count_(PySequence_Fast_GET_SIZE(vars_list)) {
    template_.emplace();
    if (!template_->scan(sql)) template_.reset();
  }

  bool compose(std::vector<PipelineStatement>& texts, std::size_t room) noexcept override {
    const std::size_t first = texts.size();
    bool composed = true;
    try {
      arena_.clear();
      offsets_.clear();
      lengths_.clear();
      formats_.clear();
      composed = compose_rows(texts, room);
      // The values' pointers, now that the arena no longer moves: for the statements
      // composed before a failure too, since those are sent.
      pointers_.clear();
      for (const std::ptrdiff_t offset : offsets_) {
        pointers_.push_back(offset < 0 ? nullptr : arena_.data() + offset);
      }
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      fetch_error();
      composed = false;
      // Nothing can be sent that has no values: keep the statements before the first
      // bound one only.
      for (std::size_t i = first; i < texts.size(); ++i) {
        if (texts[i].kind == PipelineStatement::Kind::Prepared) {
          texts.resize(i);
          break;
        }
      }
      return false;
    }
    std::size_t used = 0;
    for (std::size_t i = first; i < texts.size(); ++i) {
      if (texts[i].kind != PipelineStatement::Kind::Prepared) continue;
      texts[i].values = pointers_.data() + used;
      texts[i].lengths = lengths_.data() + used;
      texts[i].formats = formats_.data() + used;
      used += types_.size();
    }
    return composed && next_ < count_;
  }

  bool handle(PgResult result) noexcept override {
    if (inflight_.empty()) return false;
    Inflight sent = std::move(inflight_.front());
    inflight_.pop_front();
    const ExecStatusType status = PQresultStatus(result.get());
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (sent.what == What::Prepare) {
      if (ok) return true;
      // Refused now, after the trial of the same preparation succeeded: raised as is.
      failed_result_ = std::move(result);
      failed_row_ = -1;
      return false;
    }
    if (!ok) {
      failed_result_ = std::move(result);
      failed_row_ = sent.row;
      failed_statement_ = std::move(sent.statement);
      return false;
    }
    // The count pq_fetch reads for a command or a result set it does not keep.
    const char* tuples = PQcmdTuples(result.get());
    if (!tuples || !*tuples) {
      total_ = -1;
    } else if (total_ >= 0) {
      total_ += std::atoll(tuples);
    }
    // Only the last answer of a stretch reaches the cursor (in settle()): whatever an
    // earlier one would leave there (status message, lastrowid, query) the next one
    // replaces before anything can look.
    last_result_ = std::move(result);
    last_row_ = sent.row;
    last_statement_ = std::move(sent.statement);
    return true;
  }

  bool settle() noexcept override {
    if (!last_result_) return true;
    cursor_->pgres.reset();
    // A bound row's query is the statement it would have been sent as.
    Ref query = last_statement_ ? std::move(last_statement_) : row_statement(last_row_);
    if (!query) {
      fetch_error();
      handle_failed_ = true;
      return false;
    }
    cursor_->query = std::move(query);
    curs_store_result(cursor_, std::move(last_result_));
    if (pq_fetch(cursor_, 1) < 0) {
      fetch_error();
      handle_failed_ = true;
      return false;
    }
    return true;
  }

  // The bound statement for the query and the first row, when they allow one: its
  // text and parameter types (the first row's). May throw std::bad_alloc.
  bool plan_bound() {
    if (!template_) return false;
    const std::vector<std::size_t> at = template_->placeholder_offsets();
    if (!bound_statement(template_->text(), at, bound_text_, tight_)) return false;
    types_.clear();
    const bool planned = derive_row(PySequence_Fast_ITEMS(vars_list_)[0], true);
    arena_.clear();
    offsets_.clear();
    lengths_.clear();
    formats_.clear();
    return planned;
  }
  const std::string& bound_text() const noexcept { return bound_text_; }
  const std::vector<Oid>& bound_types() const noexcept { return types_; }

  // Bound mode on, once the trial preparation succeeded with the server giving the
  // parameters `resolved` types: an untyped parameter must have become text, the one
  // type whose input of a literal and of a parameter fail alike (never); any other
  // would report a bad value at a different place than the literal does.
  void bind(const std::vector<Oid>& resolved) noexcept {
    if (resolved.size() != types_.size()) return;
    for (std::size_t i = 0; i < types_.size(); ++i) {
      if (types_[i] == 0 && resolved[i] != text_oid) return;
    }
    bound_ = true;
  }

  // After the exchange, the interpreter lock held: raises what stopped it, in the order
  // one statement at a time would have met it. Returns 0 or -1 with an exception set.
  int finish(Ref lost, long long& total) {
    total = total_;
    if (failed_result_) {
      cursor_->pgres.reset();
      if (!failed_statement_ && failed_row_ >= 0) {
        failed_statement_ = row_statement(failed_row_);
        if (!failed_statement_) return -1;
      }
      cursor_->query = std::move(failed_statement_);
      curs_store_result(cursor_, std::move(failed_result_));
      if (pq_fetch(cursor_, 1) < 0) return -1;
      // A status without an error (an unexpected kind of answer) is refused as such.
      PyErr_SetString(exc::InterfaceError, "unexpected result in a pipeline");
      return -1;
    }
    if (handle_failed_) {
      restore_error();
      return -1;
    }
    if (lost) {
      while (!inflight_.empty() && inflight_.front().what != What::Row) inflight_.pop_front();
      if (!inflight_.empty()) {
        Inflight& first = inflight_.front();
        cursor_->query = first.statement ? std::move(first.statement) : row_statement(first.row);
        if (PyErr_Occurred()) return -1;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lost.get())), lost.get());
        return -1;
      }
    }
    if (error_) {
      cursor_->pgres.reset();
      cursor_->query.reset();
      restore_error();
      return -1;
    }
    return 0;
  }

 private:
  enum class What : unsigned char { Prepare, Row };
  struct Inflight {
    What what;
    Py_ssize_t row;  // Row: its index in vars_list
    Ref statement;   // Row sent inline: its statement
  };

  void fetch_error() noexcept { error_.emplace(); }
  void restore_error() noexcept {
    if (!error_) return;
    error_->restore();
    error_.reset();
  }

  // The rows from next_ on into `texts`, while there is room; false when composing one
  // failed (its error kept). May throw std::bad_alloc.
  bool compose_rows(std::vector<PipelineStatement>& texts, std::size_t room) {
    while (texts.size() + 1 < room && next_ < count_) {
      PyObject* vars = PySequence_Fast_ITEMS(vars_list_)[next_];
      if (bound_ && bind_row(vars)) {
        if (!prepared_now_) {
          texts.push_back(prepare_statement());
          inflight_.push_back({What::Prepare, -1, Ref()});
          prepared_now_ = true;
        }
        PipelineStatement statement;
        statement.kind = PipelineStatement::Kind::Prepared;
        statement.text = bound_text_.c_str();
        statement.count = static_cast<int>(types_.size());
        texts.push_back(statement);
        inflight_.push_back({What::Row, next_, Ref()});
        ++next_;
        continue;
      }
      Ref statement = curs_compose_row(cursor_, sql_, template_ ? &*template_ : nullptr, vars);
      if (!statement) {
        fetch_error();
        return false;
      }
      PipelineStatement text;
      text.text = PyBytes_AS_STRING(statement.get());
      texts.push_back(text);
      inflight_.push_back({What::Row, next_, std::move(statement)});
      prepared_now_ = false;  // the inline statement took the unnamed one's place
      ++next_;
    }
    return true;
  }

  // The statement row `row` is sent as inline. New reference or empty with an exception.
  Ref row_statement(Py_ssize_t row) {
    return curs_compose_row(cursor_, sql_, template_ ? &*template_ : nullptr,
                            PySequence_Fast_ITEMS(vars_list_)[row]);
  }

  PipelineStatement prepare_statement() const noexcept {
    PipelineStatement statement;
    statement.kind = PipelineStatement::Kind::Prepare;
    statement.text = bound_text_.c_str();
    statement.count = static_cast<int>(types_.size());
    statement.types = types_.data();
    return statement;
  }

  // Appends the bound values of `vars` to the arena when each of its literals has a
  // parameter form of the bound statement's types; false otherwise, the arena as it
  // was and no exception left (the row then goes inline, which raises what adapting
  // it raises). With `learn`, the types are taken from the row instead.
  bool bind_row(PyObject* vars) { return derive_row(vars, false); }

  bool derive_row(PyObject* vars, bool learn) {
    if (!PyTuple_CheckExact(vars) && !PyList_CheckExact(vars)) return false;
    const std::size_t n = tight_.size();
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(vars)) != n) return false;
    const std::size_t arena_mark = arena_.size();
    const std::size_t offsets_mark = offsets_.size();
    auto undo = [&] {
      arena_.resize(arena_mark);
      offsets_.resize(offsets_mark);
      lengths_.resize(offsets_mark);
      formats_.resize(offsets_mark);
      if (PyErr_Occurred()) PyErr_Clear();
      return false;
    };
    const bool plain_backslash = !conn_requires_e_quotes(curs_conn(cursor_));
    for (std::size_t i = 0; i < n; ++i) {
      Ref value = Ref::borrow(PySequence_Fast_ITEMS(vars)[i]);
      Ref literal = query_literal(value.get(), cursor_);
      if (!literal || !PyBytes_CheckExact(literal.get())) return undo();
      const std::string_view text = bytes_view(literal.get());
      if (text.find('\0') != std::string_view::npos) return undo();
      const BoundLiteral bound = bound_literal(text, plain_backslash);
      if (bound.kind == BoundLiteral::Kind::None) return undo();
      // A minus sign reads differently before a tighter operator ("-1::text").
      if (bound.negative && tight_[i]) return undo();
      const Oid oid = bound.kind == BoundLiteral::Kind::Null ? 0 : bound.oid;
      if (learn) {
        types_.push_back(oid);
      } else if (types_[i] != oid) {
        return undo();
      }
      if (bound.kind == BoundLiteral::Kind::Null) {
        offsets_.push_back(-1);
        lengths_.push_back(0);
        formats_.push_back(0);
        continue;
      }
      const std::size_t begin = arena_.size();
      offsets_.push_back(static_cast<std::ptrdiff_t>(begin));
      // The binary form where the server reads it as the same value: less for it to
      // parse; the text otherwise.
      if (bound_literal_send(bound, arena_)) {
        lengths_.push_back(static_cast<int>(arena_.size() - begin));
        formats_.push_back(1);
        continue;
      }
      bound_literal_append(bound, arena_);
      arena_.push_back('\0');
      lengths_.push_back(0);
      formats_.push_back(0);
    }
    return true;
  }

  CursorObject* cursor_;
  PyObject* sql_;
  PyObject* vars_list_;
  Py_ssize_t count_;
  std::optional<QueryTemplate> template_;  // empty when the query has none
  bool bound_ = false;                     // rows that allow it are bound
  bool prepared_now_ = false;              // the unnamed statement is the bound one
  std::string bound_text_;                 // the query with $n
  std::vector<bool> tight_;                // per placeholder: a tighter operator follows
  std::vector<Oid> types_;                 // per placeholder: the bound type (0: untyped)
  std::string arena_;                      // this stretch's values, NUL after each
  std::vector<std::ptrdiff_t> offsets_;    // into arena_, -1 for NULL; types_.size() per row
  std::vector<int> lengths_;               // per value, for the binary ones
  std::vector<int> formats_;               // per value: 1 binary, 0 text
  std::vector<const char*> pointers_;
  Py_ssize_t next_ = 0;
  std::deque<Inflight> inflight_;  // sent, not answered yet, oldest first
  long long total_ = 0;
  PgResult last_result_;  // the last answer handled and its row, not yet settled
  Py_ssize_t last_row_ = -1;
  Ref last_statement_;
  PgResult failed_result_;
  Py_ssize_t failed_row_ = -1;
  Ref failed_statement_;
  bool handle_failed_ = false;
  std::optional<PendingError> error_;  // a statement that failed to compose
};

// The trial of `feed`'s bound statement (see TrialFeed): bound mode turned on when the
// server took it, the transaction as it was when it did not. Returns 0, or -1 with an
// exception set.
int curs_try_bound(CursorObject* self, ExecutemanyFeed& feed) {
  std::optional<TrialFeed> trial;
  try {
    if (!feed.plan_bound()) return 0;
    trial.emplace(feed.bound_text(), feed.bound_types());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  Ref lost;
  if (pq_execute_pipelined(self, *trial, lost) < 0) return -1;
  if (lost) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lost.get())), lost.get());
    return -1;
  }
  switch (trial->verdict()) {
    case TrialFeed::Verdict::Accepted:
      feed.bind(trial->resolved());
      return 0;
    case TrialFeed::Verdict::NoSavepoint:
      // A transaction that takes no savepoint (an aborted one): the rows inline give
      // what one statement at a time gives.
      return 0;
    case TrialFeed::Verdict::Refused:
      break;
  }
  ConnectionObject* conn = curs_conn(self);
  if (!conn_check_can_send(conn)) return -1;
  return pq_locked_call(conn, [](LockedSection& section) {
    return pq_execute_command_locked(section, trial_rollback) < 0 ? PqOutcome::failed()
                                                                  : PqOutcome::ok();
  });
}

}  // namespace

int curs_executemany_pipelined(CursorObject* self, PyObject* query, PyObject* vars_list,
                               long long& total) {
  Ref sql = curs_validate_sql(self, query, true);
  if (!sql) return -1;
  if (!pipeline_statement_text(sql.get())) return 1;
  ExecutemanyFeed feed(self, sql.get(), vars_list);
  self->pgres.reset();
  self->query.reset();
  self->query_source.reset();
  if (curs_try_bound(self, feed) < 0) return -1;
  Ref lost;
  if (pq_execute_pipelined(self, feed, lost) < 0) return -1;
  return feed.finish(std::move(lost), total);
}

namespace {

// The query as bytes in the client encoding, as curs_validate_sql gives it. A str given
// again (the same object: a constant in a loop) is not encoded again while the
// connection's codec is the one that encoded it: a str is immutable and, never empty
// the first time, is not empty now.
Ref curs_execute_sql(CursorObject* self, PyObject* query, bool with_parameters) {
  ConnectionObject* conn = curs_conn(self);
  const bool text = PyUnicode_CheckExact(query);
  if (conn->missing_codec[0] && conn_check_codec_for(conn, query, with_parameters) < 0) {
    return Ref();
  }
  if (text && query == self->encoded_text.get() && conn->fast_decoder == self->encoded_fast &&
      conn->codec_encoder.get() == self->encoded_codec.get()) {
    return self->encoded_query;
  }
  Ref sql = curs_validate_sql(self, query, with_parameters);
  if (sql && text) {
    self->encoded_query = sql;
    self->encoded_text = Ref::borrow(query);
    self->encoded_codec = conn->codec_encoder;
    self->encoded_fast = conn->fast_decoder;
  }
  return sql;
}

// bytes values from this size up travel beside their statement, in binary, instead of
// as hex literals inside it. libpq holds two copies of a statement's text while it
// sends it (its output buffer, and the text kept for its command queue): a literal of
// twice the value's size would cost six times the value at the peak, against once.
constexpr Py_ssize_t out_of_line_min_size = Py_ssize_t{1} << 20;

// The parameters of one execute() that travel beside the statement.
class OutOfLine {
 public:
  // Makes the parameters again with every large bytes value replaced by the marker
  // "$n::bytea" that names it. Only for a statement of the kinds that take parameters
  // (pipeline_statement_text), on an unnamed cursor of a server that takes bytea in
  // hex, when every parameter is a plain value under the built-in adapters and no '$'
  // is in the query or in a text parameter: every '$' of the composed statement is
  // then one of the markers, which the `query` attribute replaces by the literals the
  // values would have had (curs_last_query). Returns 1 (some values go out of line), 0
  // (none: nothing made) or -1 with an exception set.
  int prepare(CursorObject* self, PyObject* sql, PyObject* vars) {
    if (self->name ||
        !(PyTuple_CheckExact(vars) || PyList_CheckExact(vars) || PyDict_CheckExact(vars))) {
      return 0;
    }
    bool large = false;
    if (PyDict_CheckExact(vars)) {
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* value;
      while (PyDict_Next(vars, &pos, &key, &value)) {
        if (!microprotocols_is_plain(value) || has_dollar(value)) return 0;
        large = large || is_large(value);
      }
    } else {
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(vars); ++i) {
        PyObject* value = PySequence_Fast_GET_ITEM(vars, i);
        if (!microprotocols_is_plain(value) || has_dollar(value)) return 0;
        large = large || is_large(value);
      }
    }
    ConnectionObject* conn = curs_conn(self);
    if (!large || !conn->pgconn || PQserverVersion(conn->pgconn) < 90000 ||
        bytes_view(sql).find('$') != std::string_view::npos ||
        !microprotocols_builtins_in_place() || !pipeline_statement_text(sql)) {
      return 0;
    }
    e_quotes_ = conn_requires_e_quotes(conn);

    if (PyDict_CheckExact(vars)) {
      vars_ = Ref::steal(PyDict_New());
      if (!vars_) return -1;
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* value;
      while (PyDict_Next(vars, &pos, &key, &value)) {
        Ref item = is_large(value) ? marker(value) : Ref::borrow(value);
        if (!item || PyDict_SetItem(vars_.get(), key, item.get()) < 0) return -1;
      }
    } else {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(vars);
      vars_ = Ref::steal(PyTuple_New(n));
      if (!vars_) return -1;
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = PySequence_Fast_GET_ITEM(vars, i);
        Ref item = is_large(value) ? marker(value) : Ref::borrow(value);
        if (!item) return -1;
        PyTuple_SET_ITEM(vars_.get(), i, item.release());
      }
    }
    sources_ = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(objects_.size())));
    if (!sources_) return -1;
    for (size_t i = 0; i < objects_.size(); ++i) {
      PyTuple_SET_ITEM(sources_.get(), static_cast<Py_ssize_t>(i), Py_NewRef(objects_[i]));
    }
    params_.count = static_cast<int>(values_.size());
    params_.types = types_.data();
    params_.values = values_.data();
    params_.lengths = lengths_.data();
    params_.formats = formats_.data();
    return 1;
  }

  // The parameters with the markers (borrowed); the values stay the caller's.
  PyObject* vars() const { return vars_.get(); }
  const StatementParams* params() const { return vars_ ? &params_ : nullptr; }
  // What the `query` attribute needs to write the literals: the values in the order
  // of their numbers and the quoting of the moment. New reference.
  Ref query_source() const {
    return Ref::steal(Py_BuildValue("(OO)", sources_.get(), e_quotes_ ? Py_True : Py_False));
  }

 private:
  static constexpr Oid bytea_oid = 17;

  static bool is_large(PyObject* value) {
    return PyBytes_CheckExact(value) && PyBytes_GET_SIZE(value) >= out_of_line_min_size &&
           PyBytes_GET_SIZE(value) <= INT_MAX;
  }

  // Whether a text among the plain value `value` (a str, or lists of values) holds '$'.
  static bool has_dollar(PyObject* value) {
    if (PyUnicode_Check(value)) {
      return PyUnicode_FindChar(value, '$', 0, PyUnicode_GET_LENGTH(value), 1) != -1;
    }
    if (PyList_Check(value)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        if (has_dollar(PyList_GET_ITEM(value, i))) return true;
      }
    }
    return false;
  }

  // The marker of the next value out of line, recording the value (borrowed: the
  // caller's parameters hold it for the whole execution).
  Ref marker(PyObject* value) {
    objects_.push_back(value);
    values_.push_back(PyBytes_AS_STRING(value));
    lengths_.push_back(static_cast<int>(PyBytes_GET_SIZE(value)));
    formats_.push_back(1);
    types_.push_back(bytea_oid);
    Ref text = Ref::steal(PyUnicode_FromFormat("$%zu::bytea", values_.size()));
    if (!text) return text;
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AsIsType), text.get()));
  }

  Ref vars_;
  Ref sources_;
  bool e_quotes_ = false;
  std::vector<PyObject*> objects_;
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  StatementParams params_;
};

}  // namespace

int curs_execute(CursorObject* self, PyObject* query, PyObject* vars, long async, int no_result,
                 ResultFormat format, const char* begin) {
  const bool with_parameters = vars && vars != Py_None;
  Ref sql = curs_execute_sql(self, query, with_parameters);
  if (!sql) return -1;
  curs_retire_result(self);
  self->query.reset();
  self->query_source.reset();

  OutOfLine out_of_line;
  const int beside = with_parameters ? out_of_line.prepare(self, sql.get(), vars) : 0;
  if (beside < 0) return -1;
  Ref statement = curs_compose(self, sql.get(), beside ? out_of_line.vars() : vars);
  if (!statement) return -1;
  if (self->name) {
    statement = curs_declare(self, statement.get());
    if (!statement) return -1;
  }
  self->query = statement;
  if (beside) {
    self->query_source = out_of_line.query_source();
    if (!self->query_source) return -1;
  }
  const int sent = begin ? pq_execute_begun(self, begin, PyBytes_AS_STRING(statement.get()), format,
                                            out_of_line.params())
                         : pq_execute(self, PyBytes_AS_STRING(statement.get()), async, no_result, 0,
                                      format, out_of_line.params());
  return sent < 0 ? -1 : 0;
}

namespace {

// Whether the statement (bytes) reads pg_cursors (or the function behind it), where the
// extended protocol's own portal would be seen beside the declared cursors.
bool reads_cursor_list(PyObject* sql) {
  constexpr std::string_view name = "pg_cursor";
  const std::string_view text = bytes_view(sql);
  for (std::size_t i = 0; i + name.size() <= text.size(); ++i) {
    std::size_t k = 0;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    while (k < name.size() && lower(text[i + k]) == name[k]) ++k;
    if (k == name.size()) return true;
  }
  return false;
}

}  // namespace

PyObject* tess_curs_execute_begun(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  const char* begin;
  PyObject* query;
  PyObject* vars = Py_None;
  if (!PyArg_ParseTuple(args, "sO|O", &begin, &query, &vars)) return nullptr;
  if (!curs_check_connection(self)) return nullptr;
  if (!curs_check_closed(self) || !curs_check_async(self, "execute") ||
      !curs_check_not_prepared(self, "execute")) {
    return nullptr;
  }
  if (self->name || curs_conn(self)->async != 1) Py_RETURN_FALSE;
  const bool with_parameters = vars != Py_None;
  // Plain values under the built-in adapters: each literal is one quoted or numeric
  // token, so the composed statement is one statement as its text is.
  if (with_parameters && (!microprotocols_builtins_in_place() || !microprotocols_all_plain(vars))) {
    Py_RETURN_FALSE;
  }
  Ref sql = curs_execute_sql(self, query, with_parameters);
  if (!sql) return nullptr;
  if (!pipeline_statement_text(sql.get()) || reads_cursor_list(sql.get())) Py_RETURN_FALSE;
  if (curs_execute(self, query, vars, 1, 0, curs_result_format(self), begin) < 0) return nullptr;
  Py_RETURN_TRUE;
}

Ref curs_last_query(CursorObject* self) {
  if (self->query_source) {
    // Every '$' of the statement starts a marker "$n::bytea" (OutOfLine::prepare).
    PyObject* values = PyTuple_GET_ITEM(self->query_source.get(), 0);
    const bool e_quotes = PyTuple_GET_ITEM(self->query_source.get(), 1) == Py_True;
    const std::string_view text = bytes_view(self->query.get());
    constexpr std::string_view cast = "::bytea";
    // The value the marker at `at` names, and the marker's length; null for none.
    auto marker_at = [&](size_t at, size_t& length) -> PyObject* {
      size_t end = at + 1;
      Py_ssize_t number = 0;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9' && number < 100000) {
        number = number * 10 + (text[end++] - '0');
      }
      if (number < 1 || number > PyTuple_GET_SIZE(values) ||
          text.substr(end, cast.size()) != cast) {
        return nullptr;
      }
      length = end + cast.size() - at;
      return PyTuple_GET_ITEM(values, number - 1);
    };
    size_t total = text.size();
    for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
      size_t length = 0;
      PyObject* value = marker_at(at, length);
      if (!value) continue;
      total = total - length +
              bytea_hex_literal_size(static_cast<size_t>(PyBytes_GET_SIZE(value)), e_quotes);
    }
    Ref full = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!full) return full;
    char* out = PyBytes_AS_STRING(full.get());
    size_t from = 0;
    for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
      size_t length = 0;
      PyObject* value = marker_at(at, length);
      if (!value) continue;
      std::memcpy(out, text.data() + from, at - from);
      out = bytea_hex_literal_write(
          out + (at - from), reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value)),
          static_cast<size_t>(PyBytes_GET_SIZE(value)), e_quotes);
      from = at + length;
    }
    std::memcpy(out, text.data() + from, text.size() - from);
    self->query = std::move(full);
    self->query_source.reset();
  }
  return Ref::borrow(self->query ? self->query.get() : Py_None);
}

namespace {

// execute(query, vars=None) once its arguments are known.
PyObject* curs_execute_method(PyObject* obj, PyObject* query, PyObject* vars) {
  CursorObject* self = as_curs(obj);
  // A cursor cleared by the garbage collector has no connection state to read.
  if (!curs_check_connection(self)) return nullptr;
  if (self->name) {
    if (self->query) {
      tess_set_error(exc::ProgrammingError, obj,
                     "can't call .execute() on named cursors more than once");
      return nullptr;
    }
    if (curs_conn(self)->autocommit && !self->withhold) {
      tess_set_error(exc::ProgrammingError, obj,
                     "can't use a named cursor outside of transactions");
      return nullptr;
    }
    if (!curs_check_mark(self)) return nullptr;
  }
  if (!curs_check_closed(self) || !curs_check_async(self, "execute") ||
      !curs_check_not_prepared(self, "execute")) {
    return nullptr;
  }
  if (curs_execute(self, query, vars, curs_conn(self)->async, 0, curs_result_format(self)) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The arguments of execute() given in any other way than one or two positional ones,
// through the general parser and its messages.
PyObject* curs_execute_parse(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const char* kwlist[] = {"query", "vars", nullptr};
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Ref tuple = Ref::steal(PyTuple_New(nargs));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
  Ref kwargs;
  if (nkw > 0) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
        return nullptr;
      }
    }
  }
  PyObject* query;
  PyObject* vars = nullptr;
  if (!PyArg_ParseTupleAndKeywords(tuple.get(), kwargs.get(), "O|O", const_cast<char**>(kwlist),
                                   &query, &vars)) {
    return nullptr;
  }
  return curs_execute_method(obj, query, vars);
}

}  // namespace

PyObject* tess_curs_execute(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // execute(query) and execute(query, vars) skip the argument tuple and the parser.
  if (!kwnames && (nargs == 1 || nargs == 2)) {
    return curs_execute_method(obj, args[0], nargs == 2 ? args[1] : nullptr);
  }
  return curs_execute_parse(obj, args, nargs, kwnames);
}

PyObject* tess_curs_executemany(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"query", "vars_list", nullptr};
  CursorObject* self = as_curs(obj);
  self->rowcount = -1;
  PyObject* query;
  PyObject* vars_list;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &query,
                                   &vars_list)) {
    return nullptr;
  }
  if (!curs_check_open(self)) return nullptr;
  if (curs_conn(self)->async == 1) {
    PyErr_SetString(exc::ProgrammingError, "executemany cannot be used in asynchronous mode");
    return nullptr;
  }
  if (!curs_check_not_prepared(self, "executemany")) return nullptr;
  if (self->name) {
    tess_set_error(exc::ProgrammingError, obj, "can't call .executemany() on named cursors");
    return nullptr;
  }

  long long total = 0;
  if (curs_pipeline_eligible(self, query, vars_list)) {
    const int done = curs_executemany_pipelined(self, query, vars_list, total);
    if (done < 0) return nullptr;
    if (done == 0) {
      self->rowcount = total;
      Py_RETURN_NONE;
    }
    total = 0;  // not a text for the pipeline: one statement at a time
  }

  Ref iterator =
      PyIter_Check(vars_list) ? Ref::borrow(vars_list) : Ref::steal(PyObject_GetIter(vars_list));
  if (!iterator) return nullptr;
  while (Ref vars = Ref::steal(PyIter_Next(iterator.get()))) {
    if (curs_execute(self, query, vars.get(), 0, 1, curs_result_format(self)) < 0) return nullptr;
    if (self->rowcount == -1) {
      total = -1;
    } else if (total >= 0) {
      total += self->rowcount;
    }
  }
  self->rowcount = total;
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tess_curs_callproc(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  PyObject* procname_text;
  PyObject* parameters = Py_None;
  if (!PyArg_ParseTuple(args, "U|O", &procname_text, &parameters)) return nullptr;
  if (!curs_check_open(self) || !curs_check_async(self, "callproc") ||
      !curs_check_not_prepared(self, "callproc")) {
    return nullptr;
  }
  if (self->name) {
    tess_set_error(exc::ProgrammingError, obj, "can't call .callproc() on named cursors");
    return nullptr;
  }
  Py_ssize_t n = 0;
  if (parameters != Py_None) {
    n = PyObject_Length(parameters);
    if (n < 0) return nullptr;
  }
  const bool named = n > 0 && PyDict_Check(parameters);
  // The name goes into a statement in the client encoding, like every query text.
  Ref procname = conn_encode(curs_conn(self), procname_text);
  if (!procname) return nullptr;

  // The procedure name goes in as given: it is the caller's SQL, like a query text.
  std::string sql = "SELECT * FROM ";
  sql.append(PyBytes_AS_STRING(procname.get()),
             static_cast<size_t>(PyBytes_GET_SIZE(procname.get())));
  sql += '(';
  Ref passed = Ref::borrow(parameters);
  if (named) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(parameters, &pos, &key, &value)) {
      Ref name = PyUnicode_Check(key) ? conn_encode(curs_conn(self), key)
                                      : tess_ensure_bytes(Ref::borrow(key));
      if (!name) return nullptr;
      PgMem quoted = tess_escape_identifier(curs_conn(self), PyBytes_AS_STRING(name.get()),
                                            PyBytes_GET_SIZE(name.get()));
      if (!quoted) return nullptr;
      sql += quoted.get();
      sql += ":=%s,";
    }
    passed = Ref::steal(PyDict_Values(parameters));
    if (!passed) return nullptr;
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) sql += "%s,";
  }
  if (n > 0) {
    sql.back() = ')';
  } else {
    sql += ')';
  }
  Ref text = Ref::steal(PyBytes_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
  if (!text) return nullptr;
  if (curs_execute(self, text.get(), passed.get(), curs_conn(self)->async, 0,
                   curs_result_format(self)) < 0) {
    return nullptr;
  }
  if (named) Py_RETURN_NONE;
  return Py_NewRef(parameters);
}

}  // namespace tessera
