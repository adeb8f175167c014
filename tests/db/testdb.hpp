#pragma once
// Access to the throwaway MariaDB server that the CTest fixture "mariadb" starts
// (scripts/testdb-start). Each test makes its own database, so tests can run side by side.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace testdb {

// The options the service puts into its data-source name at start.
inline constexpr std::string_view kStartOptions = "?parseTime=true&loc=Local&charset=utf8";

// The loopback port of the test server; 0 when the fixture did not run.
int Port();
// "127.0.0.1:<port>"
std::string HostPort();

struct Options {
  // Replaces "hvn_" in every table name of the fixture files.
  std::string prefix = "hvn_";
  // Loads tests/fixtures/site_rows.sql after the schema.
  bool rows = true;
  // The server's port: 0 for the test server, else one of a test's own (Server).
  int port = 0;
};

// A fresh database with a unique name, holding the site's schema and rows from
// tests/fixtures/; dropped again when the object goes.
class Database {
 public:
  explicit Database(std::string_view tag, const Options& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Empty when the database is ready.
  [[nodiscard]] const common::Error& Err() const { return err_; }
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // "root:@tcp(127.0.0.1:<port>)/<name><options>"
  [[nodiscard]] std::string Dsn(std::string_view options = kStartOptions) const;

  // Test-side statements, sent as text (several separated by ";" allowed). Only the tests'
  // own SQL goes here, never a value under test.
  common::Error Exec(std::string_view sql) const;
  // Rows as texts; NULL is an empty optional.
  using Row = std::vector<std::optional<std::string>>;
  [[nodiscard]] common::Result<std::vector<Row>> Select(std::string_view sql) const;
  // The single value of a one-row, one-column result ("" for NULL or no row).
  [[nodiscard]] std::string Scalar(std::string_view sql) const;

 private:
  std::string name_;
  int port_;
  common::Error err_;
};

// Runs text SQL on the test server (or the one at port) as root with no database selected.
common::Error ExecOnServer(std::string_view sql, int port = 0);

// A MariaDB server of a test's own, for what the shared one must not go through: a restart, a
// full connection table. Its own data folder and free loopback port, kept across a restart;
// stopped by its pid and removed when the object goes.
class Server {
 public:
  // options: more mariadbd options ("--max-connections=20").
  explicit Server(std::vector<std::string> options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Empty when the server answers.
  [[nodiscard]] const common::Error& Err() const { return err_; }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // A clean shutdown (SIGTERM), waited for; a start again on the same port and data.
  common::Error Stop();
  common::Error Start();

 private:
  std::string dir_;
  std::vector<std::string> options_;
  int port_ = 0;
  int pid_ = -1;
  common::Error err_;
};

}  // namespace testdb
