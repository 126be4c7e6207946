// The floor of bench_fetch.py: one query through raw libpq, every value read.
//
// Usage: TESSERA_BENCH_DSN=CONNINFO libpq_fetch QUERY RUNS
//
// The connection string comes from the environment so that a password in it does
// not show in the process list.  Connects once, then RUNS times executes QUERY with
// PQexec and reads every field the way a driver must before it can build an object
// from it: integers and floats are parsed, booleans tested, bytea hex decoded, and
// everything else has its length and first byte taken.
//
// Prints "tls=yes|no" for the connection, then one "rows=N seconds=S checksum=C"
// line per run.  The time covers PQexec and the reading, not the PQclear afterwards:
// a driver frees its rows after the caller is done with them, outside the timing too.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Type OIDs of the built-in types read specially; the values are fixed by the
// server's catalog.
constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;

enum class Reader { kInteger, kFloat, kBool, kBytea, kOther };

Reader reader_for(Oid type) {
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
      return Reader::kInteger;
    case kFloat4:
    case kFloat8:
      return Reader::kFloat;
    case kBool:
      return Reader::kBool;
    case kBytea:
      return Reader::kBytea;
    default:
      return Reader::kOther;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Folds one field into the checksum; the checksum is printed so that the reads
// cannot be optimised away.
std::uint64_t read_field(Reader reader, const char* value, int length,
                         std::vector<unsigned char>& scratch) {
  switch (reader) {
    case Reader::kInteger: {
      std::int64_t parsed = 0;
      std::from_chars(value, value + length, parsed);
      return static_cast<std::uint64_t>(parsed);
    }
    case Reader::kFloat: {
      double parsed = 0;
      std::from_chars(value, value + length, parsed);
      return static_cast<std::uint64_t>(parsed);
    }
    case Reader::kBool:
      return value[0] == 't' ? 1 : 0;
    case Reader::kBytea: {
      // Hex output: "\x" then two digits a byte, as every current server sends.
      if (length < 2) return 0;
      scratch.resize(static_cast<std::size_t>(length - 2) / 2);
      for (std::size_t i = 0; i < scratch.size(); ++i)
        scratch[i] = static_cast<unsigned char>(hex_digit(value[2 + 2 * i]) << 4 |
                                                hex_digit(value[3 + 2 * i]));
      return scratch.empty() ? 0 : scratch.size() + scratch[0];
    }
    case Reader::kOther:
      return static_cast<std::uint64_t>(length) + static_cast<unsigned char>(value[0]);
  }
  return 0;
}

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

int main(int argc, char** argv) {
  const char* conninfo = std::getenv("TESSERA_BENCH_DSN");
  if (argc != 3 || conninfo == nullptr) {
    std::fprintf(stderr, "usage: TESSERA_BENCH_DSN=CONNINFO %s QUERY RUNS\n", argv[0]);
    return 2;
  }
  const char* query = argv[1];
  const int runs = std::atoi(argv[2]);

  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(conninfo));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq_fetch: %s", PQerrorMessage(conn.get()));
    return 1;
  }
  std::printf("tls=%s\n", PQsslInUse(conn.get()) ? "yes" : "no");

  std::vector<unsigned char> scratch;
  std::vector<Reader> readers;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<PGresult, ResultCloser> result(PQexec(conn.get(), query));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "libpq_fetch: %s", PQresultErrorMessage(result.get()));
      return 1;
    }
    const int rows = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    readers.clear();
    for (int col = 0; col < columns; ++col)
      readers.push_back(reader_for(PQftype(result.get(), col)));

    std::uint64_t checksum = 0;
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < columns; ++col) {
        if (PQgetisnull(result.get(), row, col)) continue;
        checksum +=
            read_field(readers[static_cast<std::size_t>(col)], PQgetvalue(result.get(), row, col),
                       PQgetlength(result.get(), row, col), scratch);
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("rows=%d seconds=%.6f checksum=%llu\n", rows, elapsed.count(),
                static_cast<unsigned long long>(checksum));
    std::fflush(stdout);
  }
  return 0;
}
