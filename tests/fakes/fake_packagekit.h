// A stand-in for PackageKit on a private bus (the program finds it through DBUS_SYSTEM_BUS_ADDRESS), a
// dpkg database of the test's own (DPKG_ADMINDIR) for what it "installs", and Debian packages made to
// order with dpkg-deb.
//
//   kelo::testing::Daemon bus{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}};
//   kelo::fake::FakePackageKit packagekit(bus.line());
//   packagekit.set_answer(FakePackageKit::Answer::not_authorized);
//   ... the program installs ...
//   packagekit.installs()  // what InstallFiles was given
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::fake {

class FakePackageKit {
 public:
  enum class Answer {
    success,          // percentages, the install callback, then Finished(success)
    not_authorized,   // ErrorCode(not-authorized) and Finished(failed): the password dialog was closed
    cannot_get_lock,  // ErrorCode(cannot-get-lock) and Finished(failed): another apt run holds dpkg
    cancel,           // ErrorCode(transaction-cancelled) and Finished(cancelled)
    vanish,           // the service leaves the bus after the percentages, with no Finished
  };

  // One InstallFiles call as the stand-in saw it.
  struct Install {
    std::vector<std::string> hints;  // from SetHints before it
    std::uint64_t flags = 0;
    std::vector<std::string> paths;
    std::string sha256;  // of the first file, read when the call came ("" when it could not be read)
  };

  // Connects to the bus at `address` and owns org.freedesktop.PackageKit there; returns once it does.
  explicit FakePackageKit(const std::string& address);
  ~FakePackageKit();
  FakePackageKit(const FakePackageKit&) = delete;
  FakePackageKit& operator=(const FakePackageKit&) = delete;

  void set_answer(Answer answer);
  // Sent as Percentage changes, in order, before the end (101 is PackageKit's "unknown").
  void set_percentages(std::vector<unsigned> percentages);
  // While held, a transaction waits before its end until `release`.
  void hold(bool held);
  void release() { hold(false); }
  // Runs on success, before Finished, with the file handed over (the install itself).
  void on_install(std::function<void(const std::string& path)> install);

  std::vector<Install> installs() const;
  int transactions() const;  // CreateTransaction calls
  // True while a transaction is held before its end.
  bool waiting() const;
  // Waits until a transaction has ended (Finished sent, or the service gone) or `timeout` passes.
  bool wait_finished(int count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A dpkg database of the test's own, in `dir`/admin (for DPKG_ADMINDIR), with a root folder `dir`/root that
// the packages it installs are unpacked into (their files are listed with that folder in front).
class FakeDpkg {
 public:
  explicit FakeDpkg(std::filesystem::path dir);
  std::filesystem::path admindir() const { return dir_ / "admin"; }
  std::filesystem::path root() const { return dir_ / "root"; }
  // Records `files` (absolute paths, as they are) as shipped by `package`.
  void own(const std::string& package, const std::string& version, const std::vector<std::string>& files);
  // Unpacks the Debian package into root() and records its files; true when dpkg-deb could read it.
  bool install(const std::filesystem::path& deb);
  // The packages recorded, by name, with their versions.
  std::map<std::string, std::string> installed() const;

 private:
  void write() const;
  struct Entry {
    std::string version;
    std::vector<std::string> files;
  };
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> packages_;
};

// A Debian package built by dpkg-deb: the control fields and the files (path inside the package, its
// bytes, mode 0755 when `executable`).
struct DebFile {
  std::string path;
  std::string content;
  bool executable = false;
};
struct DebContents {
  std::string package = "kelo-driftkeep";
  std::string version;
  std::string architecture;
  std::vector<DebFile> files;
};
// The package's bytes; throws std::runtime_error when dpkg-deb fails. `scratch` is a folder to work in.
std::string make_deb(const DebContents& contents, const std::filesystem::path& scratch);

// This machine's architecture by dpkg, and one that is not it.
std::string machine_architecture();
std::string other_architecture();

}  // namespace kelo::fake
