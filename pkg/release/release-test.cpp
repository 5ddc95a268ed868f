#include "pkg/release/release.h"

#include <gtest/gtest.h>

namespace lumarest::release {
namespace {

const std::string kDigest(64, 'a');

TEST(Release, TargetsResolveToAChannelOrAVersion) {
  struct Case {
    const char* given;
    const char* want;  // nullptr: refused with err
    const char* err;
  } cases[] = {
      {"l", "latest", nullptr},
      {" LAT ", "latest", nullptr},
      {"d", "daily", nullptr},
      {"b", "beta", nullptr},
      {"1.3.2", "1.3.2", nullptr},
      {"1.3", nullptr, "invalid channel/version \"1.3\" (use latest, daily, beta, or X.Y.Z)"},
      {"1.3.2.1", nullptr, "invalid channel/version \"1.3.2.1\" (use latest, daily, beta, or X.Y.Z)"},
      {"nightly", nullptr, "invalid channel/version \"nightly\" (use latest, daily, beta, or X.Y.Z)"},
      {"../x", nullptr, "invalid channel/version \"../x\" (use latest, daily, beta, or X.Y.Z)"},
      {"  ", nullptr, "no channel or version given (use latest, daily, beta, or X.Y.Z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = ResolveUpgradeTarget(c.given);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(Release, InstallersLiveInTheirChannelsFolder) {
  const auto t = CurrentTarget(true);
  struct Case {
    const char* target;
    const char* url;
  } cases[] = {
      {"latest", "https://dl.test/windows/LumarestInstaller-Windows_latest.exe"},
      {"beta", "https://dl.test/windows/beta/LumarestInstaller-Windows_beta.exe"},
      {"daily", "https://dl.test/windows/daily/LumarestInstaller-Windows_daily.exe"},
      {"1.3.2", "https://dl.test/windows/archive/LumarestInstaller-Windows_1.3.2.exe"},
  };
  for (const auto& c : cases) {
    auto url = t.PackageURL("https://dl.test", c.target);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, c.url);
  }
  EXPECT_FALSE((PackageTarget{.OS = "linux"}.PackageURL("https://dl.test", "latest")).ok());
}

TEST(Release, ChoosingATargetFromTheStoredChannelAndTheWord) {
  struct Case {
    const char* stored;
    std::optional<std::string> arg;
    const char* target;  // nullptr: refused
    bool cli;
    const char* store;
    bool storedInvalid;
  } cases[] = {
      {"", std::nullopt, "latest", false, "", false},
      {"beta-cli", std::nullopt, "beta", true, "", false},
      {"bogus", std::nullopt, "latest", false, "latest", true},
      {"", "beta-cli", "beta", true, "beta-cli", false},
      {"", "B-CLI", "beta", true, "beta-cli", false},
      {"daily", "cli", "daily", true, "daily-cli", false},
      // The mark set by the stored channel stays, whatever the word.
      {"daily-cli", "1.3.2", "1.3.2", true, "1.3.2-cli", false},
      {"", "1.3", nullptr, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.arg.value_or("<none>"));
    auto r = ChooseTarget(c.stored, c.arg);
    if (!c.target) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->cliOnly, c.cli);
    EXPECT_EQ(r->store, c.store);
    EXPECT_EQ(r->storedInvalid, c.storedInvalid);
  }
  EXPECT_EQ(RequestTarget("beta", true, true), "beta-cli force");
  EXPECT_EQ(RequestTarget("1.3.5", false, false), "1.3.5");
}

TEST(Release, ForceInAnyCaseAndPositionAndTheChannelWord) {
  auto w = SplitUpgradeWords({"FoRcE", "beta", "extra"});
  EXPECT_TRUE(w.force);
  EXPECT_EQ(w.arg, "beta");
  EXPECT_FALSE(SplitUpgradeWords({"beta"}).force);
  auto ch = SplitUpgradeWords({"channel", "d"});
  EXPECT_TRUE(ch.channel);
  EXPECT_EQ(ch.channelArgs, std::vector<std::string>{"d"});
  EXPECT_FALSE(SplitUpgradeWords({}).arg.has_value());
}

TEST(Release, VersionFiles) {
  struct Case {
    std::string text;
    const char* err;  // nullptr: parsed
    VerManifest want;
  } cases[] = {
      {"Version: 1.3.5\r\nBuild: 270101.0900\r\nArch: amd64\r\nSize: 1234\r\nSHA256: " + std::string(64, 'A') +
           "\r\nOther: x\r\nno colon here\n",
       nullptr, {"1.3.5", "270101.0900", "amd64", 1234, kDigest}},
      {"Version:1.0.0\nBuild:1\nSize: twelve\nVersion: 2.0.0\n", nullptr, {"2.0.0", "1", "", 0, ""}},
      {"version: 1.0.0\nBuild: 1\n", "missing Version/Build", {}},
      {"Version: 1.0.0\n", "missing Version/Build", {}},
      {"Version: 1.0.0\nBuild: 1\nSHA256: abc\n", "malformed SHA256 \"abc\"", {}},
      {"Version: 1.0.0\nBuild: 1\nSHA256: " + std::string(64, 'g') + "\n", "malformed SHA256", {}},
      // Whatever lies past the first 64 KiB is not read.
      {"Version: 1.0.0\n" + std::string(kMaxManifestBytes, '#') + "\nBuild: 1\n", "missing Version/Build", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = ParseVerManifest(c.text);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Version, c.want.Version);
    EXPECT_EQ(r->Build, c.want.Build);
    EXPECT_EQ(r->Arch, c.want.Arch);
    EXPECT_EQ(r->Size, c.want.Size);
    EXPECT_EQ(r->SHA256, c.want.SHA256);
  }
}

TEST(Release, OnlyAnInstallerOfTheRightSizeAndDigestMayRun) {
  const std::string url = "https://dl.test/windows/x.exe";
  const VerManifest sized{"1.3.5", "b", "", 100, kDigest};
  const VerManifest unsized{"1.3.5", "b", "", 0, kDigest};
  const VerManifest hashless{"1.3.5", "b", "", 100, ""};
  struct Case {
    const VerManifest* m;
    DownloadedFile file;
    const char* err;  // nullptr: may run
  } cases[] = {
      {&sized, {100, kDigest}, nullptr},
      {&unsized, {7, kDigest}, nullptr},
      {&sized, {99, kDigest}, "download https://dl.test/windows/x.exe: got 99 bytes, the manifest says 100"},
      {&sized, {101, kDigest}, "download https://dl.test/windows/x.exe: got 101 bytes, the manifest says 100"},
      {&sized, {100, std::string(64, 'b')},
       "download https://dl.test/windows/x.exe: SHA256 bbbbbbbbbbbb does not match the manifest's aaaaaaaaaaaa"},
      {&hashless, {100, std::string(64, 'b')},
       "download https://dl.test/windows/x.exe: the manifest has no SHA256, refusing to install"},
      {&unsized, {kMaxInstallerBytes + 1, kDigest},
       "download https://dl.test/windows/x.exe: more than 536870912 bytes, refusing to install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.bytes);
    auto st = VerifyDownload(url, *c.m, c.file);
    if (!c.err) {
      EXPECT_TRUE(st.ok()) << st.Message();
    } else {
      EXPECT_EQ(st.Message(), c.err);
    }
  }
  EXPECT_FALSE(RequireDigest(url, hashless).ok());
  EXPECT_EQ(DownloadLimit(sized), 100);
  EXPECT_EQ(DownloadLimit(unsized), kMaxInstallerBytes);
  EXPECT_EQ(DownloadLimit(VerManifest{.Size = kMaxInstallerBytes * 2}), kMaxInstallerBytes);
  EXPECT_EQ(DownloadTooLong(url, sized).Message(),
            "download https://dl.test/windows/x.exe: got more than 100 bytes, the manifest says 100");
}

TEST(Release, TheScriptRefusesPathsABatchFileWouldMisread) {
  auto ok = InstallerScript(R"(C:\T\U-1\LumarestInstaller.exe)", R"(C:\T\U-1\lumarest-upgrade.log)",
                            R"(C:\T\U-1\lumarest-upgrade.cmd)");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok,
            "@echo off\r\n\"C:\\T\\U-1\\LumarestInstaller.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART "
            "/LOG=\"C:\\T\\U-1\\lumarest-upgrade.log\"\r\ndel \"C:\\T\\U-1\\LumarestInstaller.exe\" 2>nul\r\n"
            "del \"C:\\T\\U-1\\lumarest-upgrade.cmd\" 2>nul\r\n");
  for (const char* bad : {"%TEMP%", "a\"b", "a^b", "a&b", "a|b", "a<b", "a>b", "a\r\nb", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(InstallerScript(std::string("C:\\") + bad + "\\i.exe", "C:\\l.log", "C:\\s.cmd").ok());
    EXPECT_FALSE(InstallerScript("C:\\i.exe", "C:\\l.log", std::string("C:\\") + bad + "\\s.cmd").ok());
  }
}

TEST(Release, TheFollowEndsOnTheChildsClosingLines) {
  for (const char* done : {"  Run 'lumarest version' in ~30 seconds to verify.", "Already on 1.3.4 (x)",
                           "Upgrade incomplete: binary is", "Error: download failed"})
    EXPECT_TRUE(UpgradeDone(done)) << done;
  for (const char* not_done : {"Downloading https://x...", " Error: indented", "lumarest version"})
    EXPECT_FALSE(UpgradeDone(not_done)) << not_done;
}

TEST(Release, TheAgentIsBackOnAnotherBuildOrAfterBeingDown) {
  using Answer = std::optional<std::pair<std::string, std::string>>;
  const Answer same = std::make_pair(std::string("1.3.4"), std::string("own"));
  const Answer other = std::make_pair(std::string("1.3.5"), std::string("new"));
  DaemonBack a("own");
  EXPECT_FALSE(a.Check(same));
  EXPECT_EQ(a.Check(other), "Lumarest is running 1.3.5 (new).");
  DaemonBack b("own");
  EXPECT_FALSE(b.Check(std::nullopt));
  EXPECT_EQ(b.Check(same), "Lumarest is running 1.3.4 (own).");
}

}  // namespace
}  // namespace lumarest::release
