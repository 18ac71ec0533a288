// The update server part of the local Google stand-in: the version manifest and the package download,
// with the faults the updater must survive (wrong digest, odd Content-Length, cut transfers, errors).
//
//   kelo::fake::FakeGoogle google;
//   kelo::fake::FakeUpdates updates(google);
//   updates.set_installer("#!/bin/sh\n...");
//   updates.offer("2.8");                     // manifest: this version, installer_url(), the body's digest
//   google.start();
//   ... check_for_updates(ui, hooks, updates.manifest_url()) ...
//
// The routes also play the core's faults (FakeGoogle::add_fault).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake_google.h"

namespace kelo::fake {

class FakeUpdates {
 public:
  // How the installer's length is announced.
  enum class Length {
    present,    // Content-Length equal to the body
    absent,     // chunked, no Content-Length
    zero,       // "Content-Length: 0" whatever the body (an empty body is the honest case)
    longer,     // Content-Length of half the body, then the whole body
    cut_short,  // Content-Length of the whole body, half of it sent, then the connection closed
  };

  static constexpr const char* MANIFEST_PATH = "/updates/version.json";
  static constexpr const char* INSTALLER_PATH = "/downloads/kelo-driftkeep.deb";
  // Answers 302 with a relative Location pointing at INSTALLER_PATH.
  static constexpr const char* REDIRECT_PATH = "/downloads/latest";
  // Every request under this folder is answered from the table of set_redirect (404 when not in it).
  static constexpr const char* HOPS_PATH = "/hops/";

  explicit FakeUpdates(FakeGoogle& google);
  FakeUpdates(const FakeUpdates&) = delete;
  FakeUpdates& operator=(const FakeUpdates&) = delete;

  // Full addresses on the running stand-in.
  std::string manifest_url() const;
  std::string installer_url() const;
  std::string redirect_url() const;
  // The address of `target` (a path and query under HOPS_PATH) on the running stand-in.
  std::string url_of(const std::string& target) const;

  // A request for `target` (path and query exactly as sent, such as "/hops/a/b?x=1") is answered with 302
  // and `location`, as it stands: relative addresses are the point.
  void set_redirect(const std::string& target, const std::string& location);

  // Serves {"version": version, "url": installer_url(), "sha256": digest}, where the digest defaults to the
  // installer body's own (lower-case hex). The address is filled in per request, so this may be set before
  // the server starts.
  void offer(const std::string& version, std::optional<std::string> sha256 = std::nullopt);
  // Adds "size" to the offer's manifest (none unless set).
  void set_offered_size(std::optional<std::uint64_t> size);
  // Serves `body` as the manifest, as it stands.
  void set_manifest(std::string body);
  void set_manifest_status(int status);  // 200 unless set
  // Holds the manifest's answer back; setting 0 releases answers being held (do so before stopping the
  // server, which waits for them).
  void set_manifest_delay(std::chrono::milliseconds delay);

  void set_installer(std::string body, Length length = Length::present);
  void set_installer_status(int status);  // 200 unless set; other statuses answer with a short text body
  std::string installer_body() const;

  int manifest_requests() const;
  int installer_requests() const;  // requests for INSTALLER_PATH (REDIRECT_PATH not counted)

  static std::string sha256_hex(std::string_view bytes);

 private:
  FakeGoogle& google_;
  mutable std::mutex mutex_;
  std::condition_variable delay_changed_;
  std::optional<std::string> manifest_body_;
  std::string offered_version_ = "2.7";
  std::optional<std::string> offered_sha256_;
  std::optional<std::uint64_t> offered_size_;
  int manifest_status_ = 200;
  std::chrono::milliseconds manifest_delay_{0};
  std::string installer_;
  Length length_ = Length::present;
  int installer_status_ = 200;
  std::map<std::string, std::string> redirects_;
  int manifest_requests_ = 0;
  int installer_requests_ = 0;
};

}  // namespace kelo::fake
