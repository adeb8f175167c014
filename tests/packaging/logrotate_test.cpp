// The package's log rotation, run by Debian's logrotate against a running service in the
// middle of streams: the old log keeps what came before, the new one takes what follows, and
// every stream and its row are there.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/replace.hpp"
#include "controllers/ai_fixture.hpp"

namespace {

using namespace aitest;

constexpr const char* kLogrotate = "/usr/sbin/logrotate";

// The packaged file, for this service's log and the user running the test: the user halvane
// exists only where the package is installed.
std::string rotationFor(const std::string& log) {
  std::string conf =
      ts::ReadFile(std::string(std::getenv("HVN_SOURCE_DIR")) + "/packaging/logrotate");
  const passwd* user = ::getpwuid(::getuid());
  const group* grp = ::getgrgid(::getgid());
  conf = common::ReplaceAll(conf, "/opt/halvane/halvane.log", log);
  return common::ReplaceAll(conf, "su halvane halvane",
                            std::string("su ") + user->pw_name + " " + grp->gr_name);
}

class Logrotate : public AIStream {
 protected:
  // Runs logrotate -f with the rotation in dir; systemctl is a stand-in that sends the
  // service the signal the unit's main process would get.
  static int rotate(const std::string& dir, pid_t service, std::string& said) {
    const std::string bin = dir + "/bin";
    std::filesystem::create_directories(bin);
    ts::WriteFile(bin + "/systemctl",
                  "#!/bin/sh\n[ \"$*\" = \"kill -s HUP halvane.service\" ] || exit 1\n"
                  "exec kill -s HUP " +
                      std::to_string(service) + "\n");
    ::chmod((bin + "/systemctl").c_str(), 0755);
    ts::Process p = ts::Spawn(kLogrotate, {"-f", "-s", dir + "/state", dir + "/rotation"}, dir,
                              {"PATH=" + bin + ":" + std::getenv("PATH")});
    std::string out;
    int status = ts::Wait(p, &out, &said);
    said += out;
    return status;
  }
};

TEST_F(Logrotate, ThePackagedRotationCutsNoStream) {
  if (::access(kLogrotate, X_OK) != 0) GTEST_SKIP() << "no logrotate here";
  if (::getuid() != 0) GTEST_SKIP() << "logrotate's su needs root";
  ASSERT_FALSE(addLingeringScript());
  useProvider(provider_->URL("/lingering/v1"));
  std::unique_ptr<OwnService> own = startOwnService();
  const std::string log = own->dir + "/halvane.log";
  ts::WriteFile(own->dir + "/rotation", rotationFor(log));

  const int rows = settledLogCount();
  const std::size_t requests = provider_->Requests().size();
  constexpr int kStreams = 5;
  Browsers browsers = openStreams(own->port, kStreams, [](int i) {
    return "pname=translate&modelid=5&prompt=p&adminid=7" + std::to_string(i);
  });
  ASSERT_TRUE(waitForProviderRequests(requests + kStreams));

  std::string said;
  ASSERT_EQ(rotate(own->dir, own->proc.pid, said), 0) << said;
  EXPECT_TRUE(waitForText(log, "日志文件已重新打开")) << ts::ReadFile(log);

  const std::string body = std::string("data: one\n\ndata: two\n\ndata: three\n\n") + kClose;
  for (auto& browser : browsers) EXPECT_EQ(browser->Read().body, body);
  EXPECT_TRUE(waitForRows(rows + kStreams, std::chrono::seconds(10)));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM hvn_ai_log WHERE adminid BETWEEN 70 AND 74"), "5");

  // The old log is whole: from the start to the last line before the signal.
  const std::string old_log = ts::ReadFile(log + ".1");
  EXPECT_NE(old_log.find("WWW服务"), std::string::npos) << old_log;
  EXPECT_TRUE(old_log.ends_with("\n")) << old_log;
  EXPECT_EQ(old_log.find("日志文件已重新打开"), std::string::npos) << old_log;

  // The next rotation compresses the one before: compression is delayed by one.
  ASSERT_EQ(rotate(own->dir, own->proc.pid, said), 0) << said;
  EXPECT_TRUE(std::filesystem::exists(log + ".2.gz"));
  EXPECT_TRUE(std::filesystem::exists(log + ".1"));

  ts::Signal(own->proc.pid, SIGTERM);
  std::string out, err;
  EXPECT_EQ(ts::Wait(own->proc, &out, &err, std::chrono::seconds(20)), 0) << out << err;
  EXPECT_NE(ts::ReadFile(log).find("服务已停止"), std::string::npos) << ts::ReadFile(log);
}

}  // namespace
