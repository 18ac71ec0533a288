// The PackageKit stand-in: org.freedesktop.PackageKit with CreateTransaction, and transaction objects with
// SetHints, InstallFiles and the Percentage property, answering with ErrorCode, PropertiesChanged and
// Finished as the daemon does. It runs on a thread and a GMainContext of its own.
#include "fake_packagekit.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace kelo::fake {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* NAME = "org.freedesktop.PackageKit";
constexpr const char* PATH = "/org/freedesktop/PackageKit";
constexpr const char* TRANSACTION = "org.freedesktop.PackageKit.Transaction";

// The position of each interface matters: run() registers `interfaces[0]` as the manager and
// on_manager_call() registers `interfaces[1]` for each transaction, so a new interface belongs
// after these two.
constexpr const char* XML = R"(
<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" name="object_path" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <property name="Percentage" type="u" access="read"/>
    <method name="SetHints"><arg type="as" name="hints" direction="in"/></method>
    <method name="InstallFiles">
      <arg type="t" name="transaction_flags" direction="in"/>
      <arg type="as" name="full_paths" direction="in"/>
    </method>
    <method name="Cancel"/>
    <signal name="ErrorCode"><arg type="u" name="code"/><arg type="s" name="details"/></signal>
    <signal name="Finished"><arg type="u" name="exit"/><arg type="u" name="runtime"/></signal>
  </interface>
</node>)";

// Lowercase hex SHA-256 of the file's bytes. A file that can't be opened gives "", while an empty
// file still gives a full digest, so the two can be told apart.
std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // The high four bits come first, then the low four: byte 0xAF adds "a" (10) and then "f" (15).
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// For commands a test can't go on without. Each argument is followed by a space, so the message
// reads like "dpkg --print-architecture failed: " and then what the program printed.
std::string run_or_throw(const std::vector<std::string>& argv) {
  std::string out;
  if (kelo::testing::run_program(argv, &out) != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    throw std::runtime_error(command + "failed: " + out);
  }
  return out;
}

}  // namespace

// Shared by the test's threads and the bus thread. The test side sets the answer, percentages and
// callback and reads the records under `mutex`; the bus thread runs run(), which dispatches the
// D-Bus handlers and the ticks of step() on `ctx`. The handlers therefore never overlap, and
// Transaction fields need no lock as only that thread uses them.
struct FakePackageKit::State {
  // Settings and records, under `mutex`.
  mutable std::mutex mutex;
  // Notified when the name is owned or lost, at each tick that reaches the end of the percentages,
  // and when a transaction has ended. The constructor and wait_finished() sleep on it.
  mutable std::condition_variable changed;
  Answer answer = Answer::success;
  std::vector<unsigned> percentages = {0, 25, 50, 75, 100};
  bool held = false;
  bool is_waiting = false;
  std::function<void(const std::string&)> install;
  std::vector<Install> installs;
  int transactions = 0;
  int finished = 0;
  bool name_owned = false;
  bool name_lost = false;

  // The bus side, on the thread.
  std::string address;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint own_id = 0;
  // Used on the bus thread only, so it needs no lock; the paths run "/1_fake", "/2_fake" and so
  // on.
  int next_id = 1;
  std::thread thread;

  struct Transaction {
    State* state = nullptr;
    std::string path;
    std::vector<std::string> hints;
    unsigned percentage = 101;
    guint registration = 0;
    // A copy of `percentages` taken when InstallFiles arrives, with `step` as the index of the
    // next one to send. A later set_percentages() thus affects later calls, not this transaction.
    std::vector<unsigned> steps;
    std::size_t step = 0;
    std::string file;
  };
  // Transactions stay here until State is destroyed, even after they finish, because the object
  // registration and the timeout source hold raw pointers to them. The unique_ptr keeps those
  // addresses fixed while the vector grows.
  std::vector<std::unique_ptr<Transaction>> live;

  void run() {
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. Without this push they would go to the global default context, which this
    // thread doesn't run.
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    // A connection of its own rather than the process-wide shared one, so closing it at the end
    // disturbs nobody else. The message-bus flag makes GDBus say Hello to the daemon and get a
    // unique name.
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (conn) {
      // The bus closing the connection must not end the test process.
      g_dbus_connection_set_exit_on_close(conn, FALSE);
      static const GDBusInterfaceVTable vtable = {&State::on_manager_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, PATH, info->interfaces[0], &vtable, this, nullptr, nullptr);
      // With DO_NOT_QUEUE, a name that already has an owner leads to the lost callback instead of
      // a place in the queue, so the constructor learns of it without waiting out its timeout.
      own_id = g_bus_own_name_on_connection(
          conn, NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* s = static_cast<State*>(data);
            std::lock_guard lock(s->mutex);
            s->name_owned = true;
            s->changed.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* s = static_cast<State*>(data);
            std::lock_guard lock(s->mutex);
            s->name_lost = true;
            s->changed.notify_all();
          },
          this, nullptr);
    } else {
      g_clear_error(&error);
      // Wakes the constructor at once when there is no connection. The loop below still runs in
      // that case, so the destructor can stop the thread in the same way.
      std::lock_guard lock(mutex);
      name_lost = true;
      changed.notify_all();
    }
    g_main_loop_run(loop);
    // Zero when the connection failed or when Answer::vanish has already given up the name.
    if (own_id) g_bus_unown_name(own_id);
    for (auto& t : live)
      if (t->registration) g_dbus_connection_unregister_object(conn, t->registration);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    // Runs what is already due on `ctx`, such as callbacks left by the close, without blocking for
    // more. It has to happen before the context stops being this thread's default.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
  }

  static void on_manager_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                              const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                              gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(method, "CreateTransaction") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
      return;
    }
    auto t = std::make_unique<Transaction>();
    t->state = s;
    t->path = "/" + std::to_string(s->next_id++) + "_fake";
    static const GDBusInterfaceVTable vtable = {
        &State::on_transaction_call, &State::on_get_property, nullptr, {}};
    // The object is registered before its path is returned, so a client that calls SetHints as
    // soon as it has the reply finds it there.
    t->registration = g_dbus_connection_register_object(connection, t->path.c_str(), s->info->interfaces[1],
                                                        &vtable, t.get(), nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", t->path.c_str()));
    std::lock_guard lock(s->mutex);
    ++s->transactions;
    s->live.push_back(std::move(t));
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
    auto* t = static_cast<Transaction*>(data);
    if (g_strcmp0(property, "Percentage") == 0) return g_variant_new_uint32(t->percentage);
    return nullptr;
  }

  static void on_transaction_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer data) {
    auto* t = static_cast<Transaction*>(data);
    State* s = t->state;
    if (g_strcmp0(method, "SetHints") == 0) {
      const gchar** hints = nullptr;
      // The format borrows the strings from `parameters` and allocates only the array. That is why
      // each hint is copied into a std::string and only the array is freed.
      g_variant_get(parameters, "(^a&s)", &hints);
      for (const gchar** h = hints; h && *h; ++h) t->hints.emplace_back(*h);
      g_free(hints);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Records the call and replies, then leaves the rest to step(). Hints are those collected by
    // SetHints on this same transaction up to now.
    if (g_strcmp0(method, "InstallFiles") == 0) {
      guint64 flags = 0;
      const gchar** paths = nullptr;
      g_variant_get(parameters, "(t^a&s)", &flags, &paths);
      Install install;
      install.hints = t->hints;
      install.flags = flags;
      for (const gchar** p = paths; p && *p; ++p) install.paths.emplace_back(*p);
      g_free(paths);
      // Hashed now, while the caller is still waiting for the reply, so the record shows the file
      // as it was handed over even if it's changed or deleted later.
      if (!install.paths.empty()) install.sha256 = file_sha256(install.paths[0]);
      t->file = install.paths.empty() ? "" : install.paths[0];
      {
        std::lock_guard lock(s->mutex);
        s->installs.push_back(install);
        t->steps = s->percentages;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // The transaction goes on after the call has returned, as the daemon's does.
      GSource* source = g_timeout_source_new(20);
      g_source_set_callback(source, &State::step, t, nullptr);
      g_source_attach(source, s->ctx);
      g_source_unref(source);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }

  void emit(Transaction* t, const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(conn, nullptr, t->path.c_str(), interface, signal, parameters, nullptr);
  }

  // One tick of a running transaction: the next percentage, or the wait while held, or the end.
  static gboolean step(gpointer data) {
    auto* t = static_cast<Transaction*>(data);
    State* s = t->state;
    if (t->step < t->steps.size()) {
      t->percentage = t->steps[t->step++];
      GVariantBuilder changed;
      g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&changed, "{sv}", "Percentage", g_variant_new_uint32(t->percentage));
      // The null builder for "as" gives an empty list of invalidated properties. `changed` is
      // consumed by g_variant_new() and needs no clearing.
      s->emit(t, "org.freedesktop.DBus.Properties", "PropertiesChanged",
              g_variant_new("(sa{sv}as)", TRANSACTION, &changed, nullptr));
      return G_SOURCE_CONTINUE;
    }
    Answer answer;
    std::function<void(const std::string&)> install;
    {
      std::lock_guard lock(s->mutex);
      // Set again at each tick past the percentages, so after release() it turns false on the next
      // tick rather than immediately. The answer is read only once nothing is held, which lets a
      // test hold, wait for waiting(), change the answer and release.
      s->is_waiting = s->held;
      s->changed.notify_all();
      if (s->held) return G_SOURCE_CONTINUE;
      answer = s->answer;
      install = s->install;
    }
    switch (answer) {
      case Answer::success:
        // Runs on the bus thread and before Finished, so a client that reacts to Finished already
        // sees the installed files.
        if (install) install(t->file);
        s->emit(t, TRANSACTION, "Finished", g_variant_new("(uu)", 1u, 1234u));
        break;
      case Answer::not_authorized:
        s->emit(t, TRANSACTION, "ErrorCode", g_variant_new("(us)", 48u, "Failed to obtain authentication."));
        s->emit(t, TRANSACTION, "Finished", g_variant_new("(uu)", 2u, 10u));
        break;
      case Answer::cannot_get_lock:
        s->emit(t, TRANSACTION, "ErrorCode",
                g_variant_new("(us)", 26u, "E:Could not get lock /var/lib/dpkg/lock-frontend."));
        s->emit(t, TRANSACTION, "Finished", g_variant_new("(uu)", 2u, 10u));
        break;
      case Answer::cancel:
        s->emit(t, TRANSACTION, "ErrorCode", g_variant_new("(us)", 17u, "The task was stopped successfully"));
        s->emit(t, TRANSACTION, "Finished", g_variant_new("(uu)", 3u, 10u));
        break;
      case Answer::vanish:
        if (s->own_id) g_bus_unown_name(s->own_id);
        // Keeps run() from giving up the same name a second time.
        s->own_id = 0;
        break;
    }
    g_dbus_connection_flush_sync(s->conn, nullptr, nullptr);
    std::lock_guard lock(s->mutex);
    ++s->finished;
    s->changed.notify_all();
    return G_SOURCE_REMOVE;
  }
};

FakePackageKit::FakePackageKit(const std::string& address) : state_(std::make_unique<State>()) {
  state_->address = address;
  state_->ctx = g_main_context_new();
  state_->loop = g_main_loop_new(state_->ctx, FALSE);
  state_->info = g_dbus_node_info_new_for_xml(XML, nullptr);
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  std::unique_lock lock(state_->mutex);
  // The wait ends on either outcome or after 20 seconds. A failure is reported to the running test
  // without throwing, so the object is still complete and its destructor joins the thread.
  if (!state_->changed.wait_for(lock, 20s, [&] { return state_->name_owned || state_->name_lost; }) ||
      !state_->name_owned)
    ADD_FAILURE() << "the PackageKit stand-in could not own its name on " << address;
}

FakePackageKit::~FakePackageKit() {
  release();
  // The quit runs as a source on `ctx`, hence inside the loop. A direct call could come before
  // g_main_loop_run() has started and be lost, leaving join() waiting forever.
  g_main_context_invoke(
      state_->ctx,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // The thread uses the loop, context and node info until its last line, so they may be released
  // only after the join.
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->ctx);
  g_dbus_node_info_unref(state_->info);
}

void FakePackageKit::set_answer(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answer = answer;
}

void FakePackageKit::set_percentages(std::vector<unsigned> percentages) {
  std::lock_guard lock(state_->mutex);
  state_->percentages = std::move(percentages);
}

void FakePackageKit::hold(bool held) {
  std::lock_guard lock(state_->mutex);
  state_->held = held;
}

void FakePackageKit::on_install(std::function<void(const std::string&)> install) {
  std::lock_guard lock(state_->mutex);
  state_->install = std::move(install);
}

std::vector<FakePackageKit::Install> FakePackageKit::installs() const {
  std::lock_guard lock(state_->mutex);
  return state_->installs;
}

int FakePackageKit::transactions() const {
  std::lock_guard lock(state_->mutex);
  return state_->transactions;
}

bool FakePackageKit::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->is_waiting;
}

// `count` is the total since construction, not the number still to come: after one finished
// install, waiting for the next one takes 2. Returns false on timeout.
bool FakePackageKit::wait_finished(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->finished >= count; });
}

// write() runs even with no packages, so that an empty status file exists from the start.
FakeDpkg::FakeDpkg(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(admindir() / "info");
  fs::create_directories(admindir() / "updates");
  fs::create_directories(root());
  write();
}

void FakeDpkg::own(const std::string& package, const std::string& version,
                   const std::vector<std::string>& files) {
  {
    std::lock_guard lock(mutex_);
    packages_[package] = {version, files};
  }
  write();
}

bool FakeDpkg::install(const fs::path& deb) {
  std::string fields, listing;
  // Asked for two fields, dpkg-deb prints each with its name in front, as in "Version: 1.2"; both
  // prefixes are 9 characters long, hence substr(9) below.
  if (kelo::testing::run_program({"dpkg-deb", "-f", deb.string(), "Package", "Version"}, &fields) != 0)
    return false;
  if (kelo::testing::run_program({"dpkg-deb", "-x", deb.string(), root().string()}, nullptr) != 0)
    return false;
  std::string package, version;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Package: ", 0) == 0) package = line.substr(9);
    if (line.rfind("Version: ", 0) == 0) version = line.substr(9);
  }
  if (kelo::testing::run_program({"dpkg-deb", "-c", deb.string()}, &listing) != 0) return false;
  std::vector<std::string> files;
  std::istringstream entries(listing);
  for (std::string line; std::getline(entries, line);) {
    auto at = line.find(" ./");
    if (at == std::string::npos) continue;
    // Skips the space and the dot but keeps the slash: a line ending in " ./usr/bin/" gives
    // "/usr/bin/", then "/usr/bin" once the trailing slash is gone. The package's top folder "./"
    // becomes "/" and is left out.
    std::string path = line.substr(at + 2);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") continue;
    // The leading slash is dropped because joining an absolute path would discard root():
    // "/usr/bin/x" is listed as root() followed by "usr/bin/x".
    files.push_back((root() / path.substr(1)).string());
  }
  own(package, version, files);
  return true;
}

std::map<std::string, std::string> FakeDpkg::installed() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : packages_) out[name] = entry.version;
  return out;
}

// Rebuilds the whole database from `packages_`: one status paragraph per package, closed by a
// blank line, and one info/NAME.list with a path per line. Takes the mutex itself, so callers must
// not hold it.
void FakeDpkg::write() const {
  std::lock_guard lock(mutex_);
  std::string status;
  for (const auto& [name, entry] : packages_) {
    status += "Package: " + name + "\nStatus: install ok installed\nVersion: " + entry.version +
              "\nArchitecture: " + machine_architecture() +
              "\nMaintainer: Test <test@example.org>\nDescription: test package\n\n";
    std::string list;
    for (const auto& f : entry.files) list += f + "\n";
    kelo::testing::write_file(admindir() / "info" / (name + ".list"), list);
  }
  kelo::testing::write_file(admindir() / "status", status);
}

std::string make_deb(const DebContents& contents, const fs::path& scratch) {
  // Gives each call in this process its own tree; remove_all() below clears one left by an earlier
  // process that used the same scratch folder.
  static std::atomic<int> counter{0};
  const fs::path tree = scratch / ("deb-tree-" + std::to_string(counter++));
  fs::remove_all(tree);
  fs::create_directories(tree / "DEBIAN");
  kelo::testing::write_file(tree / "DEBIAN/control", "Package: " + contents.package +
                                                         "\nVersion: " + contents.version +
                                                         "\nArchitecture: " + contents.architecture +
                                                         "\nMaintainer: Test <test@example.org>\n"
                                                         "Description: a package made by a test\n");
  for (const auto& f : contents.files) {
    // `f.path` must be relative, since an absolute one would replace `tree` and write outside it.
    const fs::path file = tree / f.path;
    fs::create_directories(file.parent_path());
    kelo::testing::write_file(file, f.content);
    // Sets the exact mode, so the package doesn't depend on the umask of whoever runs the test.
    fs::permissions(file, f.executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
  }
  const fs::path deb = tree.string() + ".deb";
  // Files are recorded as owned by root although an ordinary user builds the package. The .deb is
  // written beside the tree, not inside it, so it can't become part of its own contents.
  run_or_throw({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree.string(), deb.string()});
  std::ifstream in(deb, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::remove_all(tree);
  fs::remove(deb);
  return bytes.str();
}

std::string machine_architecture() {
  // dpkg is run once and the answer kept. If it fails, the exception leaves the static unset and
  // the next call tries again.
  static const std::string arch = [] {
    std::string out = run_or_throw({"dpkg", "--print-architecture"});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }();
  return arch;
}

std::string other_architecture() {
  // arm64 gets amd64; every other machine, amd64 included, gets arm64.
  return machine_architecture() == "arm64" ? "amd64" : "arm64";
}

}  // namespace kelo::fake
