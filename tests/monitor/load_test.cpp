// daq_monitor under load: many clients for a few seconds while a recorder runs beside it on the
// emulated card. The server keeps answering every client, and the recorder keeps its speed: its
// time stays within a generous factor of its time without the monitor. The figures are printed.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "monitor/monitor_fixture.hpp"

namespace monitortest {
namespace {

// A recorder run of frames dense frames in dir; its time in seconds.
double record(const support::Workdir& dir, const std::string& label, int frames) {
  support::Child recorder = dir.start("grab_plain_tagged_dense", {label, std::to_string(frames)});
  const support::Result r = recorder.finish(180);
  EXPECT_FALSE(recorder.hung()) << "the recorder did not end within 180 s";
  EXPECT_EQ(r.status, 0) << r.err;
  fs::remove(dir.at(label + "_raw_d_" + std::to_string(frames) + ".bin"));
  return recorder.seconds();
}

struct Tally {
  std::atomic<long long> ok{0}, refused{0}, failed{0};
  std::mutex mutex;
  double worst = 0;  // slowest answer, seconds
};

TEST(MonitorLoad, ManyClientsBesideARecorder) {
  const int clients = 32;
#if defined(__SANITIZE_ADDRESS__)
  const int frames = 250;  // the sanitized recorder is slow, and its times tell little
#else
  const int frames = 1000;
#endif
  support::Workdir dir;
  record(dir, "warm", 50);  // the page cache and the utilities warm
  const double alone_before = record(dir, "alone", frames);

  Monitor monitor(dir.path());
  const std::string name = "watched_raw_d_" + std::to_string(frames) + ".bin";
  std::atomic<bool> done{false};
  std::vector<Tally> tallies(clients);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // Each client does what a page does, without the pauses: figures, list, picture, page.
      auto c = monitor.client();
      c->set_keep_alive(true);
      const std::string targets[] = {"/api/status?name=" + name, "/api/files", "/api/picture?name=" + name,
                                     "/api/status?name=" + name, "/",          "/api/log"};
      Tally& t = tallies[static_cast<std::size_t>(i)];
      for (std::size_t n = static_cast<std::size_t>(i); !done && Clock::now() - start < 60s; ++n) {
        const Clock::time_point sent = Clock::now();
        const httplib::Result r = c->Get(targets[n % std::size(targets)]);
        const double took = std::chrono::duration<double>(Clock::now() - sent).count();
        t.worst = std::max(t.worst, took);
        if (!r)
          ++t.failed;
        else if (r->status == 200 || (r->status == 404 && n % std::size(targets) != 4))
          ++t.ok;  // 404 while the recorder has not created its file yet
        else if (r->status == 503)
          ++t.refused;
        else
          ++t.failed;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  const double watched = record(dir, "watched", frames);
  done = true;
  for (std::thread& t : threads) t.join();
  const double loaded = std::chrono::duration<double>(Clock::now() - start).count();
  const double alone_after = record(dir, "after", frames);

  long long ok = 0, refused = 0, failed = 0;
  double worst = 0;
  int served = 0;
  for (const Tally& t : tallies) {
    ok += t.ok;
    refused += t.refused;
    failed += t.failed;
    worst = std::max(worst, t.worst);
    if (t.ok > 0) ++served;
  }
  const double alone = (alone_before + alone_after) / 2;
  std::printf(
      "load: %d clients for %.2f s: %lld answers (%.0f requests/s), %lld refused (503), %lld failed, "
      "slowest answer %.3f s\n",
      clients, loaded, ok, static_cast<double>(ok + refused) / loaded, refused, failed, worst);
  std::printf(
      "recorder grab_plain_tagged_dense, %d frames: %.3f s and %.3f s alone, %.3f s beside the loaded "
      "monitor (x%.2f)\n",
      frames, alone_before, alone_after, watched, watched / alone);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(served, clients) << "every client got answers";
  EXPECT_GT(ok, 1000);
  EXPECT_LT(watched, 3.0 * alone) << "the recorder kept its speed, within a generous factor";
}

}  // namespace
}  // namespace monitortest
