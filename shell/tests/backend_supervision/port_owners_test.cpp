#include "backend_supervision/port_owners.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "backend_supervision/socket_util.hpp"
#include "temp_dir.hpp"

namespace tarn::backend_supervision {
namespace {

ToolRun lsof_exit(int code, std::string out, std::string err = {}) {
  ToolRun run;
  run.exited = true;
  run.exit_code = code;
  run.out = std::move(out);
  run.err = std::move(err);
  return run;
}

using Records = std::vector<PortOwnerRecord>;

struct LsofCase {
  const char* name;
  ToolRun run;
  Result<Records> expected;
};

TEST(PortOwners, LsofArgumentsAreTheFiveFixedOnes) {
  EXPECT_EQ(lsof_listener_args("127.0.0.1", 8000),
            (std::vector<std::string>{"lsof", "-nP", "-iTCP@127.0.0.1:8000", "-sTCP:LISTEN", "-F", "pcn"}));
}

TEST(PortOwners, ParsesCapturedLsofOutputs) {
  ToolRun killed;
  killed.signal = 9;
  const LsofCase cases[] = {
      {"nothing listens", lsof_exit(1, ""), Records{}},
      {"status 1 with a warning", lsof_exit(1, "", "lsof: WARNING: can't stat()\n"),
       fail("Listener inspection command failed.")},
      {"status 1 with output", lsof_exit(1, "p12\n"), fail("Listener inspection command failed.")},
      {"other status", lsof_exit(2, ""), fail("Listener inspection command failed.")},
      {"killed by a signal", killed, fail("Listener inspection command failed.")},
      {"invalid UTF-8", lsof_exit(0, "p12\ncb\xff\n"), fail("Listener inspection returned invalid text.")},
      {"one listener with fd lines", lsof_exit(0, "p4242\ncpython3\nf5\nn127.0.0.1:8000\n"),
       Records{{"4242", "python3", {"127.0.0.1:8000"}, ""}}},
      {"two listeners, names under the last p, CRLF",
       lsof_exit(0, "p1\r\ncone\r\nf3\r\nn127.0.0.1:8000\r\nf4\r\nn[::1]:8000\r\np2\r\nctwo\r\nctwo-b\r\nn*:8000\r\n"),
       Records{{"1", "one", {"127.0.0.1:8000", "[::1]:8000"}, ""}, {"2", "two-b", {"*:8000"}, ""}}},
      {"n and c before any p are ignored", lsof_exit(0, "cstray\nnstray\n\np7\n"), Records{{"7", "", {}, ""}}},
      {"leading plus", lsof_exit(0, "p+9\n"), Records{{"+9", "", {}, ""}}},
      {"empty p only record", lsof_exit(0, "p\ncx\nn127.0.0.1:1\n"),
       fail("Listener inspection returned invalid process records.")},
      {"empty p dropped beside a good one", lsof_exit(0, "p\ncx\np5\ncy\n"), Records{{"5", "y", {}, ""}}},
      {"non-numeric pid", lsof_exit(0, "p12a\n"), fail("Listener inspection returned invalid process records.")},
      {"pid over 32 bits", lsof_exit(0, "p4294967296\n"),
       fail("Listener inspection returned invalid process records.")},
      {"only fd lines", lsof_exit(0, "f3\n"), fail("Listener inspection returned invalid process records.")},
      {"blank output", lsof_exit(0, " \n\n"), Records{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_lsof_run(c.run);
    ASSERT_EQ(got.ok(), c.expected.ok()) << (got.ok() ? "" : got.error());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(PortOwners, ParsesPsParentAndExecutable) {
  struct Case {
    const char* out;
    std::optional<ParentAndExecutable> expected;
  };
  const Case cases[] = {
      {"    1 /opt/tarn/tarn-backend\n", ParentAndExecutable{1, "/opt/tarn/tarn-backend"}},
      {"  812   /Applications/Tarn Monitor.app/tarn-backend  \nsecond line\n",
       ParentAndExecutable{812, "/Applications/Tarn Monitor.app/tarn-backend"}},
      {"+3\tpython3", ParentAndExecutable{3, "python3"}},
      {"   42\n", std::nullopt},
      {"", std::nullopt},
      {"abc /bin/sh\n", std::nullopt},
      {"-1 /bin/sh\n", std::nullopt},
      {"4294967296 /bin/sh\n", std::nullopt},
      {"7 /bin/\xff" "x\n", ParentAndExecutable{7, "/bin/\xEF\xBF\xBDx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(parse_parent_and_executable(c.out), c.expected);
  }
}

TEST(PortOwners, PsArgumentsPerFlavour) {
  EXPECT_EQ(ps_parent_and_executable_args("12", PsFlavour::MacOs),
            (std::vector<std::string>{"ps", "-p", "12", "-o", "ppid=", "-o", "comm="}));
  EXPECT_EQ(ps_parent_and_executable_args("12", PsFlavour::Procps),
            (std::vector<std::string>{"ps", "-p", "12", "-o", "ppid=", "-o", "exe="}));
  EXPECT_EQ(ps_command_line_args("12"), (std::vector<std::string>{"ps", "-p", "12", "-o", "command="}));
  EXPECT_EQ(parse_command_line("  /usr/bin/python3 backend/app.py --port 1\n\n"),
            "/usr/bin/python3 backend/app.py --port 1");
}

TEST(PortOwners, ReadsARealListenerOfThisProcess) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener) << listener.error();
  auto port = local_port(listener->get());
  ASSERT_TRUE(port);

  auto owners = read_port_owners("127.0.0.1", *port);
  ASSERT_TRUE(owners) << owners.error();
  ASSERT_EQ(owners->size(), 1u);
  const auto& owner = owners->front();
  EXPECT_EQ(owner.pid, std::to_string(::getpid()));
  EXPECT_EQ(owner.names, (std::vector<std::string>{"127.0.0.1:" + std::to_string(*port)}));
  EXPECT_NE(owner.command_line.find("backend_supervision_tests"), std::string::npos) << owner.command_line;

  auto parent = read_process_ppid_and_exe(owner.pid);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->ppid, static_cast<uint32_t>(::getppid()));
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(parent->executable, std::string(self, static_cast<std::size_t>(n)));

  listener->reset();
  auto after = read_port_owners("127.0.0.1", *port);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->empty());
  EXPECT_FALSE(read_process_ppid_and_exe("999999999"));
  EXPECT_EQ(read_command_line("999999999"), "");
}

TEST(ToolRun, AToolThatHangsIsKilledAtItsLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto hung = run_tool({"sleep", "30"}, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "sleep did not finish within 300 ms");
  EXPECT_LT(took, std::chrono::seconds(20)) << "the caller was held by a hung tool";
  auto quick = run_tool({"printf", "ok"}, std::chrono::seconds(20));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "ok");
}

// Quitting ends a running inspection tool instead of waiting out its limit, and starts none.
TEST(ToolRun, AStopRequestKillsTheRunningTool) {
  testing::TempDir dir;
  const std::string started = dir / "started";
  std::stop_source quitting;
  std::jthread quit([&] {
    // Once the tool is running, however long a loaded machine takes to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    quitting.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = run_tool({"sh", "-c", ": > '" + started + "'; exec sleep 30"}, std::chrono::seconds(60),
                          quitting.get_token());
  ASSERT_FALSE(stopped) << "the tool ran to its end";
  EXPECT_TRUE(std::filesystem::exists(started)) << "the tool was stopped before it ran";
  EXPECT_EQ(stopped.error(), "sh was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the tool ran out its sleep";
  auto after = run_tool({"printf", "ok"}, std::chrono::seconds(20), quitting.get_token());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "printf was stopped");
  EXPECT_TRUE(run_tool({"printf", "ok"}, std::chrono::seconds(20), std::stop_source().get_token()));
}

}  // namespace
}  // namespace tarn::backend_supervision
