// Following a run's output files while they grow, on a thread of its own: each file's bytes are
// hashed, its complete text frames checked and the physics of its frames accumulated (the
// figures of its summary) as they arrive, so that recording the files at the end of the run
// costs next to nothing. A file that does not simply grow (it shrinks, is
// replaced, or is found damaged) is read again in full at the end instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "analysis/physics.hpp"
#include "catalogue/catalogue.hpp"
#include "run/outputs.hpp"

namespace run {

class Follower {
 public:
  // Starts following outputs; before holds how each was before the run. The samples of their
  // frames split by rule (the program's, analysis::split_rule_of), else by each file's name.
  Follower(std::vector<ProgramFile> outputs, std::vector<Before> before,
           std::optional<analysis::SampleRule> rule = std::nullopt);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Once the program has ended: the records of the files the run wrote, in the order of the
  // outputs.
  std::vector<catalogue::FileRecord> finish();
  // After finish: the physics of every frame of the file named name as it stands, when the
  // follower read them all as the file grew; nothing when it did not (the file was replaced,
  // cut or damaged, or its name tells no rule of its samples).
  const analysis::FramePhysics* physics(const std::string& name) const;

  struct File;

 private:
  void work();

  std::vector<File> files_;
  std::unique_ptr<char[]> buffer_;
  std::mutex mutex_;                 // held by whoever looks at the files
  bool stop_ = false;                // the run is over: the thread looks no more
  std::atomic<bool> ending_{false};  // the last look is waiting: the thread lets go of the files at once
  std::condition_variable wake_;     // ends the thread's pause at once
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace run
