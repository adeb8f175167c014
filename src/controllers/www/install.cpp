// The installer: the database test and the installation itself.
#include "common/integer.hpp"
#include "config/config.hpp"
#include "controllers/www/www.hpp"
#include "global/log.hpp"
#include "helpers/dbtest.hpp"
#include "web/offload.hpp"

namespace controllers::www {
namespace {

constexpr std::string_view kAlreadyInstalled = "已经安装，无需重复安装";
constexpr std::string_view kBadPort = "端口号错误";
constexpr std::string_view kWriteFailed = "写入配置文件失败";
constexpr std::string_view kConnectFailed = "连接MySQL数据库失败";
constexpr std::string_view kConnected = "成功连接到MySQL数据库";
constexpr std::string_view kInstalledText = "安装完成，配置已写入";
constexpr std::string_view kCheckFailedText = "数据库检查失败";

// Install fills this by position and all members are strings, so a changed order here would still
// compile and mix up the values.
struct InstallForm {
  std::string dbhost, dbuser, dbpwd, dbname, dbprefix, server_host, server_port;
};

// A port typed into the form: a decimal number a listener can take.
bool parsePort(std::string_view text, std::int64_t& port) {
  return common::ParseInt64(text, port) && port >= 1 && port <= 65535;
}

// What the installation did: nothing failed (redirect), or the failure page's text.
common::Error install(Services& s, const InstallForm& form) {
  if (s.store.session.HasDB()) return common::Error(std::string(kAlreadyInstalled));
  // Listen fields left empty keep what the service was configured with: a loopback host
  // written by hand stays loopback.
  config::ServerConfig listen = s.configured_listen;
  if (!form.server_host.empty()) listen.Host = form.server_host;
  // Checked before anything is opened or written: a port no listener takes would leave a
  // service that cannot start and an installer that will not run again.
  if (!form.server_port.empty() && !parsePort(form.server_port, listen.Port)) {
    return common::Error(std::string(kBadPort));
  }
  std::string dsn = form.dbuser + ":" + form.dbpwd + "@tcp(" + form.dbhost + ")/" + form.dbname +
                    "?charset=utf8mb4&parseTime=True&loc=Local";
  config::DatabaseConfig where;
  where.Host = form.dbhost;
  where.Name = form.dbname;
  where.User = form.dbuser;
  where.Prefix = form.dbprefix;
  common::Error cause;
  common::Error opened = s.store.session.Open(dsn, form.dbprefix, &cause);
  LogSession(where, opened, cause);
  if (opened) {
    // A session whose keys could not be read would leave the service looking installed
    // with nothing written: a half installation that only a restart undoes.
    if (s.store.session.HasDB()) (void)s.store.session.Close();
    return opened;
  }

  config::Config cfg;
  cfg.Server = listen;
  cfg.Database.Host = form.dbhost;
  cfg.Database.Name = form.dbname;
  cfg.Database.User = form.dbuser;
  cfg.Database.Pwd = form.dbpwd;
  cfg.Database.Prefix = form.dbprefix;
  cfg.Database.Language = "utf8";
  s.config.Exchange(std::make_shared<const config::Config>(cfg));
  common::Error err =
      config::ConfigToFile(cfg, s.exec_dir + "/" + std::string(config::kConfigFileName));
  if (err) {
    global::ErrorLog(err);
    return common::Error(std::string(kWriteFailed));
  }
  global::InfoLog(kInstalledText,
                  "path=" + s.exec_dir + "/" + std::string(config::kConfigFileName));
  return {};
}

struct TestForm {
  std::string dbhost, dbuser, dbpwd, dbname, dbprefix;
};

// The page shows one text for several causes; the log tells them apart.
void logCheckFailed(const TestForm& form, const common::Error& cause) {
  global::ErrorLog(kCheckFailedText, "cause=" + std::string(DatabaseCause(cause)),
                   "host=" + form.dbhost, "user=" + form.dbuser, "database=" + form.dbname,
                   "prefix=" + form.dbprefix, cause);
}

common::Result<std::string> testDB(Services& s, TestForm form) {
  if (s.store.session.HasDB()) return common::Error(std::string(kAlreadyInstalled));
  // The keys are read under the prefix the installation would use.
  if (form.dbprefix.empty()) form.dbprefix = s.config.Get()->Database.Prefix;
  common::Error failed;
  common::Error cause = helpers::ConnDBTest(form.dbhost, form.dbuser, form.dbpwd);
  if (cause) {
    failed = common::Error(std::string(kConnectFailed));
  } else {
    std::string dsn = form.dbuser + ":" + form.dbpwd + "@tcp(" + form.dbhost + ")/" + form.dbname +
                      "?parseTime=true&loc=Local&charset=utf8";
    failed = s.store.session.Open(dsn, form.dbprefix, &cause);
  }
  // The test leaves the service as it found it: in installer mode.
  if (common::Error err = s.store.session.Close()) global::FatalLog(err);
  if (failed) {
    logCheckFailed(form, cause);
    return failed;
  }
  return std::string(kConnected);
}

// An empty value counts as not given: a table prefix left blank becomes "hvn_".
std::string valueOr(web::Context& ctx, std::string_view name, std::string_view fallback) {
  std::string v = ctx.FormValue(name);
  return v.empty() ? std::string(fallback) : v;
}

// Installer mode serves only the holder of the token printed at start; an installed service
// answers that it is installed to anyone, as before.
bool admitted(const Services& s, web::Context& ctx) {
  if (s.store.session.HasDB() || s.installer_token.Granted(ctx.FormValue("token"))) return true;
  TokenRequired(ctx);
  return false;
}

}  // namespace

web::asio::awaitable<void> Install(Services& s, web::Context& ctx) {
  if (!admitted(s, ctx)) co_return;
  InstallForm form{valueOr(ctx, "dbhost", "localhost"), valueOr(ctx, "dbuser", "root"),
                   valueOr(ctx, "dbpwd", ""),           valueOr(ctx, "dbname", "Halvane"),
                   valueOr(ctx, "dbprefix", "hvn_"),    ctx.FormValue("server_host"),
                   ctx.FormValue("server_port")};
  auto run = [&s, form = std::move(form)] { return install(s, form); };
  common::Error err = co_await web::Offload(s.installer, std::move(run));
  if (!err) {
    ctx.Redirect(302, "/?install=1");
    co_return;
  }
  ctx.Render("templates/install_failed",
             {{"Version", std::string(global::kAppVersion)}, {"Error", err.Text()}});
}

web::asio::awaitable<void> TestDB(Services& s, web::Context& ctx) {
  if (!admitted(s, ctx)) co_return;
  // The page sends a form body; callers of the query form keep working.
  TestForm form{ctx.FormValue("dbhost"), ctx.FormValue("dbuser"), ctx.FormValue("dbpwd"),
                ctx.FormValue("dbname"), ctx.FormValue("dbprefix")};
  auto run = [&s, form = std::move(form)] { return testDB(s, form); };
  common::Result<std::string> result = co_await web::Offload(s.installer, std::move(run));
  ctx.JSON(200, {{"code", std::int64_t{result ? 0 : -1}},
                 {"msg", result ? *result : result.Err().Text()}});
}

}  // namespace controllers::www
