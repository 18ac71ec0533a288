// The Tk layer: words stay words, text beyond the BMP survives, posting keeps order and drops calls
// whose interpreter is gone.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "desktop_session.h"
#include "ui/notifier.h"
#include "ui_fixture.h"

namespace kelo::testing {
namespace {

using TkLayer = TkFixture;

TEST_F(TkLayer, OutsideTextIsOneWordAndNeverRuns) {
  auto marker = dir / "injected";
  for (const std::string& text : {"[exec touch " + marker.string() + "]", std::string("$env(HOME)"),
                                  std::string("{unbalanced"), std::string("a\" b ; c")}) {
    interp->call({"label", ".l", "-text", text});
    EXPECT_EQ(cget(".l", "-text"), text);
    interp->call({"destroy", ".l"});
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(TkLayer, TextBeyondTheBasicPlaneRoundTrips) {
  const std::string name = "Urlaub 🔄📁🛡️ Ä\xe2\x82\xac.txt";
  interp->set_var("v", name);
  interp->call({"entry", ".e", "-textvariable", "v"});
  EXPECT_EQ(interp->call({".e", "get"}), name);
  EXPECT_EQ(interp->get_var("v"), name);
  // String commands that broke on raw 4-byte UTF-8.
  EXPECT_EQ(interp->call({"string", "range", name, 0, "end"}), name);
  EXPECT_EQ(interp->call({"string", "toupper", "🔄x"}), "🔄X");
}

TEST_F(TkLayer, SendIsRemovedAndTheWindowClassNamesTheProgram) {
  EXPECT_EQ(interp->call({"info", "commands", "send"}), "");
  EXPECT_EQ(interp->call({"winfo", "class", "."}), "Kelo-driftkeep");
}

TEST_F(TkLayer, PostsFromWorkersRunInOrderOnTheUiThread) {
  std::vector<int> seen;
  std::atomic<bool> wrong_thread{false};
  auto ui_thread = std::this_thread::get_id();
  ui::Poster poster = interp->poster();
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      poster.post([&, i] {
        if (std::this_thread::get_id() != ui_thread) wrong_thread = true;
        seen.push_back(i);
      });
    }
  });
  worker.join();
  ASSERT_TRUE(wait([&] { return seen.size() == 200; }));
  EXPECT_FALSE(wrong_thread);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Tcl keeps a cache for each thread that allocates through it, posting included. A worker that posts and
// ends must hand it back, or the program grows by one cache for every run's thread as long as it runs.
TEST_F(TkLayer, WorkersThatPostAndEndLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory out of malloc's figures";
#else
  ui::Poster poster = interp->poster();
  int ran = 0;
  auto workers = [&](int count) {
    const int expected = ran + count;
    for (int i = 0; i < count; ++i) std::thread([&] { poster.post([&] { ++ran; }); }).join();
    return wait([&] { return ran >= expected; });
  };
  ASSERT_TRUE(workers(20));  // Tcl's shared caches fill up first
  const std::size_t before = mallinfo2().uordblks;
  ASSERT_TRUE(workers(400));
  const std::size_t after = mallinfo2().uordblks;
  // A cache left behind holds at least one 16 KiB block: 400 of them would be over 6 MiB.
  EXPECT_LT(after, before + (1u << 20)) << "in use before " << before << ", after " << after;
#endif
}

TEST_F(TkLayer, PostLatestReplacesOnlyAWaitingCallOfItsOwnKindRightBeforeIt) {
  std::vector<std::string> seen;
  ui::Poster poster = interp->poster();
  int progress = 0, other = 0;
  auto record = [&seen](std::string what) { return [&seen, what] { seen.push_back(what); }; };
  std::thread([&] {
    poster.post_latest(&progress, record("p1"));
    poster.post_latest(&progress, record("p2"));  // replaces p1: nothing between them
    poster.post(record("box"));
    poster.post_latest(&progress, record("p3"));  // stays: a plain call came between
    poster.post_latest(&other, record("o1"));     // another key never replaces
    poster.post_latest(&progress, record("p4"));
    poster.post_latest(&progress, record("p5"));
  }).join();
  pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"p2", "box", "p3", "o1", "p5"}));
  // Once a call has run, the next one is queued anew.
  poster.post_latest(&progress, record("p6"));
  pump();
  EXPECT_EQ(seen.back(), "p6");
}

TEST_F(TkLayer, CallsPostedAfterTheInterpreterIsGoneAreDropped) {
  ui::Poster poster = interp->poster();
  bool ran = false;
  interp.reset();
  // Dropped before they are queued: nothing is left holding the call (or what it captured).
  auto captured = std::make_shared<int>(0);
  poster.post([&, captured] { ran = true; });
  poster.post_latest(&ran, [&, captured] { ran = true; });
  EXPECT_EQ(captured.use_count(), 1);
  auto other = std::make_unique<ui::Interp>();  // the thread's event queue is serviced again
  other->pump();
  EXPECT_FALSE(ran);
}

// The countdown's timer: once, at its moment on the steady clock (never before), not when cancelled, at the
// later moment when armed anew, and at once for a moment already past.
TEST_F(TkLayer, ATimerRunsOnceAtItsMomentAndNotWhenCancelled) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  int fired = 0;
  Clock::time_point fired_at;
  ui::Timer timer([&] {
    ++fired;
    fired_at = Clock::now();
  });
  const auto first = Clock::now() + 300ms;
  timer.arm(first);
  EXPECT_TRUE(timer.armed());
  ASSERT_TRUE(wait([&] { return fired == 1; }));
  EXPECT_GE(fired_at, first);
  EXPECT_FALSE(timer.armed());
  timer.arm(Clock::now() + 50ms);
  timer.cancel();
  EXPECT_FALSE(timer.armed());
  interp->eval("after 300 {set ::waited 1}; vwait ::waited");
  EXPECT_EQ(fired, 1);
  timer.arm(Clock::now() + 50ms);
  const auto later = Clock::now() + 250ms;
  timer.arm(later);
  ASSERT_TRUE(wait([&] { return fired == 2; }));
  EXPECT_GE(fired_at, later);
  interp->eval("after 300 {set ::waited 2}; vwait ::waited");
  EXPECT_EQ(fired, 2);
  timer.arm(Clock::now() - 1s);
  ASSERT_TRUE(wait([&] { return fired == 3; }));
}

TEST_F(TkLayer, ErrorsComeBackAsExceptions) {
  EXPECT_THROW(interp->call({"no_such_command"}), ui::TclError);
  interp->create_command("kelo_fails",
                         [](const auto&) -> std::string { throw std::runtime_error("boom 🔄"); });
  try {
    interp->call({"kelo_fails"});
    FAIL();
  } catch (const ui::TclError& e) {
    EXPECT_STREQ(e.what(), "boom 🔄");
  }
}

// The keyboard focus belongs to the display: these tests take it on an X server of their own, where no
// other test's window takes it away.
class CalmCursor : public TkFixture {
 protected:
  void SetUp() override {
    x = std::make_unique<PrivateX>();
    display.emplace("DISPLAY", x->display());
    TkFixture::SetUp();
  }
  void TearDown() override {
    TkFixture::TearDown();
    display.reset();
    x.reset();
  }
  std::unique_ptr<PrivateX> x;
  std::optional<ScopedEnv> display;
};

// A focused entry's cursor stops blinking after its idle time, and blinks again at the next key or once
// the entry gets the focus back.
TEST_F(CalmCursor, AFocusedEntrysCursorRestsWhenIdleAndBlinksAgainAtAKey) {
  interp->call({"entry", ".e"});
  interp->call({"pack", ".e"});
  ASSERT_TRUE(wait([&] { return interp->call({"winfo", "viewable", ".e"}) == "1"; }));
  ui::calm_cursor(*interp, ".e", std::chrono::milliseconds(200));
  EXPECT_EQ(cget(".e", "-insertofftime"), "300");
  interp->call({"focus", "-force", ".e"});
  ASSERT_TRUE(wait([&] { return interp->call({"focus"}) == ".e"; }));
  ASSERT_TRUE(wait([&] { return cget(".e", "-insertofftime") == "0"; }));
  interp->call({"event", "generate", ".e", "<KeyPress-a>"});
  EXPECT_EQ(cget(".e", "-insertofftime"), "300");
  EXPECT_EQ(interp->call({".e", "get"}), "a");  // the key still reaches the entry
  ASSERT_TRUE(wait([&] { return cget(".e", "-insertofftime") == "0"; }));
  interp->call({"focus", "-force", "."});
  ASSERT_TRUE(wait([&] { return interp->call({"focus"}) == "."; }));
  interp->call({"focus", "-force", ".e"});
  ASSERT_TRUE(wait([&] { return cget(".e", "-insertofftime") == "300"; }));
}

// A read-only themed box blinks a cursor it never shows while it has the focus (a timer, so a wake-up,
// every 300 or 600 ms); after its idle time the blink stops while the box keeps the focus and its look.
TEST_F(CalmCursor, AFocusedReadOnlyBoxStopsBlinkingWhenIdleAndKeepsTheFocus) {
  interp->call({"ttk::combobox", ".cb", "-values", ui::Word::list({"a", "b"}), "-state", "readonly"});
  interp->call({"pack", ".cb"});
  ASSERT_TRUE(wait([&] { return interp->call({"winfo", "viewable", ".cb"}) == "1"; }));
  ui::calm_cursor(*interp, ".cb", std::chrono::milliseconds(100));
  interp->call({"focus", "-force", ".cb"});
  ASSERT_TRUE(wait([&] { return interp->call({"focus"}) == ".cb"; }));
  interp->eval("after 500 {set ::rested 1}; vwait ::rested");
  // Over the next second and a half only the test's own timer ends a sleep.
  const auto before = ui::notifier_counts();
  interp->eval("after 1500 {set ::waited 1}; vwait ::waited");
  EXPECT_LE(ui::notifier_counts().timeouts - before.timeouts, 1u);
  EXPECT_EQ(interp->call({"focus"}), ".cb");
  EXPECT_EQ(interp->call({".cb", "instate", "focus"}), "1");
}

}  // namespace
}  // namespace kelo::testing
