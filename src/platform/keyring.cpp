// Secret Service access through libsecret's asynchronous calls, each driven on a private main context of
// the calling thread and cancelled when its time limit passes (a keyring that prompts or never answers
// would otherwise block for ever). libsecret (and the libgcrypt it brings) is loaded at the first call,
// by the soname the build linked against, and never unloaded: it registers GObject types, which outlive
// any unloading. GLib's own functions come from the same load (libsecret needs GLib, GObject and GIO, so
// its handle answers for them too): the program itself links none of them.
#include "platform/keyring.h"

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

// The libsecret functions the program calls, and the GLib ones that go with them.
struct SecretApi {
  decltype(&secret_password_lookupv) lookupv = nullptr;
  decltype(&secret_password_lookup_finish) lookup_finish = nullptr;
  decltype(&secret_password_storev) storev = nullptr;
  decltype(&secret_password_store_finish) store_finish = nullptr;
  decltype(&secret_password_clearv) clearv = nullptr;
  decltype(&secret_password_clear_finish) clear_finish = nullptr;
  decltype(&secret_password_free) password_free = nullptr;

  decltype(&g_free) mem_free = nullptr;
  decltype(&(g_strdup)) str_dup = nullptr;  // (g_strdup): newer GLib makes it a macro too
  decltype(&g_str_hash) str_hash = nullptr;
  decltype(&g_str_equal) str_equal = nullptr;
  decltype(&g_hash_table_new_full) hash_table_new_full = nullptr;
  decltype(&g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_main_context_new) main_context_new = nullptr;
  decltype(&g_main_context_push_thread_default) main_context_push_thread_default = nullptr;
  decltype(&g_main_context_pop_thread_default) main_context_pop_thread_default = nullptr;
  decltype(&g_main_context_iteration) main_context_iteration = nullptr;
  decltype(&g_main_context_unref) main_context_unref = nullptr;
  decltype(&g_timeout_source_new) timeout_source_new = nullptr;
  decltype(&g_source_set_callback) source_set_callback = nullptr;
  decltype(&g_source_attach) source_attach = nullptr;
  decltype(&g_source_destroy) source_destroy = nullptr;
  decltype(&g_source_unref) source_unref = nullptr;
  decltype(&g_object_ref) object_ref = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_type_class_ref) type_class_ref = nullptr;
  decltype(&g_type_class_unref) type_class_unref = nullptr;
};

// The classes a first keyring call sets up, each with every type it needs registered on the way: the
// D-Bus connection's and proxy's (GIO's, which libsecret talks through) and libsecret's own. GLib's type
// system can deadlock when two threads are the first to use related types at the same time (one
// registering the connection's type while another sets up the class of the Secret Service's proxy, each
// then waiting for the other for ever), so they are all set up as the library is loaded, one thread at a
// time.
constexpr const char* kClassesOfAFirstCall[] = {
    "g_dbus_connection_get_type", "g_dbus_proxy_get_type", "secret_service_get_type",
    "secret_collection_get_type", "secret_item_get_type",  "secret_prompt_get_type",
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
  util::resolve_symbol(handle, "g_free", a.mem_free, missing);
  util::resolve_symbol(handle, "g_strdup", a.str_dup, missing);
  util::resolve_symbol(handle, "g_str_hash", a.str_hash, missing);
  util::resolve_symbol(handle, "g_str_equal", a.str_equal, missing);
  util::resolve_symbol(handle, "g_hash_table_new_full", a.hash_table_new_full, missing);
  util::resolve_symbol(handle, "g_hash_table_insert", a.hash_table_insert, missing);
  util::resolve_symbol(handle, "g_hash_table_unref", a.hash_table_unref, missing);
  util::resolve_symbol(handle, "g_error_free", a.error_free, missing);
  util::resolve_symbol(handle, "g_main_context_new", a.main_context_new, missing);
  util::resolve_symbol(handle, "g_main_context_push_thread_default", a.main_context_push_thread_default,
                       missing);
  util::resolve_symbol(handle, "g_main_context_pop_thread_default", a.main_context_pop_thread_default,
                       missing);
  util::resolve_symbol(handle, "g_main_context_iteration", a.main_context_iteration, missing);
  util::resolve_symbol(handle, "g_main_context_unref", a.main_context_unref, missing);
  util::resolve_symbol(handle, "g_timeout_source_new", a.timeout_source_new, missing);
  util::resolve_symbol(handle, "g_source_set_callback", a.source_set_callback, missing);
  util::resolve_symbol(handle, "g_source_attach", a.source_attach, missing);
  util::resolve_symbol(handle, "g_source_destroy", a.source_destroy, missing);
  util::resolve_symbol(handle, "g_source_unref", a.source_unref, missing);
  util::resolve_symbol(handle, "g_object_ref", a.object_ref, missing);
  util::resolve_symbol(handle, "g_object_unref", a.object_unref, missing);
  util::resolve_symbol(handle, "g_cancellable_new", a.cancellable_new, missing);
  util::resolve_symbol(handle, "g_cancellable_cancel", a.cancellable_cancel, missing);
  util::resolve_symbol(handle, "g_type_class_ref", a.type_class_ref, missing);
  util::resolve_symbol(handle, "g_type_class_unref", a.type_class_unref, missing);
  GType (*get_type[std::size(kClassesOfAFirstCall)])() = {};
  for (std::size_t i = 0; i < std::size(kClassesOfAFirstCall); ++i)
    util::resolve_symbol(handle, kClassesOfAFirstCall[i], get_type[i], missing);
  if (!missing.empty())
    throw KeyringError(std::string("The keyring library ") + soname + " is too old: it has no " + missing);
  for (auto type : get_type) a.type_class_unref(a.type_class_ref(type()));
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
  decltype(&g_hash_table_unref) unref;
  void operator()(GHashTable* table) const { unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributes_for(const SecretApi& api, const std::string& item) {
  Attributes table(api.hash_table_new_full(api.str_hash, api.str_equal, api.mem_free, api.mem_free),
                   HashTableDeleter{api.hash_table_unref});
  api.hash_table_insert(table.get(), api.str_dup(kKeyringAppAttribute), api.str_dup(kKeyringAppValue));
  api.hash_table_insert(table.get(), api.str_dup(kKeyringItemAttribute), api.str_dup(item.c_str()));
  return table;
}

// The result of one asynchronous call. Shared with the completion callback, which may in theory come
// after the caller has given up; then it only ever lands on a context nobody iterates any more.
struct Pending {
  const SecretApi* api = nullptr;
  GAsyncResult* result = nullptr;
  ~Pending() {
    if (result) api->object_unref(result);
  }
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  (*holder)->result = static_cast<GAsyncResult*>((*holder)->api->object_ref(result));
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
std::shared_ptr<Pending> run_with_limit(const SecretApi& api, Start start, std::chrono::milliseconds limit,
                                        Ask ask = Ask::unless_it_went_silent) {
  if (ask == Ask::unless_it_went_silent) {
    std::lock_guard lock(gave_up().mutex);
    if (!gave_up().why.empty()) throw KeyringError(gave_up().why + "; it is not asked again");
  }
  GMainContext* context = api.main_context_new();
  api.main_context_push_thread_default(context);
  GCancellable* cancellable = api.cancellable_new();
  auto pending = std::make_shared<Pending>();
  pending->api = &api;

  start(cancellable, &on_finished, new std::shared_ptr<Pending>(pending));

  auto wait = [&](std::chrono::milliseconds span) {
    bool fired = false;
    GSource* timer = api.timeout_source_new(static_cast<guint>(span.count()));
    api.source_set_callback(timer, &on_timer, &fired, nullptr);
    api.source_attach(timer, context);
    while (!pending->result && !fired) api.main_context_iteration(context, TRUE);
    api.source_destroy(timer);
    api.source_unref(timer);
  };
  wait(limit);
  bool timed_out = !pending->result;
  if (timed_out) {
    api.cancellable_cancel(cancellable);
    wait(std::chrono::milliseconds(500));
  }

  api.object_unref(cancellable);
  api.main_context_pop_thread_default(context);
  api.main_context_unref(context);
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

[[noreturn]] void fail(const SecretApi& api, GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) api.error_free(error);
  throw KeyringError("Secret Service: " + text);
}

}  // namespace

std::optional<std::string> keyring_lookup(const std::string& item, std::chrono::milliseconds limit, Ask ask) {
  const SecretApi& api = secret();
  Attributes attrs = attributes_for(api, item);
  auto pending = run_with_limit(
      api,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api.lookupv(schema(), attrs.get(), c, cb, data);
      },
      limit, ask);
  GError* error = nullptr;
  gchar* value = api.lookup_finish(pending->result, &error);
  if (error) {
    if (value) api.password_free(value);
    fail(api, error);
  }
  if (!value) return std::nullopt;
  std::string text(value);
  api.password_free(value);
  return text;
}

void keyring_store(const std::string& item, const std::string& label, const std::string& secret,
                   std::chrono::milliseconds limit) {
  const SecretApi& api = platform::secret();
  Attributes attrs = attributes_for(api, item);
  auto pending = run_with_limit(
      api,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api.storev(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c, cb,
                   data);
      },
      limit);
  GError* error = nullptr;
  if (!api.store_finish(pending->result, &error) || error) fail(api, error);
}

bool keyring_remove(const std::string& item, std::chrono::milliseconds limit) {
  const SecretApi& api = secret();
  Attributes attrs = attributes_for(api, item);
  auto pending = run_with_limit(
      api,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        api.clearv(schema(), attrs.get(), c, cb, data);
      },
      limit);
  GError* error = nullptr;
  gboolean removed = api.clear_finish(pending->result, &error);
  if (error) fail(api, error);
  return removed;
}

}  // namespace kelo::platform
