// The stand-in's own pages for a person watching a demo: the root page "/" shows the Drive tree as the
// program left it (top, month and day folders; each file's size, modification time and MD5), built afresh
// on every request, so a reload shows the latest run.
//
//   kelo::fake::FakeGoogle google;
//   kelo::fake::FakeDrive drive(google);
//   kelo::fake::FakePages pages(google, drive);
//   google.start();                          // http://127.0.0.1:PORT/ shows the tree
#pragma once

#include <string>
#include <vector>

#include "fake_drive.h"
#include "fake_google.h"

namespace kelo::fake {

class FakePages {
 public:
  FakePages(FakeGoogle& google, const FakeDrive& drive);
  FakePages(const FakePages&) = delete;
  FakePages& operator=(const FakePages&) = delete;

 private:
  const FakeDrive& drive_;
};

// The tree page for `entries` (as FakeDrive::entries() gives them): every entry that is not trashed and
// hangs below the top of My Drive, folders before files, month and day folders in date order.
std::string drive_tree_html(const std::vector<DriveEntry>& entries);

}  // namespace kelo::fake
