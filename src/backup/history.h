// The sync history: which file was sent with which modification time. The whole history lives in
// sync_history.json; while a run uploads, each finished file is added as one line to the journal beside it
// (sync_history.journal), brought to the disk in groups, and the journal is folded back into
// sync_history.json at the end of the run, now and then during a long one, and at the next load after a
// kill.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/store.h"

namespace kelo::backup {

// sync_history.journal in the application folder (the folder is not created).
std::filesystem::path sync_journal_file();

// The complete history (file key -> modification time as a double): sync_history.json with the journal's
// lines replayed over it; an empty object when neither holds anything. A journal left by a killed run is
// folded into sync_history.json on the way (unless a run is recording right now).
store::Json load_sync_history();
// The complete history kept in the application folder `app_dir` (as load_sync_history returns it), read
// without changing either file: for a reader beside a program that may be recording.
store::Json read_sync_history(const std::filesystem::path& app_dir);

// sync_history.json that is there but holds no history object (cut short, overwritten, not JSON) is not
// overwritten by the next save: load_sync_history() and History move it to sync_history.json.damaged
// (replacing an older one) and print one "[history] ..." line; the history is then empty, so every file
// is sent again (as an update where its copy is on Drive).
std::filesystem::path damaged_history_file();

// The history of a run could not be kept: "The backup history could not be saved: {cause}", the cause
// as the system gives it ("No space left on device").
class HistoryError : public std::runtime_error {
 public:
  explicit HistoryError(const std::string& cause);
};

// A run's journal is folded into sync_history.json once it holds this many lines and at least as many as
// the file held at the last fold: the file is rewritten a number of times that grows with the logarithm of
// the history, and the journal a killed run leaves stays short to replay.
inline constexpr std::size_t HISTORY_FOLD_LINES = 4096;

// How often at most a run's journal is synced to the disk while lines keep coming (one fdatasync per file
// was most of the cost of a first backup of small files). A line is written whole before record()
// returns, so a kill loses none; a power cut can lose the lines of the last interval, and each such file
// is then sent again as an update of the same Drive file, never as a second copy.
inline constexpr std::chrono::milliseconds HISTORY_SYNC_INTERVAL{300};

// The history of one run. Loading it makes sync_history.json complete; each record() is in the journal's
// file before it returns and on the disk within HISTORY_SYNC_INTERVAL; close() (or the destructor) folds
// the run's journal into sync_history.json (synced), or syncs the journal when the fold fails.
class History {
 public:
  explicit History(std::size_t fold_lines = HISTORY_FOLD_LINES);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Exact equality on purpose: the stored value is the very double read from the file system last time.
  bool unchanged(const std::string& key, double mtime) const;
  // Records one uploaded file: in memory at once (a hashed lookup), in the journal as one line (synced
  // with the lines around it). Throws HistoryError when the line cannot be written, when a sync of the
  // journal since the last record failed, or when a fold it was due for failed.
  void record(const std::string& key, double mtime);
  // Folds the journal into sync_history.json and lets go of the journal; later records are not kept.
  // When sync_history.json cannot be written, the journal stays (synced) and the next load folds it; one
  // "[history] ..." line says so. Throws HistoryError when the journal's last lines cannot be synced
  // either. The destructor closes too, printing that line instead of throwing.
  void close();

  std::size_t size() const;
  // How many times this run has rewritten sync_history.json whole (for tests).
  std::size_t folds() const;
  // How many times this run has synced its journal to the disk (for tests).
  std::size_t journal_syncs() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelo::backup
