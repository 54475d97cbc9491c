// daq_monitor under load: many clients while a recorder runs beside it on the emulated card. The
// server keeps answering every client, none of them fails, and the recorder's run is whole.
// What the monitor costs the recorder is measured in bench/monitor_cost.py, not here.
#include <atomic>
#include <cstdlib>

#include "formats/layout.hpp"
#include "monitor/monitor_fixture.hpp"

namespace monitortest {
namespace {

struct Tally {
  std::atomic<long long> ok{0}, refused{0}, failed{0};
};

TEST(MonitorLoad, ManyClientsBesideARecorder) {
  const int clients = 32;
  const int frames = 250;
  support::Workdir dir;
  Monitor monitor(dir.path());
  const std::string name = "watched_raw_d_" + std::to_string(frames) + ".bin";
  std::atomic<bool> done{false};
  std::vector<Tally> tallies(clients);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // Each client does what a page does, without the pauses: figures, list, the samples it
      // draws, page; until the recorder has ended and it has had an answer.
      auto c = monitor.client();
      c->set_keep_alive(true);
      const std::string targets[] = {"/api/status?name=" + name, "/api/files", "/api/samples?name=" + name,
                                     "/api/status?name=" + name, "/",          "/api/log"};
      Tally& t = tallies[static_cast<std::size_t>(i)];
      for (std::size_t n = static_cast<std::size_t>(i);
           (!done || t.ok == 0) && Clock::now() - start < patience; ++n) {
        const httplib::Result r = c->Get(targets[n % std::size(targets)]);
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
  support::Child recorder = dir.start("grab_plain_tagged_dense", {"watched", std::to_string(frames)});
  const support::Result recorded = recorder.finish();
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(recorder.hung()) << "the recorder did not end within " << support::patience << " s";
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(fs::file_size(dir.at(name)), static_cast<std::uintmax_t>(frames) * formats::dense::frame_bytes);

  long long ok = 0, refused = 0, failed = 0;
  int served = 0;
  for (const Tally& t : tallies) {
    ok += t.ok;
    refused += t.refused;
    failed += t.failed;
    if (t.ok > 0) ++served;
  }
  std::printf(
      "load: %d clients beside a recorder of %d dense frames: %lld answers, %lld refused (503), %lld "
      "failed\n",
      clients, frames, ok, refused, failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(served, clients) << "every client got answers";
}

}  // namespace
}  // namespace monitortest
