// Upload throughput: one 1 GiB file to the local stand-in through the Drive client, and the same bytes with
// the curl command line in 5 MiB PUTs to the same stand-in. Prints MB/s of both, their ratio and the
// client's peak RSS. The stand-in runs in a child process so the RSS is the client's alone.
//
//   bench_upload [--size-mib N] [--rounds N] [--dir PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "drive/drive_client.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "net/http.h"

// Times two upload paths over the same prepared bytes and compares them. main forks the server
// first, learns its port through a pipe, writes one data file and cuts it into pieces; then each
// round sends the pieces with curl and the whole file with the client. The server lives until the
// control pipe closes, so main closes that last, after removing the work directory. Once the
// server is up, failures reach main as exceptions, and it still cleans up before it exits with 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* TOKEN = "ya29.bench-token";

// The stand-in in a child process; its port comes back through a pipe, and closing the pipe ends it.
struct StandIn {
  pid_t pid = -1;
  int control_fd = -1;
  int port = 0;
};

StandIn start_stand_in() {
  int port_pipe[2], control_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(control_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Each side closes the ends it does not use. The child must drop its copy of control_pipe[1],
    // or its own read below would never see the end of that pipe.
    close(port_pipe[0]);
    close(control_pipe[1]);
    {
      // The inner block lets both objects go out of scope before _exit, which runs no destructors.
      // drive holds on to google, so google is declared first and destroyed last.
      kelo::fake::FakeGoogle google;
      kelo::fake::FakeDrive drive(google);
      drive.set_keep_content(false);  // a gigabyte is kept as size and MD5
      google.tokens().add(TOKEN, std::chrono::hours(24));
      google.start();
      int port = google.port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      close(port_pipe[1]);
      // Nothing is ever written to the control pipe: read blocks until the parent's end closes,
      // then returns 0 and ends the loop.
      char c;
      while (read(control_pipe[0], &c, 1) > 0) {
      }
      google.stop();
    }
    // _exit rather than exit, so that the child neither runs the parent's exit handlers nor
    // flushes stdio buffers copied by the fork.
    _exit(0);
  }
  // With this copy closed, the read below returns 0 instead of blocking if the child dies before
  // it sends its port.
  close(port_pipe[1]);
  close(control_pipe[0]);
  StandIn s;
  s.pid = pid;
  s.control_fd = control_pipe[1];
  if (read(port_pipe[0], &s.port, sizeof s.port) != sizeof s.port)
    throw std::runtime_error("stand-in did not start");
  close(port_pipe[0]);
  return s;
}

// The close must come before waitpid: the child leaves its read loop only when this end closes, so
// the other order would wait forever.
void stop_stand_in(StandIn& s) {
  close(s.control_fd);
  int status = 0;
  waitpid(s.pid, &status, 0);
}

// Fills the file from a xorshift generator with a fixed seed, so each run sends the same bytes.
// The seed must not be 0, since shifts and XORs of 0 give 0 again.
void write_test_file(const fs::path& path, std::uint64_t size) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + path.string());
  std::vector<std::uint32_t> block(1 << 18);  // 1 MiB
  std::uint32_t x = 12345;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = x;
    }
    // The last block is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 4, size - written));
    if (std::fwrite(block.data(), 1, n, out) != n) throw std::runtime_error("short write");
    written += n;
  }
  std::fclose(out);
}

// Splits the file into chunk files for curl (outside the timed part), in small reads so this process's
// peak RSS stays the client's.
std::vector<fs::path> split_file(const fs::path& path, const fs::path& dir, std::uint64_t chunk) {
  std::vector<fs::path> pieces;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<char> buffer(1 << 20);
  bool more = true;
  for (int i = 0; more; ++i) {
    fs::path piece = dir / ("piece-" + std::to_string(i));
    std::FILE* out = std::fopen(piece.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write a piece");
    std::uint64_t left = chunk, written = 0;
    while (left > 0) {
      std::size_t n = std::fread(buffer.data(), 1,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())), in);
      if (n == 0) {
        more = false;
        break;
      }
      if (std::fwrite(buffer.data(), 1, n, out) != n) throw std::runtime_error("cannot write a piece");
      left -= n;
      written += n;
    }
    std::fclose(out);
    // When the size is an exact multiple of chunk, the end shows only on the read after the last
    // full piece: 10 MiB in 5 MiB chunks opens a third piece, which stays empty and is removed.
    // curl_upload needs this, since its range end is offset + size - 1.
    if (written > 0)
      pieces.push_back(piece);
    else
      fs::remove(piece);
  }
  std::fclose(in);
  return pieces;
}

// Finds the program through PATH, appends its standard output to output and returns its exit
// status, or -1 if a signal ended it. Standard error is not redirected.
int run_capture(const std::vector<std::string>& argv, std::string& output) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close before the read loop, which would otherwise never see the
  // end of the output. Reading comes before waitpid because a child blocked on a full pipe would
  // never exit.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a resumable session and returns the address from Location that takes the PUTs. name goes
// into the JSON as it stands, so it must need no escaping.
std::string open_session(const std::string& base, const std::string& name, std::uint64_t total) {
  kelo::net::Request req;
  req.method = "POST";
  req.url = base + "/upload/drive/v3/files?uploadType=resumable&fields=id,md5Checksum,size";
  req.headers = {{"Authorization", std::string("Bearer ") + TOKEN},
                 {"Content-Type", "application/json; charset=UTF-8"},
                 {"X-Upload-Content-Length", std::to_string(total)}};
  req.body = "{\"name\":\"" + name + "\"}";
  auto res = kelo::net::send(req);
  auto location = res.header("Location");
  if (res.status != 200 || !location) throw std::runtime_error("no session for curl");
  return *location;
}

double curl_upload(const std::string& base, const std::vector<fs::path>& pieces, std::uint64_t total) {
  std::string session = open_session(base, "curl.bin", total);
  std::vector<std::string> argv = {"curl"};
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::uint64_t size = fs::file_size(pieces[i]);
    // Options given before --next do not carry over to the request after it, so the whole set is
    // repeated for each piece.
    if (i > 0) argv.push_back("--next");
    // The empty Expect header stops curl from asking for a 100-continue before a large body. -w
    // prints each status as three digits and a newline.
    for (std::string a : {"-sS", "-o", "/dev/null", "-w", "%{http_code}\\n", "-H", "Expect:", "-H",
                          "Content-Type: application/octet-stream"})
      argv.push_back(a);
    argv.push_back("-H");
    // Both ends of the range are inclusive: with 5 MiB pieces the second one is bytes
    // 5242880-10485759.
    argv.push_back("Content-Range: bytes " + std::to_string(offset) + "-" +
                   std::to_string(offset + size - 1) + "/" + std::to_string(total));
    argv.push_back("-T");
    argv.push_back(pieces[i].string());
    argv.push_back(session);
    offset += size;
  }
  std::string codes;
  // The session is open by now, so the time covers just the curl process, its start included.
  auto start = Clock::now();
  int rc = run_capture(argv, codes);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t ok308 = 0, final201 = 0;
  // Each status takes four characters with its newline. 1 GiB in 5 MiB pieces makes 205 of them,
  // which must give 204 times 308 and one 201.
  for (std::size_t pos = 0; pos < codes.size(); pos += 4) {
    std::string code = codes.substr(pos, 3);
    ok308 += code == "308";
    final201 += code == "201";
  }
  // curl exits with 0 on an HTTP error status unless told otherwise, so the exit status alone
  // would not show a refused piece.
  if (rc != 0 || final201 != 1 || ok308 + 1 != pieces.size())
    throw std::runtime_error("curl upload failed (exit " + std::to_string(rc) + "): " + codes.substr(0, 200));
  return seconds;
}

double client_upload(const std::string& base, const fs::path& file, const std::string& parent) {
  kelo::drive::DriveClient client(base, TOKEN);
  // The clock starts before create, so setting up the upload counts towards the client's time.
  auto start = Clock::now();
  auto upload = kelo::drive::ResumableUpload::create(client, file, "client.bin", parent);
  while (!upload.next_chunk()) {
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ru_maxrss is a high-water mark, in KiB on Linux. It never falls, and RUSAGE_SELF leaves out
// children such as curl.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int rounds = 2;
  fs::path dir = fs::temp_directory_path();
  // Flags are read in pairs with their values; an unknown flag, or a last one without a value, is
  // passed over silently.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
  }
  // The stand-in first, while this process has no threads to lose in the fork.
  StandIn stand_in = start_stand_in();
  std::string base = "http://127.0.0.1:" + std::to_string(stand_in.port);
  int code = 0;
  fs::path work = dir / ("kelo-bench-" + std::to_string(getpid()));
  try {
    fs::create_directories(work);
    const std::uint64_t total = size_mib * 1024 * 1024;
    const std::uint64_t chunk = kelo::drive::UPLOAD_CHUNK_SIZE;
    fs::path file = work / "upload.bin";
    std::cout << "Preparing " << size_mib << " MiB in " << work << " ...\n" << std::flush;
    write_test_file(file, total);
    auto pieces = split_file(file, work, chunk);
    // Taken after the files are prepared, this shows how much of the final peak was there before
    // the first client existed.
    long rss_before = peak_rss_kib();

    kelo::drive::DriveClient setup(base, TOKEN);
    std::string parent = setup.create_folder("bench", std::nullopt);

    // The shortest time of each side counts, so one slow round does not spoil the result. 1e300
    // loses to any real time.
    double best_curl = 1e300, best_client = 1e300;
    for (int r = 1; r <= rounds; ++r) {
      double c = curl_upload(base, pieces, total);
      double k = client_upload(base, file, parent);
      best_curl = std::min(best_curl, c);
      best_client = std::min(best_client, k);
      std::printf("round %d: curl %.1f MB/s (%.2f s), client %.1f MB/s (%.2f s)\n", r,
                  double(total) / c / 1e6, c, double(total) / k / 1e6, k);
    }
    // MB means 10^6 bytes here: 1 GiB in 2 s is 536.9 MB/s.
    double curl_rate = double(total) / best_curl / 1e6;
    double client_rate = double(total) / best_client / 1e6;
    long rss = peak_rss_kib();
    std::printf("curl (5 MiB PUTs):  %.1f MB/s\n", curl_rate);
    std::printf("Drive client:       %.1f MB/s\n", client_rate);
    std::printf("ratio client/curl:  %.3f (goal >= 0.9)\n", client_rate / curl_rate);
    std::printf("client peak RSS:    %.1f MB (before the uploads: %.1f MB; goal < 40 MB)\n",
                double(rss) / 1024.0, double(rss_before) / 1024.0);
  } catch (const std::exception& e) {
    std::cerr << "bench_upload: " << e.what() << "\n";
    code = 1;
  }
  // Reached after success and failure alike. The error_code overload keeps a failed removal from
  // throwing past stop_stand_in.
  std::error_code ec;
  fs::remove_all(work, ec);
  stop_stand_in(stand_in);
  return code;
}
