// What a run spends per uploaded file on its name: the MIME type guessed from it (content_type_for) and
// the name on Drive (drive_name, whose SHA-256 tag only names that are not valid UTF-8 need). Prints the
// first call's time (which loads what the guess needs) and then nanoseconds per call, the median of a few
// rounds over a mix of names.
//
//   bench_file_names [calls per round]
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bench_common.h"

namespace kelo::bench {
namespace {

const std::vector<std::string> kNames = {
    "report.xlsx", "IMG_0001.JPG",      "holiday.png",  "notes.txt", "film.mp4",  "archive.tar.gz",
    "caf\xE9.pdf", "data.kelo-unknown", "no-extension", "Makefile",  "a\xFF.txt", ".profile",
};

template <typename F>
double ns_per_call(F call, long calls) {
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) sink += call(kNames[static_cast<std::size_t>(i) % kNames.size()]).size();
    rounds.push_back(ms_since(start) * 1e6 / static_cast<double>(calls));
    if (sink == 0) throw std::runtime_error("no names came back");
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

int run(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  const auto first = Clock::now();
  const std::string type = backup::content_type_for("report.xlsx");
  std::printf("content_type_for first call: %.2f ms (%s)\n", ms_since(first), type.c_str());
  std::printf("content_type_for: %.0f ns per call\n",
              ns_per_call([](const std::string& n) { return backup::content_type_for(n); }, calls));
  std::printf("drive_name: %.0f ns per call\n",
              ns_per_call([](const std::string& n) { return backup::drive_name(n); }, calls));
  return 0;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::main_of("bench_file_names", kelo::bench::run, argc, argv);
}
