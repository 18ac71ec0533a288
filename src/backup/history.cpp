// The history in memory (the ordered object of the file with a hash index of its members), the journal
// of a run's uploads, and the folding of the journal into sync_history.json.
#include "backup/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/console.h"
#include "util/file.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace kelo::backup {
namespace {

using store::Json;
using Members = Json::object_t::Container;

// Guards both files. Runs never overlap in the program; should two ever do, each folds only what is
// safe: the last one to close folds both files as they are on disk.
std::mutex history_mutex;
int recording = 0;                   // open History objects
bool recordings_overlapped = false;  // two were open at once since `recording` was last 0

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

void report(const std::exception& e) {
  util::console_line("history", std::string("Failed to save sync history: ") + e.what());
}

// The cause of a failure to write, as the system words it.
std::string cause_of(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
  return e.what();
}

// One entry of a history as the program writes it, read in one pass: its key as a place in the text it
// was read from, and its number as the general reader keeps it (an unsigned integer or a double).
struct PlainEntry {
  std::size_t key_at = 0;
  std::size_t key_size = 0;
  bool integer = false;
  std::uint64_t whole = 0;
  double value = 0;
};

// Positions of keys in a table by the keys' hashes: open addressing in a power-of-two array, with each
// position's hash kept, so that a lookup costs one hash of the key, no allocation and in most cases one
// comparison of keys. `key_of(position)` gives the key at a position.
class KeyIndex {
 public:
  void reserve(std::size_t entries) {
    std::size_t slots = 16;
    while (slots < entries * 2) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
    hashes_.reserve(entries);
  }

  template <class KeyOf>
  std::optional<std::size_t> find(std::string_view key, const KeyOf& key_of) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const std::size_t held = slots_[slot];
      if (held == 0) return std::nullopt;
      if (hashes_[held - 1] == hash && key_of(held - 1) == key) return held - 1;
    }
  }

  // Adds the key at `position` (the next one: positions are added in order). False, and nothing added,
  // when that key is there already.
  template <class KeyOf>
  bool insert(std::size_t position, const KeyOf& key_of) {
    const std::string_view key = key_of(position);
    const std::size_t hash = std::hash<std::string_view>{}(key);
    if ((hashes_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      const std::size_t held = slots_[slot];
      if (hashes_[held - 1] == hash && key_of(held - 1) == key) return false;
    }
    // A repeated key leaves a hash at its position that no slot names.
    hashes_.resize(position + 1, 0);
    hashes_[position] = hash;
    slots_[slot] = position + 1;
    return true;
  }

  void clear() {
    slots_.clear();
    hashes_.clear();
  }

 private:
  void rehash(std::size_t slots) {
    std::vector<std::size_t> fresh(slots, 0);
    const std::size_t mask = slots - 1;
    for (const std::size_t held : slots_) {
      if (held == 0) continue;
      std::size_t slot = hashes_[held - 1] & mask;
      while (fresh[slot] != 0) slot = (slot + 1) & mask;
      fresh[slot] = held;
    }
    slots_ = std::move(fresh);
  }

  std::vector<std::size_t> slots_;   // position + 1, 0 for a free slot
  std::vector<std::size_t> hashes_;  // by position
};

// The history object in the order the file keeps it (keys read first, new keys after; a key set again
// keeps its place), with every key found by one hash lookup. A history as the program writes it stays the
// text it was read from with the places of its entries until something changes it or asks for the object
// (a run over unchanged files never does), so that a large history costs no allocation per entry.
class Table {
  // The key at a position, for the index.
  const Members& members() const { return object_.get_ref<const Json::object_t&>(); }
  Members& members() { return object_.get_ref<Json::object_t&>(); }
  auto plain_key() const {
    return [this](std::size_t i) {
      return std::string_view(text_).substr(plain_[i].key_at, plain_[i].key_size);
    };
  }
  auto json_key() const {
    return [this](std::size_t i) { return std::string_view(members()[i].first); };
  }

 public:
  explicit Table(Json object) : object_(object.is_object() ? std::move(object) : Json::object()) {
    index_.reserve(members().size());
    for (std::size_t i = 0; i < members().size(); ++i) repeats_ = !index_.insert(i, json_key()) || repeats_;
  }
  Table(std::string text, std::vector<PlainEntry> entries)
      : text_(std::move(text)), plain_(std::move(entries)), is_plain_(true) {
    index_.reserve(plain_.size());
    for (std::size_t i = 0; i < plain_.size(); ++i) repeats_ = !index_.insert(i, plain_key()) || repeats_;
  }
  // Whether a key came twice in what it was made from (only the first one is found).
  bool repeats() const { return repeats_; }
  // The text it was made from, while nothing has changed it.
  const std::string& text() const { return text_; }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The number kept for `key`; nullopt when the key is not there or holds no number.
  std::optional<double> find(std::string_view key) const {
    if (is_plain_) {
      const auto at = index_.find(key, plain_key());
      if (!at) return std::nullopt;
      const PlainEntry& entry = plain_[*at];
      return entry.integer ? static_cast<double>(entry.whole) : entry.value;
    }
    const auto at = index_.find(key, json_key());
    if (!at) return std::nullopt;
    const Json& value = members()[*at].second;
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
  }

  void set(const std::string& key, Json value) {
    make_object();
    if (const auto at = index_.find(key, json_key())) {
      members()[*at].second = std::move(value);
      return;
    }
    members().emplace_back(key, std::move(value));
    index_.insert(members().size() - 1, json_key());
  }

  const Json& object() {
    make_object();
    return object_;
  }
  std::size_t size() const { return is_plain_ ? plain_.size() : members().size(); }
  // The object itself; the table is empty afterwards.
  Json take() {
    make_object();
    index_.clear();
    Json out = std::move(object_);
    object_ = Json::object();
    return out;
  }

 private:
  // The object as the general reader would have made it, member by member in the same places, so that
  // the index stays as it is.
  void make_object() {
    if (!is_plain_) return;
    Json object = Json::object();
    Members& members = object.get_ref<Json::object_t&>();
    members.reserve(plain_.size());
    for (const PlainEntry& entry : plain_) {
      std::string key = text_.substr(entry.key_at, entry.key_size);
      if (entry.integer)
        members.emplace_back(std::move(key), Json(entry.whole));
      else
        members.emplace_back(std::move(key), Json(entry.value));
    }
    object_ = std::move(object);
    is_plain_ = false;
    text_ = std::string();
    plain_ = std::vector<PlainEntry>();
  }

  Json object_ = Json::object();
  std::string text_;
  std::vector<PlainEntry> plain_;
  bool is_plain_ = false;
  KeyIndex index_;
  bool repeats_ = false;
};

// Applies the journal's complete lines to `table`. A line is a JSON array [key, modification time]; a
// torn last line (a kill in the middle of a write) and any line that is not such a pair are passed over.
// Returns how many lines were applied, or nullopt when there is no journal.
std::optional<std::size_t> replay_journal(const fs::path& path, Table& table) {
  const std::optional<std::string> text = util::read_file(path);
  if (!text) return std::nullopt;
  std::size_t applied = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    if (end == start) continue;
    const std::optional<Json> line = store::read_json_text(text->substr(start, end - start));
    if (!line || !line->is_array() || line->size() != 2 || !(*line)[0].is_string() || !(*line)[1].is_number())
      continue;
    table.set((*line)[0].get_ref<const std::string&>(), (*line)[1]);
    ++applied;
  }
  return applied;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Brings the journal's lines to the disk in groups: at most one fdatasync per HISTORY_SYNC_INTERVAL while
// lines keep coming, none while none do, and one for the lines still waiting when it stops. A line is
// written whole with one write() before record() returns, so a killed process loses none; only a power cut
// can take the lines of the last interval, and each of those files is then sent again as an update of the
// same Drive file.
class JournalSyncer {
 public:
  explicit JournalSyncer(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~JournalSyncer() { stop(); }
  JournalSyncer(const JournalSyncer&) = delete;
  JournalSyncer& operator=(const JournalSyncer&) = delete;

  // A line went into the journal's file: it reaches the disk within the interval. Only the first line
  // of a group wakes the thread; the others find it waiting for the interval's end already.
  void written() {
    bool first;
    {
      const std::lock_guard lock(mutex_);
      first = !pending_;
      pending_ = true;
    }
    if (first) wake_.notify_one();
  }

  // Ends the thread; lines still waiting are synced first unless `sync_rest` is false (the journal is
  // gone). Returns the errno of the first sync that failed, 0 when none did.
  int stop(bool sync_rest = true) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return error_;
      stopping_ = true;
      if (!sync_rest) pending_ = false;
    }
    wake_.notify_one();
    thread_.join();
    return error_;
  }

  // The errno of the first sync that failed, 0 when none did.
  int error() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }
  std::size_t syncs() const {
    const std::lock_guard lock(mutex_);
    return syncs_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    // No sync has happened yet: the first group waits one interval like every later one.
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (!pending_) return;  // stopping, nothing waits
      if (!stopping_) {
        wake_.wait_until(lock, last + HISTORY_SYNC_INTERVAL, [this] { return stopping_; });
        if (!pending_) continue;  // stopped without a final sync
      }
      pending_ = false;
      lock.unlock();
      const int rc = ::fdatasync(fd_);
      const int err = rc == 0 ? 0 : errno;
      lock.lock();
      last = std::chrono::steady_clock::now();
      ++syncs_;
      if (err != 0 && error_ == 0) error_ = err;
    }
  }

  const int fd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::size_t syncs_ = 0;
  std::thread thread_;  // last: starts once everything above exists
};

struct Paths {
  fs::path file;
  fs::path journal;
};

// A journal line's entry, [key, time], as dump_json writes that array; a key of printable ASCII without a
// quote or a backslash (most of them) goes in as it is, without the array being built around a copy of
// it.
void append_entry(std::string& line, const std::string& key, const Json& value) {
  if (!util::json_plain_text(key)) {
    line += store::dump_json(Json::array({key, value}));
    return;
  }
  line.reserve(line.size() + key.size() + 32);
  line += "[\"";
  line += key;
  line += "\", ";
  line += store::dump_json(value);
  line += ']';
}

std::optional<Paths> history_paths() {
  try {
    return Paths{store::sync_history_file(), sync_journal_file()};
  } catch (const std::exception&) {
    return std::nullopt;  // no application folder known: nothing was uploaded yet as far as we can tell
  }
}

// The history as the program writes it, read in one pass: an object of keys in printable ASCII without
// escapes, each with a plain number. Nullopt for anything else (escapes, other values, a damaged text),
// which the general reader then judges; a key given twice is the caller's to notice. A history of 200,000
// entries takes a few milliseconds here, and ten times that through the general reader.
std::optional<std::vector<PlainEntry>> parse_plain_history(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::vector<PlainEntry> entries;
  entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  skip_space();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const std::size_t key_start = ++i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
        ++i;
      }
      if (i >= text.size()) return std::nullopt;
      PlainEntry entry;
      entry.key_at = key_start;
      entry.key_size = i - key_start;
      ++i;
      skip_space();
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      skip_space();
      // A number as JSON writes it: digits, then perhaps a fraction and an exponent; no sign.
      const std::size_t number_start = i;
      if (i < text.size() && text[i] == '0') {
        ++i;
      } else {
        if (i >= text.size() || text[i] < '1' || text[i] > '9') return std::nullopt;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      }
      bool integer = true;
      if (i < text.size() && text[i] == '.') {
        integer = false;
        const std::size_t digits = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits) return std::nullopt;
      }
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        integer = false;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits) return std::nullopt;
      }
      const std::string_view number = text.substr(number_start, i - number_start);
      if (integer) {
        // As the general reader keeps them: an unsigned integer (longer ones are left to it).
        if (number.size() > 18) return std::nullopt;
        entry.integer = true;
        std::from_chars(number.data(), number.data() + number.size(), entry.whole);
      } else {
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), entry.value);
        if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
      }
      entries.push_back(entry);
      skip_space();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip_space();
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space();
  if (i != text.size()) return std::nullopt;
  return entries;
}

// The history object that `text` holds, or nullopt when it holds none.
std::optional<Json> parse_history(const std::string& text) {
  std::optional<Json> value = store::read_json_text(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// sync_history.json with the journal replayed over it. With `fold`, a journal that was there is folded into
// the file and removed, so that the file alone is the whole history again. Call with history_mutex held.
// sync_history.json when it is there but holds no history object: moved aside so that no save overwrites
// it. Call with history_mutex held.
void keep_damaged_aside(const fs::path& file) {
  const fs::path aside = fs::path(file).concat(".damaged");
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    util::console_line("history", "The backup history " + file.string() + " cannot be read, nor moved to " +
                                      aside.filename().string() + ": " + std::strerror(errno));
    return;
  }
  sync_dir(file.parent_path());
  util::console_line("history", "The backup history " + file.string() + " cannot be read: it is kept as " +
                                    aside.filename().string() + ", and every file is sent again");
}

std::unique_ptr<Table> finish_load(const std::optional<Paths>& paths, bool fold,
                                   std::unique_ptr<Table> table);

std::unique_ptr<Table> load_locked(const std::optional<Paths>& paths, bool fold) {
  std::optional<Json> stored;
  if (paths) {
    // A file that cannot be read (or is not there) cannot be judged, and stays.
    if (std::optional<std::string> text = util::read_file(paths->file)) {
      if (std::optional<std::vector<PlainEntry>> entries = parse_plain_history(*text)) {
        auto table = std::make_unique<Table>(std::move(*text), std::move(*entries));
        if (!table->repeats()) return finish_load(paths, fold, std::move(table));
        // A key given twice keeps its first place and its last value: the general reader knows how.
        stored = parse_history(table->text());
        if (!stored) return finish_load(paths, fold, std::move(table));
      } else {
        stored = parse_history(*text);
        if (!stored && fold) keep_damaged_aside(paths->file);
      }
    }
  }
  return finish_load(paths, fold, std::make_unique<Table>(stored ? std::move(*stored) : Json::object()));
}

// The journal replayed over `table`, and folded when `fold` says so.
std::unique_ptr<Table> finish_load(const std::optional<Paths>& paths, bool fold,
                                   std::unique_ptr<Table> table) {
  if (!paths) return table;
  const std::optional<std::size_t> replayed = replay_journal(paths->journal, *table);
  if (!replayed || !fold) return table;
  try {
    if (*replayed > 0) {
      store::get_appdata_dir();
      store::write_file_atomic(paths->file, store::dump_json(table->object()));
    }
    ::unlink(paths->journal.c_str());
  } catch (const std::exception& e) {
    report(e);  // the journal stays and is replayed again next time
  }
  return table;
}

}  // namespace

fs::path sync_journal_file() {
  return store::appdata_dir_path() / "sync_history.journal";
}

Json load_sync_history() {
  const std::optional<Paths> paths = history_paths();
  const std::lock_guard lock(history_mutex);
  return load_locked(paths, recording == 0)->take();
}

Json read_sync_history(const fs::path& app_dir) {
  const std::optional<Paths> paths = Paths{app_dir / "sync_history.json", app_dir / "sync_history.journal"};
  const std::lock_guard lock(history_mutex);
  return load_locked(paths, false)->take();
}

fs::path damaged_history_file() {
  return fs::path(store::sync_history_file()).concat(".damaged");
}

HistoryError::HistoryError(const std::string& cause)
    : std::runtime_error("The backup history could not be saved: " + cause) {}

struct History::State {
  std::optional<Paths> paths;
  std::unique_ptr<Table> table;
  bool open = true;
  int journal = -1;                 // opened at the first record
  bool start_with_newline = false;  // a write failed half-way: end that line before the next
  std::size_t journal_lines = 0;    // since the last fold
  std::size_t fold_lines = HISTORY_FOLD_LINES;
  std::size_t fold_at = HISTORY_FOLD_LINES;
  std::size_t folds = 0;
  std::unique_ptr<JournalSyncer> syncer;  // while the journal is open
  int reported_sync_error = 0;
  std::size_t syncs = 0;  // of journals closed already

  void open_journal() {
    const fs::path& path = paths->journal;
    store::get_appdata_dir();
    journal = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (journal < 0) fail("Cannot write", path, errno);
    struct stat st {};
    if (::fchmod(journal, 0600) != 0 || ::fstat(journal, &st) != 0) fail("Cannot write", path, errno);
    // A journal that stayed (a fold that failed) may end in a torn line: end it, so it stays one bad line.
    char last = '\n';
    if (st.st_size > 0 && ::pread(journal, &last, 1, st.st_size - 1) == 1 && last != '\n')
      start_with_newline = true;
    // The journal's name must last as long as its lines.
    sync_dir(path.parent_path());
    syncer = std::make_unique<JournalSyncer>(journal);
  }

  void append(const std::string& key, const Json& value) {
    if (!paths) throw std::runtime_error("no application folder");
    if (journal < 0) open_journal();
    std::string line = start_with_newline ? "\n" : "";
    append_entry(line, key, value);
    line += '\n';
    start_with_newline = true;
    if (!util::write_all(journal, line)) fail("Cannot write", paths->journal, errno);
    start_with_newline = false;
    ++journal_lines;
    syncer->written();
    check_syncs();
  }

  // A sync that failed is said once; the lines stay in the journal and the fold at the end writes them.
  void check_syncs() {
    const int err = syncer ? syncer->error() : 0;
    if (err != 0 && reported_sync_error == 0) {
      reported_sync_error = err;
      fail("Cannot write", paths->journal, err);
    }
  }

  // The file rewritten from memory and the journal emptied; only while this is the one run recording.
  void fold() {
    store::get_appdata_dir();
    store::write_file_atomic(paths->file, store::dump_json(table->object()));
    ++folds;
    journal_lines = 0;
    fold_at = std::max(fold_lines, table->size());
    if (journal >= 0 && ::ftruncate(journal, 0) != 0) fail("Cannot write", paths->journal, errno);
  }

  bool alone() const { return recording == 1 && !recordings_overlapped; }
};

History::History(std::size_t fold_lines) : state_(std::make_unique<State>()) {
  state_->paths = history_paths();
  state_->fold_lines = state_->fold_at = std::max<std::size_t>(fold_lines, 1);
  const std::lock_guard lock(history_mutex);
  state_->table = load_locked(state_->paths, recording == 0);
  if (++recording > 1) recordings_overlapped = true;
}

History::~History() {
  try {
    close();
  } catch (const HistoryError&) {
    // Said on the console already; what the journal holds is folded at the next load.
  }
}

bool History::unchanged(const std::string& key, double mtime) const {
  const std::optional<double> value = state_->table->find(key);
  return value && *value == mtime;
}

void History::record(const std::string& key, double mtime) {
  const std::lock_guard lock(history_mutex);
  State& s = *state_;
  s.table->set(key, Json(mtime));
  if (!s.open) return;
  try {
    s.append(key, Json(mtime));
    if (s.journal_lines >= s.fold_at && s.alone()) s.fold();
  } catch (const std::exception& e) {
    report(e);
    throw HistoryError(cause_of(e));
  }
}

void History::close() {
  const std::lock_guard lock(history_mutex);
  State& s = *state_;
  if (!s.open) return;
  s.open = false;
  bool journal_gone = false;
  try {
    if (s.journal >= 0 && recording == 1) {
      if (!recordings_overlapped) {
        if (s.journal_lines > 0) s.fold();
        ::unlink(s.paths->journal.c_str());
        journal_gone = true;
      } else {
        // Another run wrote too: what both wrote is on disk, not in this run's memory.
        load_locked(s.paths, true);
      }
    }
    // Otherwise another run is still recording, and the last one to close folds.
  } catch (const std::exception& e) {
    report(e);  // the journal stays and is replayed at the next load
  }
  // The run's last lines reach the disk now, unless the file holds them and the journal is gone.
  // A fold that failed loses nothing while the journal holds the lines; lines that may not be on the disk
  // are a history that could not be saved.
  std::optional<std::string> failure;
  if (s.syncer) {
    s.syncer->stop(!journal_gone);
    try {
      if (!journal_gone) s.check_syncs();
    } catch (const std::exception& e) {
      report(e);
      failure = cause_of(e);
    }
    s.syncs += s.syncer->syncs();
    s.syncer.reset();
  }
  if (s.journal >= 0) ::close(s.journal);
  s.journal = -1;
  if (--recording == 0) recordings_overlapped = false;
  if (failure) throw HistoryError(*failure);
}

std::size_t History::size() const {
  return state_->table->size();
}

std::size_t History::folds() const {
  return state_->folds;
}

std::size_t History::journal_syncs() const {
  const std::lock_guard lock(history_mutex);
  return state_->syncs + (state_->syncer ? state_->syncer->syncs() : 0);
}

}  // namespace kelo::backup
