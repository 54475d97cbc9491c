// A frame file's live figures held against the reference of its kind that the run catalogue
// keeps: the summary of the frames read so far made and compared by analysis/summary.hpp, with
// the maps the page draws (pedestal shift, noise ratio, the reference's pedestal and noise).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/summary.hpp"
#include "monitor/model/watch.hpp"

namespace monitor::model {

struct Against {
  std::string key;  // the kind of file the reference is kept for
  long long reference_run = 0;
  std::string reference_file, reference_set;
  long long added = 0;    // the frames of the file the summary covers (0 to added - 1)
  analysis::Summary now;  // with its comparison against the reference and its verdicts
  // By pixel: now less the reference, now over it, and the reference's own.
  std::vector<float> shift, ratio, reference_pedestal, reference_noise;
};

// Compares the known frame files of a directory with their references, made anew at most when
// frames were added (and then at most every 2 s), shared by every page.
class References {
 public:
  References(Watcher& watcher, std::filesystem::path dir) : watcher_(watcher), dir_(std::move(dir)) {}
  // The comparison of file name; null, with why set, when there is no reference of its kind, no
  // summary of the reference, or no frame read yet.
  std::shared_ptr<const Against> against(std::string_view name, std::string& why);

 private:
  Watcher& watcher_;
  std::filesystem::path dir_;
  std::mutex mutex_;
  struct Made {
    std::string name;
    long long added = 0, run = 0;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const Against> made;
  };
  std::vector<Made> made_;  // a few files at most
};

}  // namespace monitor::model
