// Routes answered off the listener's thread: a streamed answer arrives
// whole (chunked, or closed-delimited for HTTP/1.0), a download for a
// client that does not read holds a bounded amount and is cut off like any
// other non-reader, the scrape is answered meanwhile, and a full pool says
// 503 at once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "metrics/http_server.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"

namespace smd::metrics {
namespace {

using namespace std::chrono_literals;
using raw_http::connect_to;
using raw_http::get;
using raw_http::read_answer;
using raw_http::send_all;
using raw_http::status_of;

// Rebuilds the body that the "/lines" handler writes row by row, so numbered_lines(2) is "row
// 0\nrow 1\n". The row text here and in that handler must stay the same, or the comparisons fail
// on a correct answer.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "row " + std::to_string(i) + "\n";
  return text;
}

HttpResponse text(std::string body) {
  HttpResponse response;
  response.body = std::move(body);
  return response;
}

// The scrape: answered at once, on the listener's own thread.
void add_scrape(HttpServer& server) {
  server.route(
      "/metrics", [](const HttpRequest&) { return text("smd_up 1\n"); },
      HttpServer::Room::reserved);
}

TEST(WorkerRoutes, AStreamedAnswerArrivesWholeInChunksAndTheConnectionServesAgain) {
  HttpServer server("127.0.0.1", 0);
  server.route_off_loop("/lines", [](const HttpRequest&, HttpAnswer& answer) {
    HttpResponse head;
    head.content_type = "text/csv";
    // A failed ASSERT inside the handler returns from the lambda only, so the test goes on and the
    // client sees a short body. These macros also need the lambda to return void.
    ASSERT_TRUE(answer.begin(head));
    // Each write is 10 bytes at most, yet the rows add up to 188,890 bytes, so the body has to be
    // put together from many small pieces.
    for (int i = 0; i < 20000; ++i) {
      ASSERT_TRUE(answer.write("row " + std::to_string(i) + "\n"));
    }
  });
  server.route_off_loop("/whole", [](const HttpRequest& request, HttpAnswer& answer) {
    answer.send(text("asked " + request.query + "\n"));
  });
  server.start();

  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(10, 0);
  for (int round = 0; round < 2; ++round) {  // the same kept-alive connection
    const httplib::Result lines = client.Get("/lines");
    ASSERT_TRUE(lines) << httplib::to_string(lines.error());
    EXPECT_EQ(lines->status, 200);
    EXPECT_EQ(lines->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(lines->body, numbered_lines(20000));
    const httplib::Result whole = client.Get("/whole?x=1");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "asked x=1\n");
  }

  // HTTP/1.0 knows no chunks: the body runs to the connection's end.
  const UniqueFd old_client = connect_to(server.port());
  ASSERT_TRUE(send_all(old_client.get(), "GET /lines HTTP/1.0\r\n\r\n"));
  const std::string answer = read_answer(old_client.get(), 10s);
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos);
  // The 4 skips the blank line that ends the head. The rest is compared byte for byte, so a chunk
  // size left in an HTTP/1.0 body would fail here even with the header absent.
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), numbered_lines(20000));
}

TEST(WorkerRoutes, AnAnswerThatFailsHalfwayIsCutShortNotPassedOffAsWhole) {
  HttpServer server("127.0.0.1", 0);
  server.route_off_loop("/fails", [](const HttpRequest&, HttpAnswer& answer) {
    // Once begin() has succeeded the answer is under way as a 200, so the throw below can no
    // longer become an error status. Only an incomplete body can tell the client.
    ASSERT_TRUE(answer.begin(HttpResponse{}));
    ASSERT_TRUE(answer.write(std::string(100000, 'x')));
    throw std::runtime_error("the file went away");
  });
  // Throws before begin(), while the status is still open: this failure becomes a 500 that carries
  // the exception's text.
  server.route_off_loop("/refuses", [](const HttpRequest&, HttpAnswer&) {
    throw std::runtime_error("cannot read the history");
  });
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(10, 0);
  // A Result is false when httplib got no complete response, so the check passes only if the
  // missing end of the body is noticed.
  const httplib::Result cut = client.Get("/fails");
  EXPECT_FALSE(cut) << "a cut-short answer read as complete";
  const httplib::Result refused = client.Get("/refuses");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_NE(refused->body.find("cannot read the history"), std::string::npos);
}

// The kernel's largest send buffer: what may sit in the server's socket
// beside the listener's own bound.
std::size_t largest_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  // The file holds the least, default and largest size in bytes. If it cannot be opened the reads
  // leave these values alone, and 4 MiB is returned.
  std::size_t least = 0, usual = 0, most = 4u << 20;
  in >> least >> usual >> most;
  return most;
}

TEST(WorkerRoutes, ADownloadNobodyReadsHoldsABoundedAmountWhileScrapesAreAnswered) {
  HttpServerOptions options;
  options.write_timeout = 60s;  // the download stays open through the scrapes
  auto server = std::make_unique<HttpServer>("127.0.0.1", 0, options);
  add_scrape(*server);
  // These are written on the worker's thread and read on the test's, hence atomic.
  std::atomic<std::size_t> produced{0};
  std::atomic<bool> running{false};
  std::atomic<bool> gave_up{false};
  server->route_off_loop("/huge", [&](const HttpRequest&, HttpAnswer& answer) {
    running = true;
    const std::string part(4096, 'r');
    bool open = answer.begin(HttpResponse{});
    // 1 GiB, were it all made: far beyond any buffer on the way.
    for (int i = 0; open && i < 262144; ++i) {
      open = answer.write(part);
      // Only accepted parts are counted, so the total is what the server took in before a write
      // was refused.
      if (open) produced += part.size();
    }
    gave_up = !open;
    running = false;
  });
  server->start();

  UniqueFd downloader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The receive buffer is set before connect() because the window is agreed from the handshake on.
  // Linux doubles the value asked for, so 16 KiB becomes 32 KiB, which the 4 * small in the bound
  // covers.
  const int small = 16 * 1024;
  ::setsockopt(downloader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(downloader.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(send_all(downloader.get(), get("/huge")));
  ASSERT_TRUE(eventually([&] { return running.load(); }));

  // Five scrapes of at most 5 s each take 25 s at worst, well inside the 60 s write timeout, so
  // the timeout cannot be what ends the download meanwhile.
  for (int scrape = 0; scrape < 5; ++scrape) {
    const UniqueFd scraper = connect_to(server->port());
    ASSERT_TRUE(send_all(scraper.get(), get("/metrics")));
    const std::string answer = read_answer(scraper.get(), 5s);
    EXPECT_EQ(status_of(answer), 200) << "scrape " << scrape << " not answered in 5 s";
    EXPECT_TRUE(running) << "the download ended before the scrape " << scrape;
  }
  // Stopped with the download still open: the worker is told, and returns.
  EXPECT_TRUE(running);
  // The checks after this rely on the destructor returning only when the handler has left. The
  // downloader's socket is still open here, so the refused write comes from the server stopping
  // and not from the client going away.
  server.reset();
  EXPECT_FALSE(running);
  EXPECT_TRUE(gave_up);
  // With a largest send buffer of 4 MiB this comes to 4,296,704 bytes plus answer_buffer_bytes, a
  // small fraction of the 1 GiB the handler would make if nothing held it back.
  const std::size_t bound =
      largest_send_buffer() + 4 * small + options.answer_buffer_bytes + 2 * 16 * 1024 + 4096;
  EXPECT_LE(produced.load(), bound) << "made and held for a client that reads nothing";
}

TEST(WorkerRoutes, ANonReaderOfADownloadIsCutOffAndItsWorkerServesTheNext) {
  HttpServerOptions options;
  options.write_timeout = 300ms;
  // With a single worker, "/small" can be answered only after the "/huge" handler has returned.
  options.worker_threads = 1;
  HttpServer server("127.0.0.1", 0, options);
  std::atomic<int> downloads_ended{0};
  server.route_off_loop("/huge", [&](const HttpRequest&, HttpAnswer& answer) {
    bool open = answer.begin(HttpResponse{});
    for (int i = 0; open && i < 262144; ++i) open = answer.write(std::string(4096, 'r'));
    ++downloads_ended;
  });
  server.route_off_loop(
      "/small", [](const HttpRequest&, HttpAnswer& answer) { answer.send(text("small\n")); });
  server.start();
  // Stays open and unread to the end of the test, so it is the write timeout that frees the
  // worker, not a closed connection.
  const UniqueFd idle = connect_to(server.port());
  ASSERT_TRUE(send_all(idle.get(), get("/huge")));
  ASSERT_TRUE(eventually([&] { return downloads_ended == 1; }))
      << "the worker was never let go of a client that reads nothing";
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(10, 0);
  const httplib::Result next = client.Get("/small");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small\n");
}

TEST(WorkerRoutes, WithEveryWorkerBusyAndTheQueueFullARequestIsToldToComeBack) {
  HttpServerOptions options;
  options.worker_threads = 1;
  options.worker_queue = 1;
  HttpServer server("127.0.0.1", 0, options);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  server.route_off_loop("/slow", [&](const HttpRequest&, HttpAnswer& answer) {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test read started. The queued request gets here
    // after the release, finds the condition already true and does not block.
    changed.wait(lock, [&] { return released; });
    answer.send(text("done\n"));
  });
  server.start();
  const UniqueFd running = connect_to(server.port());
  ASSERT_TRUE(send_all(running.get(), get("/slow")));
  {
    // The first request must be inside its handler before the second is sent, so that the second
    // takes the one queue place. The condition is checked under the mutex, so a start before this
    // wait is not missed.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started == 1; }));
  }
  const UniqueFd queued = connect_to(server.port());
  ASSERT_TRUE(send_all(queued.get(), get("/slow")));
  // One request now holds the worker and one the queue, which leaves no place for this third one.
  const UniqueFd refused = connect_to(server.port());
  ASSERT_TRUE(send_all(refused.get(), get("/slow")));
  const std::string busy = read_answer(refused.get(), 10s);
  EXPECT_EQ(status_of(busy), 503) << busy;
  // The line end is part of the search, so a value such as 10 would not match.
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  {
    // Set under the mutex, so the handler cannot check the flag, miss the change and then sleep
    // through the notification.
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(status_of(read_answer(running.get(), 10s)), 200);
  // The queued request was kept, not dropped: it runs once the first has let go of the worker.
  EXPECT_EQ(status_of(read_answer(queued.get(), 10s)), 200);
}

}  // namespace
}  // namespace smd::metrics
