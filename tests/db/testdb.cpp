/*
 * Gives a test a database of its own on a shared MariaDB server: the constructor creates it under
 * a unique name and loads the fixture files, and the destructor drops it. All SQL goes through
 * run, which opens a new connection for each call, so session variables and temporary tables do
 * not last from one call to the next. A failed setup is kept in err_ instead of being thrown.
 */
#include "db/testdb.hpp"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace testdb {
namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Handle = std::unique_ptr<MYSQL, Closer>;

common::Error clientError(MYSQL* m) {
  return common::Error("Error " + std::to_string(mysql_errno(m)) + ": " + mysql_error(m));
}

common::Result<Handle> connect(const std::string& database) {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, so threads connecting at the same time must share one
  // call.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  if (Port() == 0) {
    return common::Error("the test database is not running (fixture mariadb)");
  }
  Handle m(mysql_init(nullptr));
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An empty name connects without a default database, as creating or dropping one needs.
  // CLIENT_MULTI_STATEMENTS lets a whole fixture file go in one query.
  if (mysql_real_connect(
          m.get(), "127.0.0.1", "root", "", database.empty() ? nullptr : database.c_str(),
          static_cast<unsigned int>(Port()), nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    return clientError(m.get());
  }
  return m;
}

// Sends sql and drains every result, so that a multi-statement text runs whole.
common::Result<std::vector<Database::Row>> run(const std::string& database, std::string_view sql) {
  auto m = connect(database);
  if (!m) {
    return m.Err();
  }
  MYSQL* h = m->get();
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return clientError(h);
  }
  std::vector<Database::Row> rows;
  bool first = true;
  while (true) {
    MYSQL_RES* res = mysql_store_result(h);
    if (res != nullptr) {
      unsigned int n = mysql_num_fields(res);
      while (MYSQL_ROW r = mysql_fetch_row(res)) {
        unsigned long* lengths = mysql_fetch_lengths(res);
        // Only the first result set is returned; rows of later ones are fetched and dropped.
        if (!first) continue;
        Database::Row row;
        for (unsigned int i = 0; i < n; ++i) {
          if (r[i] == nullptr) {
            // SQL NULL becomes an empty optional, distinct from an empty string. The lengths keep
            // values with zero bytes whole.
            row.emplace_back();
          } else {
            row.emplace_back(std::string(r[i], lengths[i]));
          }
        }
        rows.push_back(std::move(row));
      }
      mysql_free_result(res);
      // Statements without a result set do not clear the flag, so an INSERT followed by a SELECT
      // returns the SELECT's rows.
      first = false;
    } else if (mysql_field_count(h) != 0) {
      // No result although columns were expected means that reading it failed; zero columns is
      // just a statement such as INSERT.
      return clientError(h);
    }
    int next = mysql_next_result(h);
    // Above 0 is an error in a later statement, -1 means no more results, and 0 means another one
    // is ready.
    if (next > 0) {
      return clientError(h);
    }
    if (next < 0) {
      break;
    }
  }
  return rows;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Steps over the inserted text, so a replacement containing the searched text cannot loop
    // forever.
    pos += to.size();
  }
  return text;
}

// The process id separates test programs running at once, the counter databases within one. In
// process 4321 the tag "Usage-Row" first gives "t_usage_row_4321_1".
std::string uniqueName(std::string_view tag) {
  static std::atomic<int> counter{0};
  std::string clean;
  for (char c : tag) {
    if (clean.size() >= 30) break;
    clean += std::isalnum(static_cast<unsigned char>(c)) != 0
                 ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                 : '_';
  }
  return "t_" + clean + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

int Port() {
  // Read once per process; a missing or unreadable file gives 0, which connect turns into an
  // error.
  static const int port = [] {
    std::ifstream in(envOr("HVN_BINARY_DIR", ".") + "/testdb/port");
    int p = 0;
    in >> p;
    return in ? p : 0;
  }();
  return port;
}

std::string HostPort() { return "127.0.0.1:" + std::to_string(Port()); }

common::Error ExecOnServer(std::string_view sql) {
  auto r = run("", sql);
  return r ? common::Error() : r.Err();
}

Database::Database(std::string_view tag, const Options& options) : name_(uniqueName(tag)) {
  err_ = ExecOnServer("CREATE DATABASE `" + name_ +
                      "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  if (err_) return;
  std::string fixtures = envOr("HVN_SOURCE_DIR", ".") + "/tests/fixtures/";
  std::string sql = readFile(fixtures + "site_schema.sql");
  if (options.rows) {
    sql += "\n" + readFile(fixtures + "site_rows.sql");
  }
  // readFile returns an empty string for a missing file, so the loss is caught here and not as a
  // puzzling SQL error.
  if (sql.find("CREATE TABLE") == std::string::npos) {
    err_ = common::Error("the fixture files under " + fixtures + " are missing");
    return;
  }
  if (options.prefix != "hvn_") {
    // Backticks catch table names and the quote catches string values that start with the prefix;
    // other text stays as it is.
    sql = replaceAll(std::move(sql), "`hvn_", "`" + options.prefix);
    sql = replaceAll(std::move(sql), "'hvn_", "'" + options.prefix);
  }
  err_ = Exec(sql);
}

Database::~Database() { (void)ExecOnServer("DROP DATABASE IF EXISTS `" + name_ + "`"); }

std::string Database::Dsn(std::string_view options) const {
  return "root:@tcp(" + HostPort() + ")/" + name_ + std::string(options);
}

common::Error Database::Exec(std::string_view sql) const {
  auto r = run(name_, sql);
  return r ? common::Error() : r.Err();
}

common::Result<std::vector<Database::Row>> Database::Select(std::string_view sql) const {
  return run(name_, sql);
}

std::string Database::Scalar(std::string_view sql) const {
  auto rows = Select(sql);
  // A failed query, no row and NULL all give "", so a caller that must tell them apart needs
  // Select.
  if (!rows || rows->empty() || rows->front().empty() || !rows->front().front()) {
    return "";
  }
  return *rows->front().front();
}

}  // namespace testdb
