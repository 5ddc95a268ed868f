#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "intern/systray/systray-windows.h"

namespace lumarest::systray {
namespace {

// A 16x16 32-bit icon file: directory, one entry, a bitmap header, pixels and mask.
std::string TinyIco() {
  std::string b;
  auto put16 = [&](unsigned v) { b.push_back(char(v & 0xFF)); b.push_back(char(v >> 8)); };
  auto put32 = [&](unsigned v) { put16(v & 0xFFFF); put16(v >> 16); };
  const unsigned image = 40 + 16 * 16 * 4 + 16 * 4;
  put16(0); put16(1); put16(1);
  b.push_back(16); b.push_back(16); b.push_back(0); b.push_back(0);
  put16(1); put16(32); put32(image); put32(22);
  put32(40); put32(16); put32(32); put16(1); put16(32); put32(0); put32(0); put32(0); put32(0); put32(0); put32(0);
  for (int i = 0; i < 16 * 16; ++i) put32(0xFF2060C0u);
  for (int i = 0; i < 16; ++i) put32(0);
  return b;
}

struct WinFixture {
  WindowsBackend* backend = nullptr;
  std::unique_ptr<Tray> tray;
  std::vector<std::string> errors;
  bool ok = false;
  WinFixture() {
    auto b = NewWindowsBackend();
    backend = b.get();
    tray = std::make_unique<Tray>(std::move(b), [this](const std::string& l) { errors.push_back(l); });
    tray->Register({}, {});
    ok = tray->Initialized();
  }
};

#define REQUIRE_TRAY(f)                                                                  \
  if (!(f).ok) GTEST_SKIP() << "no notification area here (Wine without a display?): " \
                            << ((f).errors.empty() ? "" : (f).errors[0])

TEST(WindowsTrayTest, MenuOrderIconAndTooltip) {
  WinFixture f;
  REQUIRE_TRAY(f);
  auto open = f.tray->AddMenuItem("Open Lumarest", "Show the Lumarest window");
  auto close = f.tray->AddMenuItem("Close Lumarest", "Hide the Lumarest window");
  auto quit = f.tray->AddMenuItem("Quit Lumarest", "Quit the application");
  close.Hide();
  open.Hide();
  open.Show();
  close.Show();
  close.Show();
  HMENU menu = f.backend->Menu();
  ASSERT_EQ(GetMenuItemCount(menu), 3);
  EXPECT_EQ(GetMenuItemID(menu, 0), UINT(open.Id()));
  EXPECT_EQ(GetMenuItemID(menu, 1), UINT(close.Id()));
  EXPECT_EQ(GetMenuItemID(menu, 2), UINT(quit.Id()));
  wchar_t text[64] = {};
  GetMenuStringW(menu, 2, text, 64, MF_BYPOSITION);
  EXPECT_STREQ(text, L"Quit Lumarest");
  EXPECT_NE(IconFromIcoBytes(TinyIco()), nullptr);
  EXPECT_EQ(IconFromIcoBytes("not an icon"), nullptr);
  f.tray->SetIcon(TinyIco());
  f.tray->SetTooltip(std::string(200, 'x'));
  f.tray->SetIcon("not an icon");
  ASSERT_FALSE(f.errors.empty());
  EXPECT_EQ(f.errors.back(), "systray error: unable to set icon: the picture is not an icon\n");
  f.tray->Quit();
}

// Only a menu's WM_COMMAND (no control window in lParam) is a click; the taskbar's return
// adds the icon again.
TEST(WindowsTrayTest, CommandsAndTaskbarCreated) {
  WinFixture f;
  REQUIRE_TRAY(f);
  auto open = f.tray->AddMenuItem("Open Lumarest", "");
  auto quit = f.tray->AddMenuItem("Quit Lumarest", "");
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return f.tray->WaitClick(stop.get_token()); });
  HWND w = f.backend->Window();
  // Sent from this thread (the window's): handled at once. Repeat until the waiter is parked.
  for (;;) {
    EXPECT_EQ(SendMessageW(w, WM_COMMAND, WPARAM(open.Id()), LPARAM(1)), 0);
    if (SendMessageW(w, WM_COMMAND, WPARAM(quit.Id()), 0) == 1 &&
        got.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
      break;
    if (got.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
  }
  EXPECT_EQ(got.get(), quit.Id());
  const int adds = f.backend->IconAdds();
  SendMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(f.backend->IconAdds(), adds + 1);
  f.tray->Quit();
}

}  // namespace
}  // namespace lumarest::systray
