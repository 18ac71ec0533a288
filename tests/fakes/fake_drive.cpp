// The in-memory Drive of the local Google stand-in: routes for files.list/get/create and resumable
// uploads, the query language the program uses, and Drive-specific faults.
#include "fake_drive.h"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace kelo::fake {

namespace {

using nlohmann::json;

// Applies to a ranged chunk that does not finish its upload: the length must be a multiple of
// this, so 524288 bytes pass and 300000 are refused. The last chunk may have any length.
constexpr std::uint64_t CHUNK_GRANULARITY = 262144;  // 256 KiB
constexpr const char* FOLDER_MIME = "application/vnd.google-apps.folder";
// The names a client may ask for. They match the keys file_json builds, so a property added there
// can be selected only once its name is here as well; until then parse_fields answers 400.
const std::set<std::string> FILE_FIELDS = {"kind",    "id",   "name",        "mimeType",     "parents",
                                           "trashed", "size", "md5Checksum", "modifiedTime", "version"};
const std::set<std::string> LIST_FIELDS = {"kind", "nextPageToken", "incompleteSearch", "files"};

// A failure the route answers with: Google's error JSON.
struct DriveFailure {
  // Thrown by value from deep inside a route and caught in the guarded wrapper of the constructor,
  // which turns it into the response. Code that runs outside that wrapper must not throw it.
  int status;
  std::string reason;
  std::string message;
};

// Being noreturn lets callers such as QueryParser::term end on a failure without a return
// statement. A lock_guard held by the route is released while the stack unwinds.
[[noreturn]] void fail(int status, std::string reason, std::string message) {
  throw DriveFailure{status, std::move(reason), std::move(message)};
}

[[noreturn]] void bad_request(const std::string& message) {
  fail(400, "badRequest", message);
}
[[noreturn]] void invalid_query(const std::string& detail) {
  // Drive says only "Invalid Value"; the detail helps whoever reads a failing test.
  fail(400, "invalid", "Invalid Value (" + detail + ")");
}

// strftime has no fraction of a second, so the milliseconds are computed apart and appended with
// three digits. 1700000000042 ms after the epoch gives "2023-11-14T22:13:20.042Z". gmtime_r writes
// to a local tm, so threads do not share a buffer.
std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A running digest: bytes may arrive in pieces and give the same result as in one go, which is how
// a resumable session gets its checksum without storing the content. The unique_ptr makes it
// impossible to copy.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 init");
  }
  void add(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  // Finalises the context, so call it once and add nothing afterwards.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
      // High half first: the byte 0xa7 becomes "a7".
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

std::string md5_of(const std::string& data) {
  Md5 md5;
  md5.add(data.data(), data.size());
  return md5.hex();
}

// Drive's `name =` does not tell upper and lower case apart: both sides in lower case, character by
// character.
std::string name_key(const std::string& name) {
  // Bytes that are not valid UTF-8 are compared as they stand. With an explicit length GLib also
  // refuses an embedded NUL, so the loop below, which stops at NUL, covers the whole of a name
  // that passes.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return name;
  std::string key;
  for (const char* p = name.c_str(); *p; p = g_utf8_next_char(p)) {
    // g_unichar_to_utf8 writes at most six bytes and no terminator, hence the append with an
    // explicit length.
    char out[6];
    const gint length = g_unichar_to_utf8(g_unichar_tolower(g_utf8_get_char(p)), out);
    key.append(out, static_cast<std::size_t>(length));
  }
  return key;
}

// Takes plain decimal digits only, with no sign, space or empty text. On failure out keeps its
// former value, so callers can preset a default.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. Longer texts are refused, even those with leading zeros.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = value;
  return true;
}

// --- fields selector: "files(id, name),nextPageToken" ---

struct FieldSelection {
  // key -> sub-selection (empty set: the whole value)
  std::map<std::string, std::set<std::string>> keys;
  // True when the request named no fields; each route then falls back to its own default set of
  // keys.
  bool empty() const { return keys.empty(); }
};

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Splits at commas outside parentheses and trims each part: "files(id, name),kind" gives
// "files(id, name)" and "kind". Empty parts are kept, so "id,,name" has an empty middle part that
// parse_fields rejects.
std::vector<std::string> split_top_level(std::string_view text) {
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    // The depth is lowered only when the character is ")", because && skips the decrement
    // otherwise. A negative depth means a bracket closes before it was opened.
    if (text[i] == ')' && --depth < 0) bad_request("Invalid field selection " + std::string(text));
    if (text[i] == ',' && depth == 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0) bad_request("Invalid field selection " + std::string(text));
  // The text after the last comma has no separator behind it and is added here. Empty input
  // therefore yields one empty part, not none.
  parts.push_back(trim(text.substr(start)));
  return parts;
}

// Checks each key against allowed and each nested name against sub_allowed; a null sub_allowed
// means that this method takes no parentheses at all. Blank text is no error and gives an empty
// selection.
FieldSelection parse_fields(const std::string& text, const std::set<std::string>& allowed,
                            const std::set<std::string>* sub_allowed) {
  FieldSelection selection;
  if (trim(text).empty()) return selection;
  for (const std::string& part : split_top_level(text)) {
    auto open = part.find('(');
    // Without a parenthesis open is npos, and substr then takes the whole part.
    std::string key = trim(part.substr(0, open));
    if (key.empty() || !allowed.count(key)) bad_request("Invalid field selection " + part);
    std::set<std::string> sub;
    if (open != std::string::npos) {
      // Requires the parenthesis to close at the very end, so "files(id)x" fails. The call below
      // then cuts out what lies between: in "files(id)" open is 5 and the size 9, which leaves 2
      // characters, "id". "files()" yields one empty name and is refused too.
      if (part.back() != ')' || !sub_allowed) bad_request("Invalid field selection " + part);
      for (const std::string& s :
           split_top_level(std::string_view(part).substr(open + 1, part.size() - open - 2))) {
        if (!sub_allowed->count(s)) bad_request("Invalid field selection " + s);
        sub.insert(s);
      }
    }
    // A key given twice keeps the last selection; the two are not merged.
    selection.keys[key] = sub;
  }
  return selection;
}

// --- the query language: terms joined by "and" ---

struct Condition {
  // value carries the operand of the first three kinds, flag that of trashed_is.
  enum Kind { name_is, mime_is, in_parents, trashed_is } kind;
  std::string value;
  bool flag = false;
};

// A recursive descent parser that reads from left to right and moves pos_ forward. It holds a
// view, so the query text must outlive parse(); the conditions it returns own copies of their
// strings.
class QueryParser {
 public:
  explicit QueryParser(std::string_view text) : text_(text) {}

  // A blank query gives no conditions, which State::matches takes as "everything". Otherwise terms
  // and "and" must alternate: "trashed = false and" fails because term() finds nothing after the
  // last word. Keywords are case-sensitive, so "AND" is refused.
  std::vector<Condition> parse() {
    std::vector<Condition> conditions;
    skip_space();
    if (at_end()) return conditions;
    while (true) {
      conditions.push_back(term());
      skip_space();
      if (at_end()) break;
      std::string word = identifier();
      if (word != "and") invalid_query("expected 'and', found '" + word + "'");
    }
    return conditions;
  }

 private:
  // The first character decides the form: a quote can only begin "'id' in parents", while other
  // terms begin with a field name. "'root' in parents and trashed = false" becomes in_parents with
  // "root", then trashed_is with flag false.
  Condition term() {
    skip_space();
    if (peek() == '\'') {
      std::string id = literal();
      expect_word("in");
      expect_word("parents");
      return {Condition::in_parents, id};
    }
    std::string field = identifier();
    skip_space();
    if (field == "name" || field == "mimeType") {
      expect_symbol('=');
      skip_space();
      return {field == "name" ? Condition::name_is : Condition::mime_is, literal()};
    }
    if (field == "trashed") {
      expect_symbol('=');
      std::string value = identifier();
      if (value != "true" && value != "false") invalid_query("trashed takes true or false");
      return {Condition::trashed_is, "", value == "true"};
    }
    // Fields and operators outside this small language fail loudly, so a new kind of query in the
    // program shows up as a 400 and not as a wrong list.
    invalid_query("unsupported term '" + field + "'");
  }

  // Reads a quoted string and undoes its escapes: 'It\'s' yields It's. Only the backslash and the
  // single quote may be escaped, and a quote left bare ends the string early.
  std::string literal() {
    skip_space();
    if (peek() != '\'') invalid_query("expected a quoted string");
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) invalid_query("unterminated string");
      char c = text_[pos_++];
      if (c == '\'') return out;
      if (c == '\\') {
        if (at_end()) invalid_query("unterminated string");
        char next = text_[pos_++];
        if (next != '\\' && next != '\'') invalid_query(std::string("unknown escape \\") + next);
        out += next;
      } else {
        out += c;
      }
    }
  }

  // Takes the longest run of letters, digits and underscores. An empty run is an error, so a
  // successful call has moved pos_ and the loop in parse() makes progress.
  std::string identifier() {
    skip_space();
    std::size_t start = pos_;
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    if (start == pos_) invalid_query("unexpected character at " + std::to_string(pos_));
    return std::string(text_.substr(start, pos_ - start));
  }

  // Compares a whole word, so "inparents" does not pass for "in" followed by "parents".
  void expect_word(const std::string& word) {
    if (identifier() != word) invalid_query("expected '" + word + "'");
  }
  void expect_symbol(char c) {
    skip_space();
    if (peek() != c) invalid_query(std::string("expected '") + c + "'");
    ++pos_;
  }
  void skip_space() {
    while (!at_end() && text_[pos_] == ' ') ++pos_;
  }
  // Returns NUL at the end of the text, so callers can test for a character without a separate
  // bounds check.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool at_end() const { return pos_ >= text_.size(); }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct StoredFile {
  DriveEntry meta;
  std::string content;  // when kept
  // Tells an empty file from one whose bytes were dropped: content() returns an empty string for
  // the first and nullopt for the second.
  bool content_kept = true;
};

// One resumable upload. start_session creates it, session_request feeds it, and it stays in the
// map after completion so that a repeated request gets the same final answer.
struct Session {
  std::string id;
  std::string path;  // the request path the session belongs to
  bool is_update = false;
  std::string file_id;  // update: the file; create: set once complete
  std::string name;
  std::string mime_type;
  std::string parent;
  FieldSelection fields;
  // Unknown until the start request declares a length or a Content-Range names a total; once set,
  // a different total is refused.
  std::optional<std::uint64_t> total;
  // The number of bytes accepted so far, and so also the offset at which the next chunk must
  // begin.
  std::uint64_t received = 0;
  std::string content;
  // Covers the same bytes as received, in order, even when the content itself is not stored.
  Md5 md5;
  bool complete = false;
  // Makes later requests answer 404 while the entry stays in the map.
  bool forgotten = false;
  int final_status = 0;
  json final_body;
};

}  // namespace

bool DriveEntry::is_folder() const {
  return mime_type == FOLDER_MIME;
}

// The mutex guards all the other members. The methods below do not lock; their callers hold the
// mutex already, and as it is not recursive, locking again inside them would deadlock.
struct FakeDrive::State {
  mutable std::mutex mutex;
  // Each file has its own allocation, so the raw pointers in by_id stay valid when the vector
  // grows. Nothing removes a file; trashing only sets a flag.
  std::vector<std::unique_ptr<StoredFile>> files;  // creation order
  std::map<std::string, StoredFile*> by_id;
  std::map<std::string, std::unique_ptr<Session>> sessions;
  std::uint64_t next_id = 1;
  bool keep_content = true;
  // cut_skip counts the data requests still to let through before a cut, cut_times the cuts still
  // to make. cut_keep is how many bytes of the cut request are accepted.
  int cut_skip = 0, cut_times = 0;
  std::uint64_t cut_keep = 0;
  // These three counters are used up by answers: each affected answer lowers its counter by one,
  // and zero means normal behaviour.
  int wrong_md5 = 0;
  int hidden_final_md5 = 0, hidden_metadata_md5 = 0;
  std::uint64_t page_cap = 1000;
  int empty_pages = 0;
  std::string user_name = "Test User";
  std::string user_email = "test.user@example.com";
  std::set<std::string> generated_ids;  // from generateIds, not used yet

  // One counter serves all prefixes, and that alone makes ids unique; the tail is computed from
  // it. For prefix "file" and n = 14 the tail is 110866 % 100000, so the id is "file-14_x10866".
  std::string new_id(const char* prefix) {
    // Long and mixed like Drive's ids, and with characters that need care in a query ('-', '_').
    std::uint64_t n = next_id++;
    return std::string(prefix) + "-" + std::to_string(n) + "_x" + std::to_string(n * 7919 % 100000);
  }

  StoredFile* find_id(const std::string& id) {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }

  // Creates an entry and enters it in both indexes. It checks neither the parent nor whether a
  // given id is taken: the routes do that beforehand. An empty id asks for a new one.
  StoredFile& add(const std::string& name, const std::string& mime, const std::optional<std::string>& parent,
                  const std::string& id = {}) {
    auto file = std::make_unique<StoredFile>();
    file->meta.id = id.empty() ? new_id(mime == FOLDER_MIME ? "fold" : "file") : id;
    file->meta.name = name;
    file->meta.mime_type = mime;
    file->meta.parents = {parent ? *parent : ROOT_ID};
    file->meta.modified_time = now_rfc3339();
    file->content_kept = keep_content;
    // A new file starts empty and gets the checksum of no bytes; uploads overwrite it. Folders get
    // none.
    if (mime != FOLDER_MIME) file->meta.md5 = md5_of("");
    // The reference is taken before the pointer moves into the vector. Moving a unique_ptr leaves
    // the object where it is, so the reference and the by_id entry remain good.
    StoredFile& ref = *file;
    by_id[ref.meta.id] = &ref;
    files.push_back(std::move(file));
    return ref;
  }

  // A parent named in metadata: must exist and be a folder; "root" is My Drive.
  std::string check_parent(const std::string& id) {
    if (id == "root" || id == ROOT_ID) return ROOT_ID;
    StoredFile* parent = find_id(id);
    if (!parent) fail(404, "notFound", "File not found: " + id + ".");
    if (!parent->meta.is_folder()) bad_request("The specified parent is not a folder.");
    return id;
  }

  // All conditions must hold, so an empty list matches each entry, trashed ones included. Names
  // are compared through name_key, MIME types exactly.
  bool matches(const DriveEntry& e, const std::vector<Condition>& conditions) const {
    for (const auto& c : conditions) {
      switch (c.kind) {
        case Condition::name_is:
          if (name_key(e.name) != name_key(c.value)) return false;
          break;
        case Condition::mime_is:
          if (e.mime_type != c.value) return false;
          break;
        case Condition::in_parents: {
          // The same alias as in check_parent, since entries store ROOT_ID and never "root".
          std::string id = c.value == "root" ? ROOT_ID : c.value;
          if (std::find(e.parents.begin(), e.parents.end(), id) == e.parents.end()) return false;
          break;
        }
        case Condition::trashed_is:
          if (e.trashed != c.flag) return false;
          break;
      }
    }
    return true;
  }

  // Follows names from My Drive down, as in "docs/a.txt". Unlike a query it compares names exactly
  // and skips trashed entries. Among siblings of the same name the first created wins, and there
  // is no way back: if the rest of the path lies in the second one, the result is null.
  const StoredFile* walk(const std::string& path) const {
    std::string parent = ROOT_ID;
    const StoredFile* current = nullptr;
    std::size_t start = 0;
    // Allows start == size, so the empty part after a trailing slash is looked up as well; "docs/"
    // is found only if docs holds an entry with an empty name.
    while (start <= path.size()) {
      auto slash = path.find('/', start);
      std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      current = nullptr;
      for (const auto& f : files) {
        if (!f->meta.trashed && f->meta.name == part &&
            std::find(f->meta.parents.begin(), f->meta.parents.end(), parent) != f->meta.parents.end()) {
          current = f.get();
          break;
        }
      }
      if (!current) return nullptr;
      if (slash == std::string::npos) break;
      parent = current->meta.id;
      start = slash + 1;
    }
    return current;
  }
};

namespace {

// Builds the full object first and then copies out the wanted keys. Asking for size or md5Checksum
// of a folder is no error; the key is simply absent from the answer.
json file_json(const DriveEntry& e, const std::set<std::string>& wanted) {
  json full = {{"kind", "drive#file"},
               {"id", e.id},
               {"name", e.name},
               {"mimeType", e.mime_type},
               {"parents", e.parents},
               {"trashed", e.trashed},
               {"modifiedTime", e.modified_time},
               {"version", std::to_string(e.version)}};
  if (!e.is_folder()) {
    full["size"] = std::to_string(e.size);  // int64 as a string, as Drive sends it
    full["md5Checksum"] = e.md5;
  }
  // With no selection the caller gets four basic keys, so a client that needs size, parents or the
  // checksum has to ask for them.
  std::set<std::string> keys =
      wanted.empty() ? std::set<std::string>{"kind", "id", "name", "mimeType"} : wanted;
  json out = json::object();
  for (const auto& k : keys)
    if (full.contains(k)) out[k] = full[k];
  return out;
}

std::set<std::string> file_keys(const FieldSelection& s) {
  std::set<std::string> keys;
  for (const auto& [k, sub] : s.keys) keys.insert(k);
  return keys;
}

void answer_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

void answer_failure(httplib::Response& res, const DriveFailure& f) {
  res.status = f.status;
  res.set_content(FakeGoogle::error_json(f.status, f.reason, f.message), "application/json; charset=UTF-8");
}

// No body at all counts as empty metadata, and the routes then apply their defaults, such as the
// name "Untitled". The type is tested as a prefix, so "application/json; charset=UTF-8" passes.
json parse_metadata(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/json", 0) != 0) bad_request("Metadata must be sent as application/json");
  // With exceptions turned off, broken JSON yields a discarded value. That is not an object
  // either, so the one test below covers syntax errors as well as arrays and plain values.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) fail(400, "parseError", "Parse Error");
  return body;
}

// A multipart/related upload body as Drive takes it: exactly two parts, the metadata as JSON first and the
// content second, each with its Content-Type, between the boundaries the request's Content-Type names.
struct MultipartBody {
  json metadata;
  // The Content-Type of the second part, used as the file's type when the metadata has no
  // mimeType.
  std::string media_type;
  std::string content;
};

// The value of `name` among a part's header lines (names without regard to case); nullopt when absent.
std::optional<std::string> part_header(std::string_view headers, std::string_view name) {
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find("\r\n", start);
    // The block is cut before its blank line, so the last header has no line break of its own.
    // Stepping two further then goes past the size and ends the loop.
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) bad_request("Malformed multipart part header");
    std::string key(line.substr(0, colon));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == lower) return trim(line.substr(colon + 1));
    start = end + 2;
  }
  return std::nullopt;
}

// Peels the body from the outside in: opening delimiter, closing delimiter, then the separator
// between the two parts. All steps work on views into req.body, and the content is copied once,
// into the result.
MultipartBody parse_multipart(const httplib::Request& req) {
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("multipart/related", 0) != 0)
    bad_request("A multipart upload must be sent as multipart/related, not " + type);
  const std::size_t at = type.find("boundary=");
  if (at == std::string::npos) bad_request("The multipart body has no boundary");
  std::string boundary = type.substr(at + 9);
  // Drops parameters that follow the boundary; the quotes some clients put around it are removed
  // next. MIME limits a boundary to 70 characters.
  if (const auto semicolon = boundary.find(';'); semicolon != std::string::npos) boundary.resize(semicolon);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty() || boundary.size() > 70) bad_request("Invalid multipart boundary");
  const std::string delimiter = "--" + boundary;
  std::string_view body = req.body;
  if (body.substr(0, delimiter.size() + 2) != delimiter + "\r\n")
    bad_request("Multipart body does not start with its boundary");
  body.remove_prefix(delimiter.size() + 2);
  // The end: the closing delimiter, with or without a line break after it.
  const std::string closing = "\r\n" + delimiter + "--";
  // Removes one line break after the closing delimiter at most. Line breaks that end the content
  // sit before that delimiter and are untouched.
  if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") body.remove_suffix(2);
  if (body.size() < closing.size() || body.substr(body.size() - closing.size()) != closing)
    bad_request("Multipart body does not end with its closing boundary");
  // The line break in front of a delimiter belongs to the delimiter and goes with it: content
  // "abc" followed by the closing line comes out as "abc", without an extra CRLF.
  body.remove_suffix(closing.size());
  const std::string between = "\r\n" + delimiter + "\r\n";
  const std::size_t split = body.find(between);
  if (split == std::string_view::npos) bad_request("A multipart upload needs the metadata and the content");
  std::string_view first = body.substr(0, split), second = body.substr(split + between.size());
  // A content that holds the separator itself looks like a third part and is refused, so a client
  // must pick a boundary that does not occur in its data.
  if (second.find(between) != std::string_view::npos) bad_request("A multipart upload has exactly two parts");
  auto split_part = [](std::string_view part, std::string_view& headers, std::string_view& data) {
    // Only the first blank line separates headers from data; later ones stay part of the content.
    const std::size_t end = part.find("\r\n\r\n");
    if (end == std::string_view::npos) bad_request("Malformed multipart part");
    headers = part.substr(0, end);
    data = part.substr(end + 4);
  };
  std::string_view meta_headers, meta_text, media_headers, media;
  split_part(first, meta_headers, meta_text);
  split_part(second, media_headers, media);
  const auto meta_type = part_header(meta_headers, "Content-Type");
  if (!meta_type || meta_type->rfind("application/json", 0) != 0)
    bad_request("The first part of a multipart upload is the metadata, as application/json");
  const auto media_type = part_header(media_headers, "Content-Type");
  if (!media_type || media_type->empty())
    bad_request("The content part of a multipart upload has no Content-Type");
  MultipartBody out;
  out.metadata = json::parse(meta_text, nullptr, false);
  if (!out.metadata.is_object()) fail(400, "parseError", "Parse Error");
  out.media_type = *media_type;
  out.content = std::string(media);
  return out;
}

// The fallback stands in for a missing key only. An empty string is taken as given, and null or a
// number is a 400.
std::string metadata_string(const json& meta, const char* key, const std::string& fallback) {
  if (!meta.contains(key)) return fallback;
  if (!meta[key].is_string()) bad_request(std::string("Invalid value for ") + key);
  return meta[key].get<std::string>();
}

// Parents from metadata: none, or exactly one id.
std::optional<std::string> metadata_parent(const json& meta) {
  if (!meta.contains("parents")) return std::nullopt;
  const json& parents = meta["parents"];
  if (!parents.is_array() || parents.empty()) bad_request("Invalid value for parents");
  if (parents.size() > 1) fail(403, "cannotAddParent", "A file can only have one parent folder.");
  if (!parents[0].is_string()) bad_request("Invalid value for parents");
  return parents[0].get<std::string>();
}

struct ContentRange {
  bool status_query = false;           // "bytes */total"
  std::uint64_t first = 0, last = 0;   // "bytes first-last/total"
  std::optional<std::uint64_t> total;  // nullopt for "*"
};

ContentRange parse_content_range(const std::string& text) {
  ContentRange r;
  std::string_view v = text;
  if (v.substr(0, 6) != "bytes ") bad_request("Invalid Content-Range: " + text);
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) bad_request("Invalid Content-Range: " + text);
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  if (total != "*") {
    std::uint64_t t = 0;
    if (!parse_u64(total, t)) bad_request("Invalid Content-Range: " + text);
    r.total = t;
  }
  if (range == "*") {
    r.status_query = true;
    return r;
  }
  auto dash = range.find('-');
  // Refusing last < first here keeps the later last - first + 1 from wrapping around below zero.
  if (dash == std::string_view::npos || !parse_u64(range.substr(0, dash), r.first) ||
      !parse_u64(range.substr(dash + 1), r.last) || r.last < r.first)
    bad_request("Invalid Content-Range: " + text);
  return r;
}

}  // namespace

// Registers the routes. The handlers keep this and a reference to the State, whose address is
// fixed because it sits behind a unique_ptr; no request may be handled once the object is gone.
FakeDrive::FakeDrive(FakeGoogle& google) : google_(google), state_(std::make_unique<State>()) {
  auto& server = google_.server();
  State& st = *state_;

  // Faults first, then the token, then the route's own work under the lock.
  auto guarded = [this](bool token_required,
                        std::function<void(const httplib::Request&, httplib::Response&)> body) {
    return [this, token_required, body](const httplib::Request& req, httplib::Response& res) {
      // True means the fault has taken over the request, so neither the token nor the route's
      // state is touched.
      if (google_.apply_fault(req, res)) return;
      std::string auth = req.get_header_value("Authorization");
      bool present = req.has_header("Authorization");
      if (token_required || present) {
        // The prefix is tested first, so substr(7), the length of "Bearer ", runs only on a header
        // long enough for it.
        bool ok = auth.rfind("Bearer ", 0) == 0 && google_.tokens().valid(auth.substr(7));
        if (!ok) {
          res.status = 401;
          res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
          res.set_content(FakeGoogle::error_json(401, "authError", "Invalid Credentials"),
                          "application/json; charset=UTF-8");
          return;
        }
      }
      // The route's lock_guard lives inside body, so the mutex is free again by the time the
      // failure is written. Other kinds of exception pass through.
      try {
        body(req, res);
      } catch (const DriveFailure& f) {
        answer_failure(res, f);
      }
    };
  };

  // about.get: Drive refuses it without a field selection; the program asks only for the user.
  server.Get("/drive/v3/about", guarded(true, [&st](const httplib::Request& req, httplib::Response& res) {
               static const std::set<std::string> about_fields = {"kind", "user", "storageQuota"};
               static const std::set<std::string> user_fields = {"kind", "displayName",  "emailAddress",
                                                                 "me",   "permissionId", "photoLink"};
               if (!req.has_param("fields") || trim(req.get_param_value("fields")).empty())
                 fail(400, "required", "The 'fields' parameter is required for this method.");
               FieldSelection fields =
                   parse_fields(req.get_param_value("fields"), about_fields, &user_fields);
               std::lock_guard lock(st.mutex);
               json user = {{"kind", "drive#user"},
                            {"displayName", st.user_name},
                            {"emailAddress", st.user_email},
                            {"me", true},
                            {"permissionId", "0fakepermission"}};
               json out = json::object();
               if (fields.keys.count("kind")) out["kind"] = "drive#about";
               if (fields.keys.count("user")) {
                 const auto& wanted = fields.keys["user"];
                 json shown = json::object();
                 // "user" alone shows the whole object, "user(emailAddress)" just that key.
                 for (const auto& [key, value] : user.items())
                   if (wanted.empty() || wanted.count(key)) shown[key] = value;
                 out["user"] = shown;
               }
               if (fields.keys.count("storageQuota"))
                 out["storageQuota"] = {{"limit", "16106127360"}, {"usage", "0"}};
               answer_json(res, 200, out);
             }));

  // files.list
  server.Get("/drive/v3/files", guarded(true, [&st](const httplib::Request& req, httplib::Response& res) {
               if (req.has_param("spaces")) {
                 std::string spaces = req.get_param_value("spaces");
                 if (spaces != "drive") invalid_query("spaces must be drive here, got " + spaces);
               }
               // Parsing needs no shared state and is done before the lock, so a malformed request
               // fails without holding up others.
               std::vector<Condition> conditions = QueryParser(req.get_param_value("q")).parse();
               FieldSelection fields = parse_fields(req.get_param_value("fields"), LIST_FIELDS, &FILE_FIELDS);
               std::uint64_t page_size = 100, offset = 0;
               if (req.has_param("pageSize") && (!parse_u64(req.get_param_value("pageSize"), page_size) ||
                                                 page_size < 1 || page_size > 1000))
                 invalid_query("pageSize");
               std::lock_guard lock(st.mutex);
               // The cap makes pages shorter than the client asked for, which forces it to follow
               // nextPageToken.
               page_size = std::min<std::uint64_t>(page_size, st.page_cap);
               // Empty pages come first, with tokens "e1", "e2"...; then the offsets.
               std::uint64_t empty_page = 0;
               // Two kinds of token exist: "e" plus a number for an empty page, and a plain number
               // for an offset into the hits. With two empty pages the chain is no token, "e1",
               // "0": the first two answers have no files, and "0" starts the real list.
               const std::string token = req.get_param_value("pageToken");
               if (token.size() > 1 && token[0] == 'e') {
                 if (!parse_u64(std::string_view(token).substr(1), empty_page)) invalid_query("pageToken");
               } else if (req.has_param("pageToken") && !parse_u64(token, offset)) {
                 invalid_query("pageToken");
               }
               const bool tokens_wanted = fields.empty() || fields.keys.count("nextPageToken");
               // Token "0" has to skip this block, or the list would begin with its empty pages
               // over and over.
               if (!req.has_param("pageToken") || empty_page > 0) {
                 if (empty_page < static_cast<std::uint64_t>(st.empty_pages)) {
                   json out = json::object();
                   if (fields.empty() || fields.keys.count("files")) out["files"] = json::array();
                   if (tokens_wanted)
                     out["nextPageToken"] = empty_page + 1 < static_cast<std::uint64_t>(st.empty_pages)
                                                ? "e" + std::to_string(empty_page + 1)
                                                : std::string("0");
                   answer_json(res, 200, out);
                   return;
                 }
               }
               // The hits are collected anew for each page, in creation order, and the token is a
               // bare offset. A file that starts or stops matching between two pages therefore
               // shifts what the next page shows.
               std::vector<const StoredFile*> hits;
               for (const auto& f : st.files)
                 if (st.matches(f->meta, conditions)) hits.push_back(f.get());
               json out = json::object();
               bool everything = fields.empty();
               std::set<std::string> wanted;
               if (!everything && fields.keys.count("files")) wanted = fields.keys["files"];
               if (everything || fields.keys.count("kind")) out["kind"] = "drive#fileList";
               if (everything || fields.keys.count("incompleteSearch")) out["incompleteSearch"] = false;
               if (everything || fields.keys.count("files")) {
                 out["files"] = json::array();
                 for (std::uint64_t i = offset; i < hits.size() && i < offset + page_size; ++i)
                   out["files"].push_back(file_json(hits[i]->meta, wanted));
               }
               // The strict comparison avoids a needless last page: 250 hits in pages of 100 give
               // tokens "100" and "200" and then none, and 200 hits give just "100".
               if ((everything || fields.keys.count("nextPageToken")) && offset + page_size < hits.size())
                 out["nextPageToken"] = std::to_string(offset + page_size);
               answer_json(res, 200, out);
             }));

  // files.get (metadata)
  // files.generateIds (before files.get, whose pattern would take it for a file id)
  server.Get("/drive/v3/files/generateIds",
             guarded(true, [&st](const httplib::Request& req, httplib::Response& res) {
               std::uint64_t count = 10;
               if (req.has_param("count") &&
                   (!parse_u64(req.get_param_value("count"), count) || count < 1 || count > 1000))
                 invalid_query("count");
               if (req.has_param("space") && req.get_param_value("space") != "drive") invalid_query("space");
               const FieldSelection fields =
                   parse_fields(req.get_param_value("fields"), {"kind", "space", "ids"}, nullptr);
               std::lock_guard lock(st.mutex);
               json ids = json::array();
               for (std::uint64_t i = 0; i < count; ++i) {
                 std::string id = st.new_id("gen");
                 // Remembered so that a multipart create can accept the id. Each one is struck off
                 // when used, so it works for one file.
                 st.generated_ids.insert(id);
                 ids.push_back(id);
               }
               json out = {{"kind", "drive#generatedIds"}, {"space", "drive"}, {"ids", ids}};
               if (!fields.empty())
                 for (const char* key : {"kind", "space", "ids"})
                   if (!fields.keys.count(key)) out.erase(key);
               answer_json(res, 200, out);
             }));

  server.Get(R"(/drive/v3/files/([^/]+))",
             guarded(true, [&st](const httplib::Request& req, httplib::Response& res) {
               FieldSelection fields = parse_fields(req.get_param_value("fields"), FILE_FIELDS, nullptr);
               std::lock_guard lock(st.mutex);
               // Trashed files are found as well; the client has to look at the trashed field.
               StoredFile* f = st.find_id(req.matches[1]);
               if (!f) fail(404, "notFound", "File not found: " + std::string(req.matches[1]) + ".");
               json out = file_json(f->meta, file_keys(fields));
               // Counts each successful metadata answer, whether or not the client asked for the
               // checksum, as erasing an absent key does nothing. A 404 does not use it up.
               if (st.hidden_metadata_md5 > 0) {
                 --st.hidden_metadata_md5;
                 out.erase("md5Checksum");
               }
               answer_json(res, 200, out);
             }));

  // files.create without content (folders)
  server.Post("/drive/v3/files", guarded(true, [&st](const httplib::Request& req, httplib::Response& res) {
                if (req.has_param("uploadType")) bad_request("Uploads go to /upload/drive/v3/files");
                FieldSelection fields = parse_fields(req.get_param_value("fields"), FILE_FIELDS, nullptr);
                json meta = parse_metadata(req);
                std::string name = metadata_string(meta, "name", "Untitled");
                std::string mime = metadata_string(meta, "mimeType", "application/octet-stream");
                auto parent = metadata_parent(meta);
                std::lock_guard lock(st.mutex);
                std::optional<std::string> checked;
                if (parent) checked = st.check_parent(*parent);
                // The MIME type is not limited to folders; any other type makes an empty file.
                StoredFile& f = st.add(name, mime, checked);
                answer_json(res, 200, file_json(f.meta, file_keys(fields)));
              }));

  // Resumable sessions: create (POST .../files) and update (PATCH .../files/{id}).
  // Multipart uploads: the metadata and the whole content in one request; create (POST) and update (PATCH).
  auto multipart_upload = [&st](const httplib::Request& req, httplib::Response& res, bool is_update) {
    // One request carries everything, so there is no session. The body is parsed before the lock
    // is taken.
    FieldSelection fields = parse_fields(req.get_param_value("fields"), FILE_FIELDS, nullptr);
    MultipartBody body = parse_multipart(req);
    const json& meta = body.metadata;
    std::lock_guard lock(st.mutex);
    StoredFile* f = nullptr;
    if (is_update) {
      std::string id = req.matches[1];
      f = st.find_id(id);
      if (!f) fail(404, "notFound", "File not found: " + id + ".");
      if (f->meta.is_folder()) bad_request("A folder has no content to update");
      // Parents and id are fixed once a file exists, so naming either in an update is refused
      // before anything is changed.
      if (meta.contains("parents") || meta.contains("id"))
        fail(403, "fieldNotWritable", "The resource body includes fields which are not directly writable.");
      f->meta.name = metadata_string(meta, "name", f->meta.name);
      // Here the type of the content part is the fallback, so an update without mimeType in its
      // metadata replaces the stored type.
      f->meta.mime_type = metadata_string(meta, "mimeType", body.media_type);
      ++f->meta.version;
      f->meta.modified_time = now_rfc3339();
    } else {
      std::string name = metadata_string(meta, "name", "Untitled");
      std::string mime = metadata_string(meta, "mimeType", body.media_type);
      if (mime == FOLDER_MIME) bad_request("A folder cannot have content");
      auto parent = metadata_parent(meta);
      // The parent is checked before the id is struck off below, so a create that fails on its
      // parent leaves the generated id usable.
      std::string parent_id = parent ? st.check_parent(*parent) : ROOT_ID;
      std::string id = metadata_string(meta, "id", "");
      if (!id.empty()) {
        // An id already in use is a 409, which tells a client repeating a create that the first
        // attempt went through. An id that never came from generateIds, so that erase removes
        // nothing, is a 400.
        if (st.find_id(id)) fail(409, "conflict", "A file already exists with the provided ID.");
        if (!st.generated_ids.erase(id)) bad_request("The provided file ID is not usable.");
      }
      f = &st.add(name, mime, parent_id, id);
    }
    // Size and checksum must be taken before the content is moved away a few lines further down.
    f->meta.size = body.content.size();
    f->meta.md5 = md5_of(body.content);
    f->content_kept = st.keep_content;
    f->content = st.keep_content ? std::move(body.content) : std::string();
    // The faults change this copy, so the stored entry keeps the true checksum and a later
    // files.get reports it.
    DriveEntry reported = f->meta;
    if (st.wrong_md5 > 0) {
      --st.wrong_md5;
      reported.md5 = md5_of("not the content" + reported.md5);
    }
    json out = file_json(reported, file_keys(fields));
    if (st.hidden_final_md5 > 0) {
      --st.hidden_final_md5;
      out.erase("md5Checksum");
    }
    answer_json(res, 200, out);
  };

  // Opens a resumable session, or hands over to multipart_upload. A resumable start changes no
  // file: the metadata is checked and noted in the session, and session_request applies it with
  // the last byte.
  auto start_session = [this, &st, multipart_upload](const httplib::Request& req, httplib::Response& res,
                                                     bool is_update) {
    if (req.get_param_value("uploadType") == "multipart") return multipart_upload(req, res, is_update);
    if (req.get_param_value("uploadType") != "resumable")
      bad_request(
          "The stand-in takes resumable and multipart uploads only (uploadType=resumable or multipart)");
    if (req.has_param("upload_id")) bad_request("A session start carries no upload_id");
    FieldSelection fields = parse_fields(req.get_param_value("fields"), FILE_FIELDS, nullptr);
    json meta = parse_metadata(req);
    // Kept out of the map until everything has been checked, so a refused start leaves no session
    // behind.
    auto session = std::make_unique<Session>();
    session->path = req.path;
    session->is_update = is_update;
    session->fields = fields;
    if (req.has_header("X-Upload-Content-Length")) {
      std::uint64_t total = 0;
      if (!parse_u64(req.get_header_value("X-Upload-Content-Length"), total))
        bad_request("Invalid X-Upload-Content-Length");
      session->total = total;
    }
    std::string media_type = req.get_header_value("X-Upload-Content-Type");
    std::lock_guard lock(st.mutex);
    if (is_update) {
      std::string id = req.matches[1];
      StoredFile* f = st.find_id(id);
      if (!f) fail(404, "notFound", "File not found: " + id + ".");
      if (f->meta.is_folder()) bad_request("A folder has no content to update");
      if (meta.contains("parents"))
        fail(403, "fieldNotWritable", "The resource body includes fields which are not directly writable.");
      session->file_id = id;
      // Name and type are settled now. If the file changes while the upload runs, completion still
      // writes these values.
      session->name = metadata_string(meta, "name", f->meta.name);
      session->mime_type =
          metadata_string(meta, "mimeType", media_type.empty() ? f->meta.mime_type : media_type);
    } else {
      session->name = metadata_string(meta, "name", "Untitled");
      session->mime_type =
          metadata_string(meta, "mimeType", media_type.empty() ? "application/octet-stream" : media_type);
      if (session->mime_type == FOLDER_MIME) bad_request("A folder cannot have content");
      auto parent = metadata_parent(meta);
      session->parent = parent ? st.check_parent(*parent) : ROOT_ID;
    }
    session->id = st.new_id("upload");
    // The address repeats the request path, file id included for an update, because
    // session_request compares it with the path stored in the session.
    std::string location = google_.base_url() + req.path + "?uploadType=resumable&upload_id=" + session->id;
    res.status = 200;
    res.set_header("Location", location);
    res.set_header("X-GUploader-UploadID", session->id);
    // std::move is only a cast, so session->id is still readable for the key; the pointer changes
    // hands in the assignment itself.
    st.sessions[session->id] = std::move(session);
  };

  // Bytes and status queries of a session (PUT, or POST as some clients send them).
  auto session_request = [this, &st](const httplib::Request& req, httplib::Response& res) {
    // Held for the whole request, so two chunks of one session cannot interleave between the
    // offset check and the update of received.
    std::lock_guard lock(st.mutex);
    auto it = st.sessions.find(req.get_param_value("upload_id"));
    // An unknown, a forgotten and a misdirected session look the same to the client, which has to
    // start over.
    if (it == st.sessions.end() || it->second->forgotten || it->second->path != req.path)
      fail(404, "notFound", "Upload session not found.");
    Session& s = *it->second;
    auto answer_final = [&] { answer_json(res, s.final_status, s.final_body); };
    // A client that lost the final answer can ask again and gets the saved one. Whatever it sends
    // is ignored, and no second file appears.
    if (s.complete) {
      answer_final();
      return;
    }

    std::optional<ContentRange> range;
    if (req.has_header("Content-Range")) range = parse_content_range(req.get_header_value("Content-Range"));
    if (range && range->total) {
      if (s.total && *s.total != *range->total) bad_request("The upload's total size changed");
      s.total = range->total;
    }
    bool is_status_query = range && range->status_query;
    if (is_status_query && !req.body.empty()) bad_request("A status query has no body");

    std::uint64_t length = req.body.size();
    bool final_chunk = false;
    if (!range) {
      // The whole content in one request (a 0-byte file, typically).
      if (s.received != 0) bad_request("Missing Content-Range for a later chunk");
      if (s.total && *s.total != length) bad_request("Content-Length differs from the declared size");
      s.total = length;
      final_chunk = true;
    } else if (is_status_query) {
      // "bytes */0" ends an empty upload; any other status query just reports.
      final_chunk = s.total && *s.total == 0;
    } else {
      // Chunks must join without gap or overlap. A client that does not know where it stands sends
      // a status query and goes on after the Range it gets back.
      if (range->first != s.received)
        bad_request("Invalid Content-Range: the next byte expected is " + std::to_string(s.received));
      if (range->last - range->first + 1 != length)
        bad_request("Content-Range does not match Content-Length");
      if (s.total && range->last >= *s.total) bad_request("Content-Range goes past the end of the upload");
      // While the total is open no chunk is final, so the last one has to name it: "bytes
      // 524288-600000/600001" ends an upload of 600001 bytes.
      final_chunk = s.total && range->last + 1 == *s.total;
      if (!final_chunk && length % CHUNK_GRANULARITY != 0)
        bad_request(
            "Invalid request. The number of bytes uploaded is required to be equal or greater than 262144, "
            "except for the final request (it's recommended to be the exact multiple of 262144). The "
            "received request contained " +
            std::to_string(length) + " bytes, which does not meet this requirement.");
    }

    bool cut = false;
    std::uint64_t keep = length;
    // Only requests that carry bytes count towards the skip, so status queries in between do not
    // shift the chosen chunk.
    if (!is_status_query && length > 0 && st.cut_times > 0) {
      if (st.cut_skip > 0) {
        --st.cut_skip;
      } else {
        --st.cut_times;
        cut = true;
        // After a first chunk of 262144 bytes, a cut that keeps 1000 leaves received at 263144.
        // The next status query answers "bytes=0-263143", and the client resumes in the middle of
        // its chunk.
        keep = std::min(keep, st.cut_keep);
      }
    }
    if (keep > 0) {
      // The digest, the stored content and the count move on together by the same bytes; if they
      // came apart, the final checksum would no longer describe the file.
      s.md5.add(req.body.data(), keep);
      if (st.keep_content) s.content.append(req.body.data(), keep);
      s.received += keep;
    }
    // A cut that keeps the whole last chunk still completes the file. The connection then breaks,
    // and the client learns of its success only by asking again.
    if (final_chunk && keep == length) {
      // Complete: create the file or replace its content.
      StoredFile* f = nullptr;
      if (s.is_update) {
        f = st.find_id(s.file_id);
        if (!f) fail(404, "notFound", "File not found: " + s.file_id + ".");
        ++f->meta.version;
        f->meta.name = s.name;
        f->meta.mime_type = s.mime_type;
        f->meta.modified_time = now_rfc3339();
      } else {
        // A created file first becomes visible here; lists made during the upload do not show it.
        f = &st.add(s.name, s.mime_type, s.parent);
        s.file_id = f->meta.id;
      }
      f->meta.size = s.received;
      // Finalises the digest, which happens once because a complete session returns early above.
      f->meta.md5 = s.md5.hex();
      f->content_kept = st.keep_content;
      f->content = std::move(s.content);
      // A moved-from string has no specified value, so it is emptied explicitly; the session stays
      // in the map for replays.
      s.content.clear();
      s.complete = true;
      s.final_status = s.is_update ? 200 : 201;
      DriveEntry reported = f->meta;
      if (st.wrong_md5 > 0) {
        --st.wrong_md5;
        reported.md5 = md5_of("not the content" + reported.md5);
      }
      // Saved with its faults already applied, so each replay repeats the same answer and uses up
      // no further count.
      s.final_body = file_json(reported, file_keys(s.fields));
      if (st.hidden_final_md5 > 0) {
        --st.hidden_final_md5;
        s.final_body.erase("md5Checksum");
      }
      answer_final();
    } else {
      res.status = 308;
      // The end of the range is inclusive: 262144 bytes give "bytes=0-262143". With nothing
      // received the header is left out, as such a range cannot express zero bytes.
      if (s.received > 0) res.set_header("Range", "bytes=0-" + std::to_string(s.received - 1));
    }
    // Comes last, after the accepted bytes are recorded, so the session is in its new state
    // whatever the client gets to see.
    if (cut) FakeGoogle::cut_connection(res);
  };

  server.Post(
      "/upload/drive/v3/files",
      guarded(true, [start_session, session_request](const httplib::Request& req, httplib::Response& res) {
        // The same path serves both uses: with upload_id the request continues a session, without
        // it a new one starts. Through this route the continuation needs a token too.
        if (req.has_param("upload_id"))
          session_request(req, res);
        else
          start_session(req, res, false);
      }));
  server.Patch(R"(/upload/drive/v3/files/([^/]+))",
               guarded(true, [start_session](const httplib::Request& req, httplib::Response& res) {
                 start_session(req, res, true);
               }));
  // The session URL is its own credential; a token sent along must still be a valid one.
  server.Put(R"(/upload/drive/v3/files(/[^/]+)?)", guarded(false, session_request));
  server.Post(R"(/upload/drive/v3/files/([^/]+))", guarded(false, session_request));
}

// Defined here because unique_ptr needs the complete State to delete it, and State is complete
// only in this source.
FakeDrive::~FakeDrive() = default;

// Returns copies in creation order, folders and trashed entries included, so a test can examine
// them while requests go on.
std::vector<DriveEntry> FakeDrive::entries() const {
  std::lock_guard lock(state_->mutex);
  std::vector<DriveEntry> out;
  for (const auto& f : state_->files) out.push_back(f->meta);
  return out;
}

std::optional<DriveEntry> FakeDrive::entry(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  StoredFile* f = state_->find_id(id);
  if (!f) return std::nullopt;
  return f->meta;
}

std::optional<DriveEntry> FakeDrive::find(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  const StoredFile* f = state_->walk(path);
  if (!f) return std::nullopt;
  return f->meta;
}

// nullopt covers three cases: an unknown id, a folder, and a file whose bytes were not kept.
std::optional<std::string> FakeDrive::content(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  StoredFile* f = state_->find_id(id);
  if (!f || f->meta.is_folder() || !f->content_kept) return std::nullopt;
  return f->content;
}

std::optional<std::string> FakeDrive::content_at(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  const StoredFile* f = state_->walk(path);
  if (!f || f->meta.is_folder() || !f->content_kept) return std::nullopt;
  return f->content;
}

// Looks at each entry's own flag, so a file inside a trashed folder still counts.
std::size_t FakeDrive::file_count() const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->files.begin(), state_->files.end(),
                       [](const auto& f) { return !f->meta.trashed && !f->meta.is_folder(); });
}

std::size_t FakeDrive::folder_count() const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->files.begin(), state_->files.end(),
                       [](const auto& f) { return !f->meta.trashed && f->meta.is_folder(); });
}

// One line per entry, indented by two spaces per level: "docs/" and below it "  a.txt  5 bytes
// md5 ...". Siblings come in creation order. An entry whose chain of parents does not reach
// ROOT_ID is not listed.
std::string FakeDrive::tree_listing() const {
  std::lock_guard lock(state_->mutex);
  std::string out;
  // A std::function, since a lambda held by auto could not call itself by name. It does not lock;
  // the mutex is taken once for the whole walk.
  std::function<void(const std::string&, int)> list = [&](const std::string& parent, int depth) {
    for (const auto& f : state_->files) {
      const DriveEntry& e = f->meta;
      if (std::find(e.parents.begin(), e.parents.end(), parent) == e.parents.end()) continue;
      out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + e.name;
      if (e.is_folder())
        out += "/";
      else
        out += "  " + std::to_string(e.size) + " bytes  md5 " + e.md5;
      if (e.trashed) out += " [trashed]";
      out += "\n";
      if (e.is_folder()) list(e.id, depth + 1);
    }
  };
  list(ROOT_ID, 0);
  return out;
}

// Unlike the HTTP route, this does not check the parent id, so the caller must pass one that
// exists or nullopt for My Drive.
std::string FakeDrive::add_folder(const std::string& name, const std::optional<std::string>& parent_id) {
  std::lock_guard lock(state_->mutex);
  return state_->add(name, FOLDER_MIME, parent_id).meta.id;
}

std::string FakeDrive::add_file(const std::string& name, const std::optional<std::string>& parent_id,
                                const std::string& content) {
  std::lock_guard lock(state_->mutex);
  StoredFile& f = state_->add(name, "application/octet-stream", parent_id);
  f.meta.size = content.size();
  f.meta.md5 = md5_of(content);
  f.content = content;
  // Content placed by a test is kept even after set_keep_content(false), which concerns uploads.
  f.content_kept = true;
  return f.meta.id;
}

void FakeDrive::set_trashed(const std::string& id, bool trashed) {
  std::lock_guard lock(state_->mutex);
  // An unknown id is ignored. Version and modification time do not change, and the entries below a
  // trashed folder keep their own flags, though walk() no longer reaches them.
  if (StoredFile* f = state_->find_id(id)) f->meta.trashed = trashed;
}

void FakeDrive::set_user(const std::string& display_name, const std::string& email_address) {
  std::lock_guard lock(state_->mutex);
  state_->user_name = display_name;
  state_->user_email = email_address;
}

// Applies to bytes that arrive from now on; files already stored keep what they have. With false,
// checksums and sizes are still right, which suits large uploads.
void FakeDrive::set_keep_content(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keep_content = keep;
}

// Arms a single cut and replaces one still waiting. cut_chunk(1, 1000) lets one data request pass
// and accepts 1000 bytes of the next.
void FakeDrive::cut_chunk(int skip, std::uint64_t keep_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->cut_skip = skip;
  state_->cut_times = 1;
  state_->cut_keep = keep_bytes;
}

// Concerns the next completed uploads, multipart and resumable together, and sets the count afresh
// instead of adding to it.
void FakeDrive::report_wrong_md5(int count) {
  std::lock_guard lock(state_->mutex);
  state_->wrong_md5 = count;
}

void FakeDrive::set_list_pages(std::size_t page_size, int empty_pages) {
  std::lock_guard lock(state_->mutex);
  // At least 1, because a page size of 0 would hand out the same offset again and again and a
  // client would never reach the end. Values above 1000 have no effect, as pageSize itself stops
  // there.
  state_->page_cap = std::max<std::size_t>(page_size, 1);
  state_->empty_pages = empty_pages;
}

void FakeDrive::hide_md5(int final_answers, int metadata_answers) {
  std::lock_guard lock(state_->mutex);
  state_->hidden_final_md5 = final_answers;
  state_->hidden_metadata_md5 = metadata_answers;
}

void FakeDrive::forget_sessions() {
  std::lock_guard lock(state_->mutex);
  // Marks the sessions that exist now, finished ones included, so even a replay of a final answer
  // gets 404. Sessions started later are not affected.
  for (auto& [id, s] : state_->sessions) s->forgotten = true;
}

// Works through the fault list of FakeGoogle and not through State, so the mutex is not needed.
// Faults are applied ahead of the token check, so a limited request changes nothing in the drive.
void FakeDrive::rate_limit(int skip, int times) {
  Fault fault;
  fault.path_prefix = "/";
  fault.skip = skip;
  fault.times = times;
  fault.status = 403;
  fault.body = FakeGoogle::error_json(403, "userRateLimitExceeded", "User Rate Limit Exceeded");
  google_.add_fault(std::move(fault));
}

std::size_t FakeDrive::open_sessions() const {
  std::lock_guard lock(state_->mutex);
  // Counts uploads that could still be continued: finished and forgotten sessions stay in the map
  // and must be left out.
  return std::count_if(state_->sessions.begin(), state_->sessions.end(),
                       [](const auto& s) { return !s.second->complete && !s.second->forgotten; });
}

// Sums the bytes accepted by those open sessions, including the kept part of a cut chunk. It
// returns to 0 once they have all finished or been forgotten.
std::uint64_t FakeDrive::open_session_bytes() const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t bytes = 0;
  for (const auto& [id, s] : state_->sessions)
    if (!s->complete && !s->forgotten) bytes += s->received;
  return bytes;
}

}  // namespace kelo::fake
