#include "intern/systray/systray.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace lumarest::systray {
namespace {

// Records what the tray asked of the platform; its menu is a plain list.
class FakeBackend : public Backend {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<int> menu;
    std::map<int, std::string> titles;
    std::u16string tooltip;
    int quits = 0;
    int inserts = 0;
    bool failInit = false, failMenu = false;
  };
  explicit FakeBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::optional<InitError> Init() override {
    if (s_->failInit) return InitError{false, "no window"};
    if (s_->failMenu) return InitError{true, "no menu"};
    return std::nullopt;
  }
  common::Status SetIcon(const std::string&) override { return common::Ok(); }
  common::Status SetTooltip(const std::u16string& u) override {
    std::lock_guard l(s_->mu);
    s_->tooltip = u;
    return common::Ok();
  }
  common::Status InsertItem(int id, int pos, const std::string& title, bool, bool) override {
    std::lock_guard l(s_->mu);
    s_->menu.insert(s_->menu.begin() + pos, id);
    s_->titles[id] = title;
    ++s_->inserts;
    return common::Ok();
  }
  common::Status UpdateItem(int id, const std::string& title, bool, bool) override {
    std::lock_guard l(s_->mu);
    s_->titles[id] = title;
    return common::Ok();
  }
  common::Status RemoveItem(int id) override {
    std::lock_guard l(s_->mu);
    std::erase(s_->menu, id);
    return common::Ok();
  }
  common::Status ShowMenu() override { return common::Ok(); }
  void Quit() override {
    std::lock_guard l(s_->mu);
    ++s_->quits;
  }
  Tray* Owner() const { return tray_; }

 private:
  std::shared_ptr<Shared> s_;
};

struct Fixture {
  std::shared_ptr<FakeBackend::Shared> s = std::make_shared<FakeBackend::Shared>();
  std::vector<std::string> errors;
  std::mutex errMu;
  std::unique_ptr<Tray> tray;
  explicit Fixture(bool init = true, bool failInit = false, bool failMenu = false) {
    s->failInit = failInit;
    s->failMenu = failMenu;
    tray = std::make_unique<Tray>(std::make_unique<FakeBackend>(s), [this](const std::string& line) {
      std::lock_guard l(errMu);
      errors.push_back(line);
    });
    if (init) tray->Register({}, {});
  }
  std::vector<int> Menu() {
    std::lock_guard l(s->mu);
    return s->menu;
  }
};

// The menu's order after hides and shows, as a table of steps: items always stand in the order
// in which they were made, and a shown item is updated in place, never inserted twice.
TEST(TrayModelTest, MenuKeepsCreationOrderAcrossHideAndShow) {
  struct Step {
    const char* what;
    char op;    // 'h' hide, 's' show, 't' retitle
    int item;   // 0, 1 or 2
    std::vector<int> menu;  // item indices expected in the menu after the step
  };
  const std::vector<Step> steps = {
      {"hide the first", 'h', 0, {1, 2}},
      {"show it again: back on top", 's', 0, {0, 1, 2}},
      {"hide the middle", 'h', 1, {0, 2}},
      {"hide the last", 'h', 2, {0}},
      {"show the last", 's', 2, {0, 2}},
      {"show the middle between", 's', 1, {0, 1, 2}},
      {"show a shown item: no second copy", 's', 1, {0, 1, 2}},
      {"retitle in place", 't', 2, {0, 1, 2}},
      {"hide a hidden item twice", 'h', 0, {1, 2}},
      {"...and again", 'h', 0, {1, 2}},
  };
  Fixture f;
  std::vector<MenuItem> items = {f.tray->AddMenuItem("Open Lumarest", "Show the Lumarest window"),
                                 f.tray->AddMenuItem("Close Lumarest", "Hide the Lumarest window"),
                                 f.tray->AddMenuItem("Quit Lumarest", "Quit the application")};
  ASSERT_EQ(f.Menu(), (std::vector<int>{items[0].Id(), items[1].Id(), items[2].Id()}));
  const int insertsAtStart = f.s->inserts;
  int expectedInserts = insertsAtStart;
  for (const auto& step : steps) {
    const auto menuBefore = f.Menu();
    const bool wasShown = std::count(menuBefore.begin(), menuBefore.end(), items[step.item].Id()) > 0;
    if (step.op == 'h') items[step.item].Hide();
    if (step.op == 's') items[step.item].Show();
    if (step.op == 't') items[step.item].SetTitle("Quit now");
    if (step.op != 'h' && !wasShown) ++expectedInserts;
    std::vector<int> want;
    for (int i : step.menu) want.push_back(items[i].Id());
    EXPECT_EQ(f.Menu(), want) << step.what;
    EXPECT_EQ(f.tray->VisibleItems(), want) << step.what;
    EXPECT_EQ(f.s->inserts, expectedInserts) << step.what;
  }
  EXPECT_EQ(f.s->titles[items[2].Id()], "Quit now");
  EXPECT_TRUE(f.errors.empty());
}

// Quit twice, or Quit after the backend ended: the icon goes once and the exit function runs once.
TEST(TrayModelTest, ExitRunsOnceWhicheverWayTheTrayEnds) {
  for (int way = 0; way < 2; ++way) {
    Fixture f(false);
    int exits = 0;
    f.tray->Register({}, [&] { ++exits; });
    if (way == 1) f.tray->BackendEnded();
    f.tray->Quit();
    f.tray->Quit();
    f.tray->BackendEnded();
    EXPECT_EQ(exits, 1) << way;
    EXPECT_EQ(f.s->quits, 1) << way;
  }
}

TEST(TrayModelTest, TooltipIsCutTo127Units) {
  Fixture f;
  f.tray->SetTooltip(std::string(200, 'a'));
  EXPECT_EQ(f.s->tooltip, std::u16string(127, u'a'));
  // A pair that would straddle the limit is left out whole; other text converts exactly.
  std::string s = std::string(126, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(TooltipUnits(s), std::u16string(126, u'b'));
  EXPECT_EQ(TooltipUnits("Lumarest \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"Lumarest \u00e9\u20ac\U0001F600");
  EXPECT_EQ(TooltipUnits("Lumarest Network - Agent Running"), u"Lumarest Network - Agent Running");
}

// A click reaches a waiting menu loop; with no loop waiting it is dropped, not queued.
TEST(TrayModelTest, ClickOfferNeverBlocksAndIsDroppedWithoutAWaiter) {
  Fixture f;
  auto open = f.tray->AddMenuItem("Open Lumarest", "");
  auto quit = f.tray->AddMenuItem("Quit Lumarest", "");
  EXPECT_FALSE(f.tray->ItemSelected(open.Id()));
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return f.tray->WaitClick(stop.get_token()); });
  while (!f.tray->ItemSelected(quit.Id())) std::this_thread::yield();
  EXPECT_EQ(got.get(), quit.Id());
  auto none = std::async(std::launch::async, [&] { return f.tray->WaitClick(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(none.get(), std::nullopt);
  EXPECT_FALSE(f.tray->ItemSelected(99));
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors[0], "systray error: no menu item with ID 99\n");
}

// Right click without its handler opens the menu; left click without one does nothing; with
// handlers only the handler runs.
TEST(TrayModelTest, IconClicksGoToTheirHandlers) {
  Fixture f;
  int left = 0, right = 0;
  f.tray->IconClicked(false);
  f.tray->OnIconClick([&] { ++left; });
  f.tray->OnIconRightClick([&] { ++right; });
  f.tray->IconClicked(false);
  f.tray->IconClicked(true);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 1);
}

// A tray whose start failed never runs its ready function; every later operation reports
// "tray not ready yet".
TEST(TrayModelTest, FailedStartReportsEachOperation) {
  for (bool menu : {false, true}) {
    Fixture f(false, !menu, menu);
    bool ready = false;
    f.tray->Register([&] { ready = true; }, {});
    f.tray->SetIcon("x");
    f.tray->SetTooltip("t");
    auto item = f.tray->AddMenuItem("Open Lumarest", "");
    item.Hide();
    f.tray.reset();
    EXPECT_FALSE(ready);
    ASSERT_EQ(f.errors.size(), 5u);
    EXPECT_EQ(f.errors[0], menu ? "systray error: unable to create menu: no menu\n"
                                : "systray error: unable to init instance: no window\n");
    EXPECT_EQ(f.errors[1], "systray error: unable to set icon: tray not ready yet\n");
    EXPECT_EQ(f.errors[2], "systray error: unable to set tooltip: tray not ready yet\n");
    EXPECT_EQ(f.errors[3], "systray error: unable to addOrUpdateMenuItem: tray not ready yet\n");
    EXPECT_EQ(f.errors[4], "systray error: unable to hideMenuItem: tray not ready yet\n");
  }
}

TEST(TrayModelTest, ReadyRunsAfterTheIconExists) {
  Fixture f(false);
  std::promise<bool> ran;
  f.tray->Register([&] { ran.set_value(f.tray->Initialized()); }, {});
  EXPECT_TRUE(ran.get_future().get());
}

}  // namespace
}  // namespace lumarest::systray
