// kelo-google-fake: the local Google stand-in as a program of its own, for demos and manual tries.
// Drive, OAuth and the update server on one loopback port, plus the tree page at "/".
//
//   kelo-google-fake [--port N] [--credentials PATH] [--consent page|allow|deny]
//
// --port 0 (the default) lets the system choose a free port. The first line of output names the address.
// --credentials writes a client-secrets file for this run's client (the id and secret are new at every
// start). It serves until SIGINT, SIGTERM or SIGHUP and exits 0 then.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "fake_drive.h"
#include "fake_google.h"
#include "fake_oauth.h"
#include "fake_pages.h"
#include "fake_updates.h"

namespace {

struct Options {
  int port = 0;
  std::string credentials;
  kelo::fake::FakeOAuth::Consent consent = kelo::fake::FakeOAuth::Consent::page;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "kelo-google-fake: " << problem << "\n"
            << "usage: kelo-google-fake [--port N] [--credentials PATH] [--consent page|allow|deny]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      const std::string text = value();
      char* end = nullptr;
      long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 0 || port > 65535) usage("not a port: " + text);
      options.port = static_cast<int>(port);
    } else if (arg == "--credentials") {
      options.credentials = value();
    } else if (arg == "--consent") {
      const std::string mode = value();
      if (mode == "page")
        options.consent = kelo::fake::FakeOAuth::Consent::page;
      else if (mode == "allow")
        options.consent = kelo::fake::FakeOAuth::Consent::allow;
      else if (mode == "deny")
        options.consent = kelo::fake::FakeOAuth::Consent::deny;
      else
        usage("unknown consent mode: " + mode);
    } else {
      usage("unknown argument: " + arg);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);

  // Blocked before the server's threads exist, so only this thread ever takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kelo::fake::FakeGoogle google;
  kelo::fake::FakeDrive drive(google);
  kelo::fake::FakeOAuth oauth(google);
  kelo::fake::FakeUpdates updates(google);
  kelo::fake::FakePages pages(google, drive);
  // A demo may back up a large folder: keep sizes and digests, not the bytes.
  drive.set_keep_content(false);
  oauth.set_consent(options.consent);

  try {
    google.start(options.port);
    if (!options.credentials.empty()) oauth.write_credentials_json(options.credentials);
  } catch (const std::exception& e) {
    std::cerr << "kelo-google-fake: " << e.what() << "\n";
    return 1;
  }
  const std::string base = google.base_url();
  std::cout << "kelo-google-fake listening on " << base << "/\n"
            << "  Drive tree:      " << base << "/\n"
            << "  Drive API root:  " << base << "\n"
            << "  Update manifest: " << updates.manifest_url() << "\n"
            << "  Sign-in:         " << oauth.auth_uri() << "\n";
  if (!options.credentials.empty()) std::cout << "  Client file:     " << options.credentials << "\n";
  std::cout << std::flush;

  for (;;) {
    // The request log only serves tests; a long demo should not let it grow.
    const timespec minute{60, 0};
    int signal = sigtimedwait(&stop_signals, nullptr, &minute);
    if (signal > 0) break;
    google.clear_request_log();
  }
  google.stop();
  std::cout << "kelo-google-fake stopped" << std::endl;
  return 0;
}
