// Secret Service access through libsecret's asynchronous calls, each driven on a private main context of
// the calling thread and cancelled when its time limit passes (a keyring that prompts or never answers
// would otherwise block for ever). libsecret (and the libgcrypt it brings) is loaded at the first call,
// by the soname the build linked against, and never unloaded: it registers GObject types, which outlive
// any unloading.
#include "platform/keyring.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

#include "util/library.h"

#ifndef KELO_SECRET_SONAME
#error "KELO_SECRET_SONAME (libsecret's soname) comes from the build"
#endif

namespace kelo::platform {

namespace {

// The libsecret functions the program calls.
struct SecretApi {
  decltype(&secret_password_lookupv) lookupv = nullptr;
  decltype(&secret_password_lookup_finish) lookup_finish = nullptr;
  decltype(&secret_password_storev) storev = nullptr;
  decltype(&secret_password_store_finish) store_finish = nullptr;
  decltype(&secret_password_clearv) clearv = nullptr;
  decltype(&secret_password_clear_finish) clear_finish = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
};

// The table, loading libsecret first if need be; a load that failed is tried again at the next call.
// Throws KeyringError.
const SecretApi& secret() {
  static std::mutex mutex;
  static SecretApi* api = nullptr;  // never destroyed: calls may come while the process ends
  std::lock_guard lock(mutex);
  if (api) return *api;
  constexpr const char* soname = KELO_SECRET_SONAME;
  std::string why;
  void* handle = util::load_library(soname, &why);
  if (!handle) throw KeyringError(std::string("Could not load the keyring library ") + soname + ": " + why);
  SecretApi a;
  std::string missing;
  util::resolve_symbol(handle, "secret_password_lookupv", a.lookupv, missing);
  util::resolve_symbol(handle, "secret_password_lookup_finish", a.lookup_finish, missing);
  util::resolve_symbol(handle, "secret_password_storev", a.storev, missing);
  util::resolve_symbol(handle, "secret_password_store_finish", a.store_finish, missing);
  util::resolve_symbol(handle, "secret_password_clearv", a.clearv, missing);
  util::resolve_symbol(handle, "secret_password_clear_finish", a.clear_finish, missing);
  util::resolve_symbol(handle, "secret_password_free", a.password_free, missing);
  if (!missing.empty())
    throw KeyringError(std::string("The keyring library ") + soname + " is too old: it has no " + missing);
  // Its classes are set up here, one thread at a time, not by two first calls at once (see
  // prepare_bus_types).
  for (const char* name : {"secret_service_get_type", "secret_collection_get_type", "secret_item_get_type",
                           "secret_prompt_get_type"})
    if (auto get_type = reinterpret_cast<GType (*)()>(dlsym(handle, name)))
      g_type_class_unref(g_type_class_ref(get_type()));
  api = new SecretApi(a);
  return *api;
}

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "org.kelo.Driftkeep.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kKeyringAppAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = kKeyringItemAttribute;
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &value;
}

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributes_for(const std::string& item) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup(kKeyringAppAttribute), g_strdup(kKeyringAppValue));
  g_hash_table_insert(table.get(), g_strdup(kKeyringItemAttribute), g_strdup(item.c_str()));
  return table;
}

// The result of one asynchronous call. Shared with the completion callback, which may in theory come
// after the caller has given up; then it only ever lands on a context nobody iterates any more.
struct Pending {
  GAsyncResult* result = nullptr;
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
  delete holder;
}

gboolean on_timer(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

std::string seconds_text(std::chrono::milliseconds span) {
  long long ms = span.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000) text += "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}

// Set once a call was not answered in time: a keyring stuck behind a prompt or a locked collection would
// cost every later call its whole time limit again, so it is not asked again while the program runs.
struct GaveUp {
  std::mutex mutex;
  std::string why;
};

GaveUp& gave_up() {
  static GaveUp* value = new GaveUp;  // never destroyed: calls may come while the process ends
  return *value;
}

// Starts `start(cancellable, callback, data)` on a private context of this thread and waits for it up to
// `limit`; then cancels and waits a little for the cancelled call to come back. Returns the finished call;
// throws KeyringError when it did not finish in time.
template <typename Start>
std::shared_ptr<Pending> run_with_limit(Start start, std::chrono::milliseconds limit,
                                        Ask ask = Ask::unless_it_went_silent) {
  if (ask == Ask::unless_it_went_silent) {
    std::lock_guard lock(gave_up().mutex);
    if (!gave_up().why.empty()) throw KeyringError(gave_up().why + "; it is not asked again");
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto pending = std::make_shared<Pending>();

  start(cancellable, &on_finished, new std::shared_ptr<Pending>(pending));

  auto wait = [&](std::chrono::milliseconds span) {
    bool fired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(span.count()));
    g_source_set_callback(timer, &on_timer, &fired, nullptr);
    g_source_attach(timer, context);
    while (!pending->result && !fired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  };
  wait(limit);
  bool timed_out = !pending->result;
  if (timed_out) {
    g_cancellable_cancel(cancellable);
    wait(std::chrono::milliseconds(500));
  }

  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  // Even a call that came back after the cancel did not answer in time.
  if (timed_out) {
    std::string why = "the Secret Service did not answer within " + seconds_text(limit);
    {
      std::lock_guard lock(gave_up().mutex);
      if (gave_up().why.empty()) gave_up().why = why;
    }
    throw KeyringError(why);
  }
  if (ask == Ask::even_after_a_time_out) {
    // It answers: a keyring that was slow once is used again.
    std::lock_guard lock(gave_up().mutex);
    gave_up().why.clear();
  }
  return pending;
}

[[noreturn]] void fail(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  throw KeyringError("Secret Service: " + text);
}

}  // namespace

void prepare_bus_types() {
  // A class set up here is set up for good, with every type it needs registered on the way. libsecret's
  // own classes are set up as it is loaded, before any call can use them.
  for (GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY}) g_type_class_unref(g_type_class_ref(type));
}

std::optional<std::string> keyring_lookup(const std::string& item, std::chrono::milliseconds limit, Ask ask) {
  const SecretApi& api = secret();
  Attributes attrs = attributes_for(item);
  auto pending = run_with_limit([&](GCancellable* c, GAsyncReadyCallback cb,
                                    gpointer data) { api.lookupv(schema(), attrs.get(), c, cb, data); },
                                limit, ask);
  GError* error = nullptr;
  gchar* value = api.lookup_finish(pending->result, &error);
  if (error) {
    if (value) api.password_free(value);
    fail(error);
  }
  if (!value) return std::nullopt;
  std::string text(value);
  api.password_free(value);
  return text;
}

void keyring_store(const std::string& item, const std::string& label, const std::string& secret,
                   std::chrono::milliseconds limit) {
  const SecretApi& api = platform::secret();
  Attributes attrs = attributes_for(item);
  auto pending = run_with_limit(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api.storev(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c, cb,
                   data);
      },
      limit);
  GError* error = nullptr;
  if (!api.store_finish(pending->result, &error) || error) fail(error);
}

bool keyring_remove(const std::string& item, std::chrono::milliseconds limit) {
  const SecretApi& api = secret();
  Attributes attrs = attributes_for(item);
  auto pending = run_with_limit([&](GCancellable* c, GAsyncReadyCallback cb,
                                    gpointer data) { api.clearv(schema(), attrs.get(), c, cb, data); },
                                limit);
  GError* error = nullptr;
  gboolean removed = api.clear_finish(pending->result, &error);
  if (error) fail(error);
  return removed;
}

}  // namespace kelo::platform
