#include "helpers/dbtest.hpp"

#include <mysql.h>

#include <chrono>
#include <memory>

#include "orm/dsn.hpp"
#include "orm/session.hpp"

namespace helpers {

common::Error ConnDBTest(const std::string& host, const std::string& user, const std::string& pwd) {
  // The same form the session opens with, so host, port and password are read alike.
  auto dsn = orm::ParseDsn(user + ":" + pwd + "@tcp(" + host + ")/");
  if (!dsn) return common::Error(common::Errc::kParse, dsn.Err().Text());
  // A host that accepts and then says nothing fails the test within the session's limits.
  orm::WithDefaultLimits(*dsn);
  std::unique_ptr<MYSQL, decltype(&mysql_close)> handle(mysql_init(nullptr), &mysql_close);
  if (!handle) return common::Error("out of memory while creating a MySQL client handle");
  // "localhost" would otherwise mean the Unix socket; the form says tcp.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(handle.get(), MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int local_infile = 0;
  mysql_optionsv(handle.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  const auto seconds = [](std::chrono::milliseconds d) {
    return static_cast<unsigned int>(std::chrono::ceil<std::chrono::seconds>(d).count());
  };
  unsigned int connect_s = seconds(dsn->timeout);
  unsigned int read_s = seconds(dsn->read_timeout);
  unsigned int write_s = seconds(dsn->write_timeout);
  mysql_optionsv(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_optionsv(handle.get(), MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_optionsv(handle.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  if (mysql_real_connect(handle.get(), dsn->host.c_str(), dsn->user.c_str(), dsn->password.c_str(),
                         nullptr, dsn->port, nullptr, 0) == nullptr ||
      mysql_ping(handle.get()) != 0) {
    return common::Error(
        std::error_code(static_cast<int>(mysql_errno(handle.get())), orm::MysqlCategory()),
        mysql_error(handle.get()));
  }
  return {};
}

}  // namespace helpers
