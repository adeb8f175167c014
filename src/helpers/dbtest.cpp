#include "helpers/dbtest.hpp"

#include <mysql.h>

#include <memory>

#include "orm/dsn.hpp"

namespace helpers {

common::Error ConnDBTest(const std::string& host, const std::string& user, const std::string& pwd) {
  // The same form the session opens with, so host, port and password are read alike.
  auto dsn = orm::ParseDsn(user + ":" + pwd + "@tcp(" + host + ")/");
  if (!dsn) return dsn.Err();
  std::unique_ptr<MYSQL, decltype(&mysql_close)> handle(mysql_init(nullptr), &mysql_close);
  if (!handle) return common::Error("out of memory while creating a MySQL client handle");
  // "localhost" would otherwise mean the Unix socket; the form says tcp.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(handle.get(), MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int local_infile = 0;
  mysql_optionsv(handle.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (mysql_real_connect(handle.get(), dsn->host.c_str(), dsn->user.c_str(), dsn->password.c_str(),
                         nullptr, dsn->port, nullptr, 0) == nullptr ||
      mysql_ping(handle.get()) != 0) {
    return common::Error(mysql_error(handle.get()));
  }
  return {};
}

}  // namespace helpers
