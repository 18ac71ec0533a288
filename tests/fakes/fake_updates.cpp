// The update server of the local stand-in: manifest and installer routes with fault injection.
#include "fake_updates.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace kelo::fake {

namespace {

// Plays an update server on the web server that FakeGoogle hands out: routes for a manifest, an
// installer, a relative redirect and a table of hops. Setters store what to answer under one
// mutex, and the handlers, which httplib runs on its own threads, read it under the same mutex.
// Each handler first lets the core's injected faults answer, so a request taken by a fault is not
// counted here. The handlers hold a pointer to this object, so it must stay alive while the server
// answers.
constexpr const char* BINARY = "application/octet-stream";

// Sends `body` after announcing `declared` bytes; with `stop_after_body` the connection is dropped once the
// body is out (a transfer cut short).
void serve_declared(httplib::Response& res, std::size_t declared, std::string body, bool stop_after_body) {
  auto provider = [body = std::move(body), stop_after_body](std::size_t offset, std::size_t,
                                                            httplib::DataSink& sink) {
    // The whole body goes out in the first call, whatever length was announced: 10 bytes under a
    // declared 5 overshoot at once.
    if (offset == 0 && !body.empty()) sink.write(body.data(), body.size());
    if (stop_after_body) return false;
    // Needed when no length was declared, as only done() ends the sending then. The first call
    // writes at offset 0 and the next, past it, finishes; an empty body finishes at once because
    // its offset would never move.
    if (offset != 0 || body.empty()) sink.done();
    return true;
  };
  // Whatever is left on the connection must not be read as the next answer.
  res.set_header("Connection", "close");
  // A one-byte body in the longer case also takes the path below, since 1 / 2 is 0.
  if (declared > 0) {
    res.set_content_provider(declared, BINARY, std::move(provider));
    return;
  }
  // httplib serves a declared length of 0 as an empty body, so hand it the provider directly: the header
  // then says 0 while the body still goes out.
  res.set_header("Content-Length", "0");
  res.content_length_ = 0;
  res.content_provider_ = std::move(provider);
}

}  // namespace

FakeUpdates::FakeUpdates(FakeGoogle& google) : google_(google) {
  auto& server = google_.server();

  server.Get(MANIFEST_PATH, [this](const httplib::Request& req, httplib::Response& res) {
    if (google_.apply_fault(req, res)) return;
    std::string body;
    int status = 200;
    {
      std::unique_lock lock(mutex_);
      ++manifest_requests_;
      // Waiting gives up the mutex, so the setters can still get in. Only a delay of 0 ends the
      // wait early; going from 500 ms to 200 ms does not shorten one already begun. Status and
      // body are read afterwards, so changes made meanwhile show in the answer.
      delay_changed_.wait_for(lock, manifest_delay_, [this] { return manifest_delay_.count() == 0; });
      status = manifest_status_;
      if (manifest_body_) {
        body = *manifest_body_;
      } else {
        // Address and digest are worked out per request, so an installer set after offer() still
        // matches its manifest unless a digest was given.
        nlohmann::json manifest = {{"version", offered_version_},
                                   {"url", installer_url()},
                                   {"sha256", offered_sha256_.value_or(sha256_hex(installer_))}};
        if (offered_size_) manifest["size"] = *offered_size_;
        body = manifest.dump();
      }
    }
    res.status = status;
    if (status == 200)
      res.set_content(body, "application/json");
    else
      res.set_content("Manifest unavailable", "text/plain");
  });

  server.Get(INSTALLER_PATH, [this](const httplib::Request& req, httplib::Response& res) {
    if (google_.apply_fault(req, res)) return;
    std::string body;
    Length length = Length::present;
    int status = 200;
    {
      std::lock_guard lock(mutex_);
      ++installer_requests_;
      // Copied so that the mutex is free again before any sending starts.
      body = installer_;
      length = length_;
      status = installer_status_;
    }
    if (status != 200) {
      res.status = status;
      res.set_content("Not Found", "text/plain");
      return;
    }
    switch (length) {
      case Length::present:
        res.set_content(body, BINARY);
        break;
      case Length::absent:
        // The lambda owns a copy of the body because httplib calls it after this handler has
        // returned. A body of 12000 bytes goes out as 5000, 5000 and 2000, and a fourth call ends
        // it.
        res.set_chunked_content_provider(BINARY, [body](std::size_t offset, httplib::DataSink& sink) {
          // Odd-sized chunks so that block boundaries never line up with the client's.
          constexpr std::size_t piece = 5000;
          if (offset < body.size())
            sink.write(body.data() + offset, std::min(piece, body.size() - offset));
          else
            sink.done();
          return true;
        });
        break;
      case Length::zero:
        if (body.empty())
          res.status = 200;  // httplib announces "Content-Length: 0" itself
        else
          serve_declared(res, 0, body, false);
        break;
      case Length::longer:
        serve_declared(res, body.size() / 2, body, false);
        break;
      case Length::cut_short:
        serve_declared(res, body.size(), body.substr(0, body.size() / 2), true);
        break;
    }
  });

  server.Get(REDIRECT_PATH, [this](const httplib::Request& req, httplib::Response& res) {
    if (google_.apply_fault(req, res)) return;
    res.status = 302;
    // Resolved against REDIRECT_PATH this gives INSTALLER_PATH, so the name must change along with
    // that constant.
    res.set_header("Location", "kelo-driftkeep.deb");
    res.set_content("Found", "text/plain");
  });

  server.Get(std::string(HOPS_PATH) + ".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (google_.apply_fault(req, res)) return;
    std::optional<std::string> location;
    {
      std::lock_guard lock(mutex_);
      // The key includes the query, though the route matches on the path alone: "/hops/a" and
      // "/hops/a?x=1" are separate entries.
      if (auto it = redirects_.find(req.target); it != redirects_.end()) location = it->second;
    }
    if (!location) {
      res.status = 404;
      res.set_content("No such hop: " + req.target, "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", *location);
    res.set_content("Found", "text/plain");
  });
}

std::string FakeUpdates::url_of(const std::string& target) const {
  return google_.base_url() + target;
}

void FakeUpdates::set_redirect(const std::string& target, const std::string& location) {
  std::lock_guard lock(mutex_);
  redirects_[target] = location;
}

std::string FakeUpdates::manifest_url() const {
  return google_.base_url() + MANIFEST_PATH;
}
std::string FakeUpdates::installer_url() const {
  return google_.base_url() + INSTALLER_PATH;
}
std::string FakeUpdates::redirect_url() const {
  return google_.base_url() + REDIRECT_PATH;
}

void FakeUpdates::offer(const std::string& version, std::optional<std::string> sha256) {
  std::lock_guard lock(mutex_);
  // A body from set_manifest would otherwise keep hiding the offer. Size, status and delay stay as
  // they were set.
  manifest_body_.reset();
  offered_version_ = version;
  offered_sha256_ = std::move(sha256);
}

void FakeUpdates::set_offered_size(std::optional<std::uint64_t> size) {
  std::lock_guard lock(mutex_);
  offered_size_ = size;
}

void FakeUpdates::set_manifest(std::string body) {
  std::lock_guard lock(mutex_);
  manifest_body_ = std::move(body);
}

void FakeUpdates::set_manifest_status(int status) {
  std::lock_guard lock(mutex_);
  manifest_status_ = status;
}

void FakeUpdates::set_manifest_delay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    manifest_delay_ = delay;
  }
  delay_changed_.notify_all();
}

void FakeUpdates::set_installer(std::string body, Length length) {
  std::lock_guard lock(mutex_);
  installer_ = std::move(body);
  length_ = length;
}

void FakeUpdates::set_installer_status(int status) {
  std::lock_guard lock(mutex_);
  installer_status_ = status;
}

std::string FakeUpdates::installer_body() const {
  std::lock_guard lock(mutex_);
  return installer_;
}

int FakeUpdates::manifest_requests() const {
  std::lock_guard lock(mutex_);
  return manifest_requests_;
}

int FakeUpdates::installer_requests() const {
  std::lock_guard lock(mutex_);
  return installer_requests_;
}

std::string FakeUpdates::sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0x4f becomes "4f" and the 32 bytes of a digest give 64
    // characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace kelo::fake
