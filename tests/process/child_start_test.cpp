// The fixtures that start children and hand out ports, held to what the
// tests rely on: a child starts whatever locks the test's other threads
// hold, and a port handed out stays refused and is nobody else's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "support/host_process.h"
#include "support/mqtt_broker.h"

namespace {

// Another thread of the test holding standard output's stdio lock while a
// child is started, as gtest's or a fixture's printing thread may: nothing
// between starting and exec may wait for it (a child forked with the lock
// held would wait for ever, a flush in the parent until the holder lets go).
TEST(ChildStart, DoesNotWaitForALockAnotherThreadHolds) {
  TempFolder folder("smd-child-start");
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    flockfile(stdout);
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    funlockfile(stdout);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  std::future<int> status = std::async(std::launch::async, [&] {
    ChildProcess child(folder, {"true"}, "true");
    return child.wait(std::chrono::seconds(20));
  });
  const bool started = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_TRUE(started) << "starting the child waited for the stdout lock";
  EXPECT_EQ(status.get(), 0);
}

// A program that is not there: the status a shell gives, and the reason.
TEST(ChildStart, AMissingProgramIsStatus127WithTheReason) {
  TempFolder folder("smd-child-start");
  const ChildRun run = run_child(folder, {"no-such-program-here"}, "missing");
  EXPECT_EQ(run.status, 127);
  EXPECT_NE(run.err.find("no-such-program-here did not start: No such file or directory"),
            std::string::npos)
      << run.err;
}

// The variables a child is given, set and removed, reach it.
TEST(ChildStart, GivesTheChildItsEnvironment) {
  TempFolder folder("smd-child-start");
  ::setenv("SMD_CHILD_START_GONE", "x", 1);
  ChildProcess child(
      folder, {"env"}, "env",
      ChildEnvironment{{"SMD_CHILD_START_SET", "a b"}, {"SMD_CHILD_START_GONE", std::nullopt}});
  ASSERT_EQ(child.wait(), 0) << child.err();
  ::unsetenv("SMD_CHILD_START_GONE");
  EXPECT_NE(child.out().find("\nSMD_CHILD_START_SET=a b\n"), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find("SMD_CHILD_START_GONE"), std::string::npos) << child.out();
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port handed out is refused, no other socket can bind it plainly, and a
// server that binds with SO_REUSEADDR, as mosquitto does, can listen there.
TEST(FreeLocalPort, StaysRefusedAndIsTakenOnlyByTheServerMeantForIt) {
  const int port = free_local_port();
  EXPECT_FALSE(port_accepts(port));

  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "another socket took port " << port;
  close(other);

  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(server, 1), 0);
  EXPECT_TRUE(port_accepts(port));
  close(server);
  EXPECT_FALSE(port_accepts(port)) << "the port is held again once the server is gone";
}

}  // namespace
