// The raw-libpq floors of bench/run.py: the same work as the drivers, with nothing above libpq.
//
// Usage: TESSERA_BENCH_DSN=CONNINFO libpq_floor MODE ARGS...
//   fetch QUERY            PQexec, every field read as a driver reads it before it makes an
//                          object of it (integers and floats parsed, bytea hex decoded,
//                          other values' lengths taken)
//   fetch-binary QUERY     the same with binary results (PQexecParams, result format 1):
//                          integers and floats read from their network byte order, other
//                          values' lengths taken (bytea needs no decoding)
//   copyout QUERY          COPY (QUERY) TO STDOUT, every row taken with PQgetCopyData
//   tiny N                 N times PQexecParams("SELECT $1::int4 + 1") with a text parameter
//   insert-each TABLE N    N INSERTs with inlined literals, one round trip each, in one
//                          transaction
//   insert-pipeline TABLE N  the same statements sent in pipeline mode, results read as
//                          they come, one Sync at the end
//   insert-prepared TABLE N  the INSERT prepared once as the unnamed statement, then
//                          PQsendQueryPrepared per row with the values as text
//                          parameters (typed as their literals: int4, untyped, timestamptz,
//                          numeric), in pipeline mode, one Sync at the end
//   threads N T SHARED     T threads, each N tiny queries, on its own connection (SHARED 0)
//                          or on one connection behind a mutex (SHARED 1)
//
// The connection string comes from the environment, out of the process list. Prints one
// "seconds=S count=C" line: the time of the work alone (connecting is not counted).
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, PGconn* conn) {
  std::fprintf(stderr, "libpq_floor: %s: %s\n", what, conn ? PQerrorMessage(conn) : "");
  std::exit(1);
}

PGconn* open_connection() {
  const char* dsn = std::getenv("TESSERA_BENCH_DSN");
  PGconn* conn = PQconnectdb(dsn ? dsn : "");
  if (PQstatus(conn) != CONNECTION_OK) die("connect", conn);
  return conn;
}

void command(PGconn* conn, const char* sql) {
  PGresult* res = PQexec(conn, sql);
  if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
    die(sql, conn);
  }
  PQclear(res);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::uint64_t read_field(Oid type, const char* v, int len, std::vector<unsigned char>& scratch) {
  switch (type) {
    case 20:
    case 21:
    case 23: {
      std::int64_t parsed = 0;
      std::from_chars(v, v + len, parsed);
      return static_cast<std::uint64_t>(parsed);
    }
    case 700:
    case 701: {
      double parsed = 0;
      std::from_chars(v, v + len, parsed);
      return static_cast<std::uint64_t>(parsed);
    }
    case 17: {
      scratch.clear();
      for (int i = 2; i + 1 < len; i += 2) {
        scratch.push_back(static_cast<unsigned char>(hex_digit(v[i]) << 4 | hex_digit(v[i + 1])));
      }
      return scratch.empty() ? 0 : scratch[0] + scratch.size();
    }
    default:
      return static_cast<std::uint64_t>(len) + static_cast<unsigned char>(len ? v[0] : 0);
  }
}

long long fetch(PGconn* conn, const char* query) {
  PGresult* res = PQexec(conn, query);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) die("fetch", conn);
  const int rows = PQntuples(res);
  const int cols = PQnfields(res);
  std::vector<Oid> types(cols);
  for (int c = 0; c < cols; ++c) types[c] = PQftype(res, c);
  std::vector<unsigned char> scratch;
  std::uint64_t sum = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(res, r, c)) continue;
      sum += read_field(types[c], PQgetvalue(res, r, c), PQgetlength(res, r, c), scratch);
    }
  }
  PQclear(res);
  std::fprintf(stderr, "checksum=%llu\n", static_cast<unsigned long long>(sum));
  return rows;
}

std::uint64_t read_binary_field(Oid type, const char* v, int len) {
  std::uint64_t raw = 0;
  switch (type) {
    case 20:
    case 701:
      for (int i = 0; i < 8 && i < len; ++i) raw = raw << 8 | static_cast<unsigned char>(v[i]);
      if (type == 701) {
        double parsed;
        std::memcpy(&parsed, &raw, sizeof parsed);
        return static_cast<std::uint64_t>(parsed);
      }
      return raw;
    case 21:
    case 23:
    case 700:
      for (int i = 0; i < 4 && i < len; ++i) raw = raw << 8 | static_cast<unsigned char>(v[i]);
      return raw;
    default:
      return static_cast<std::uint64_t>(len) + static_cast<unsigned char>(len ? v[0] : 0);
  }
}

long long fetch_binary(PGconn* conn, const char* query) {
  PGresult* res = PQexecParams(conn, query, 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) die("fetch-binary", conn);
  const int rows = PQntuples(res);
  const int cols = PQnfields(res);
  std::vector<Oid> types(cols);
  for (int c = 0; c < cols; ++c) types[c] = PQftype(res, c);
  std::uint64_t sum = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(res, r, c)) continue;
      sum += read_binary_field(types[c], PQgetvalue(res, r, c), PQgetlength(res, r, c));
    }
  }
  PQclear(res);
  std::fprintf(stderr, "checksum=%llu\n", static_cast<unsigned long long>(sum));
  return rows;
}

long long copy_out(PGconn* conn, const char* query) {
  const std::string sql = std::string("COPY (") + query + ") TO STDOUT";
  PGresult* res = PQexec(conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_COPY_OUT) die("copy", conn);
  PQclear(res);
  long long rows = 0;
  char* buffer;
  while (PQgetCopyData(conn, &buffer, 0) > 0) {
    ++rows;
    PQfreemem(buffer);
  }
  res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) die("copy end", conn);
  PQclear(res);
  return rows;
}

long long tiny(PGconn* conn, long long n) {
  long long sum = 0;
  for (long long i = 0; i < n; ++i) {
    char param[32];
    std::snprintf(param, sizeof(param), "%lld", i);
    const char* values[] = {param};
    PGresult* res = PQexecParams(conn, "SELECT $1::int4 + 1", 1, nullptr, values, nullptr,
                                 nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) die("tiny", conn);
    sum += std::atoll(PQgetvalue(res, 0, 0));
    PQclear(res);
  }
  return sum ? n : 0;
}

// The statement the drivers send for row i, with its literals inlined as tessera2 writes
// them (an int, a text, an aware datetime, a Decimal).
std::string insert_statement(const char* table, long long i) {
  char sql[256];
  std::snprintf(sql, sizeof(sql),
                "INSERT INTO %s (i, t, ts, n) VALUES (%lld, 'row %lld', "
                "'2020-01-01T00:00:00+00:00'::timestamptz, %lld.25)",
                table, i, i, i);
  return sql;
}

long long insert_each(PGconn* conn, const char* table, long long n) {
  command(conn, "BEGIN");
  for (long long i = 0; i < n; ++i) command(conn, insert_statement(table, i).c_str());
  command(conn, "COMMIT");
  return n;
}

long long insert_pipeline(PGconn* conn, const char* table, long long n) {
  command(conn, "BEGIN");
  if (!PQenterPipelineMode(conn)) die("pipeline", conn);
  PQsetnonblocking(conn, 1);
  long long sent = 0, read = 0;
  // Sending everything before reading could fill both socket buffers: read what has
  // come back whenever the output does not drain.
  auto drain = [&](bool wait) {
    if (!PQconsumeInput(conn)) die("consume", conn);
    while (read < sent && (wait || !PQisBusy(conn))) {
      PGresult* res = PQgetResult(conn);
      if (!res) continue;  // the end of one statement's results
      if (PQresultStatus(res) != PGRES_COMMAND_OK) die("insert", conn);
      PQclear(res);
      ++read;
    }
  };
  for (long long i = 0; i < n; ++i) {
    if (!PQsendQueryParams(conn, insert_statement(table, i).c_str(), 0, nullptr, nullptr,
                           nullptr, nullptr, 0)) {
      die("send", conn);
    }
    ++sent;
    if (PQflush(conn) == 1) drain(false);
  }
  PQpipelineSync(conn);
  PQsetnonblocking(conn, 0);
  drain(true);
  PGresult* res = PQgetResult(conn);  // the null after the last statement
  if (res) die("pipeline order", conn);
  res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_PIPELINE_SYNC) die("sync", conn);
  PQclear(res);
  PQexitPipelineMode(conn);
  command(conn, "COMMIT");
  return read;
}

long long insert_prepared(PGconn* conn, const char* table, long long n) {
  command(conn, "BEGIN");
  if (!PQenterPipelineMode(conn)) die("pipeline", conn);
  PQsetnonblocking(conn, 1);
  char sql[128];
  std::snprintf(sql, sizeof(sql), "INSERT INTO %s (i, t, ts, n) VALUES ($1, $2, $3, $4)", table);
  const Oid types[4] = {23, 0, 1184, 1700};
  if (!PQsendPrepare(conn, "", sql, 4, types)) die("prepare", conn);
  long long sent = 1, read = 0;
  auto drain = [&](bool wait) {
    if (!PQconsumeInput(conn)) die("consume", conn);
    while (read < sent && (wait || !PQisBusy(conn))) {
      PGresult* res = PQgetResult(conn);
      if (!res) continue;  // the end of one statement's results
      if (PQresultStatus(res) != PGRES_COMMAND_OK) die("insert", conn);
      PQclear(res);
      ++read;
    }
  };
  char number[32], text[48], decimal[48];
  const char* values[4] = {number, text, "2020-01-01T00:00:00+00:00", decimal};
  for (long long i = 0; i < n; ++i) {
    std::snprintf(number, sizeof(number), "%lld", i);
    std::snprintf(text, sizeof(text), "row %lld", i);
    std::snprintf(decimal, sizeof(decimal), "%lld.25", i);
    if (!PQsendQueryPrepared(conn, "", 4, values, nullptr, nullptr, 0)) die("send", conn);
    ++sent;
    if (PQflush(conn) == 1) drain(false);
  }
  PQpipelineSync(conn);
  PQsetnonblocking(conn, 0);
  drain(true);
  PGresult* res = PQgetResult(conn);  // the null after the last statement
  if (res) die("pipeline order", conn);
  res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_PIPELINE_SYNC) die("sync", conn);
  PQclear(res);
  PQexitPipelineMode(conn);
  command(conn, "COMMIT");
  return read - 1;
}

long long threads(long long n, int count, bool shared) {
  std::vector<PGconn*> conns;
  for (int t = 0; t < (shared ? 1 : count); ++t) conns.push_back(open_connection());
  std::mutex lock;
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < count; ++t) {
    pool.emplace_back([&, t] {
      PGconn* conn = conns[shared ? 0 : t];
      for (long long i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> guard(lock, std::defer_lock);
        if (shared) guard.lock();
        tiny(conn, 1);
      }
    });
  }
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("seconds=%.6f count=%lld\n", seconds, n * count);
  for (PGconn* c : conns) PQfinish(c);
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: libpq_floor MODE ARGS...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "threads" && argc == 5) {
    threads(std::atoll(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]) != 0);
  }
  PGconn* conn = open_connection();
  const auto start = Clock::now();
  long long count;
  if (mode == "fetch") {
    count = fetch(conn, argv[2]);
  } else if (mode == "fetch-binary") {
    count = fetch_binary(conn, argv[2]);
  } else if (mode == "copyout") {
    count = copy_out(conn, argv[2]);
  } else if (mode == "tiny") {
    count = tiny(conn, std::atoll(argv[2]));
  } else if (mode == "insert-each" && argc == 4) {
    count = insert_each(conn, argv[2], std::atoll(argv[3]));
  } else if (mode == "insert-pipeline" && argc == 4) {
    count = insert_pipeline(conn, argv[2], std::atoll(argv[3]));
  } else if (mode == "insert-prepared" && argc == 4) {
    count = insert_prepared(conn, argv[2], std::atoll(argv[3]));
  } else {
    std::fprintf(stderr, "libpq_floor: unknown mode %s\n", argv[1]);
    return 2;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("seconds=%.6f count=%lld\n", seconds, count);
  PQfinish(conn);
  return 0;
}
