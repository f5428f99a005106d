// The wrapper's developer test switches and the splash demonstration, run
// as the real program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Runs the built wrapper directly, without a bundle. /tmp/test is one fixed path that all tests
// here share, so SetUp empties it; dir_ is the test's own.
class WrapperSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so outside the sandbox the removal of /tmp/test below
    // is never reached.
    if (!InSandbox()) GTEST_SKIP() << "needs the sandbox (tests/sandbox.sh)";
    // /tmp is the test program's private one.
    fs::remove_all("/tmp/test");
    fs::create_directories("/tmp/test");
  }
  void TearDown() override { KillLeftovers(); }

  // The working folder matters: the switches look for test.p2.l2 and write deleteme.tmp there, not
  // next to the program.
  RunResult RunIn(const std::string& cwd, const Strings& args) {
    RunOptions options;
    options.cwd = cwd;
    return RunProgram(BuiltWrapper(), args, options);
  }

  testing::TempDir dir_;
};

TEST_F(WrapperSwitchTest, ExtractTestVerifiesWithTheBuiltInKey) {
  const Inputs& in = SharedInputs();
  struct Case {
    const char* name;
    Signing signing;
    int status;
    bool extracted;
  } cases[] = {
      {"signed with the built-in key's pair", Signing::kSharedKey, 0, true},
      {"signed with another key", Signing::kOtherKey, 1, false},
      {"unsigned", Signing::kUnsigned, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, or the app.txt extracted by the first case would count as extracted
    // in the refused ones.
    fs::remove_all("/tmp/test");
    fs::create_directories("/tmp/test");
    std::string cwd = dir_ / c.name;
    fs::create_directories(cwd);
    MakeArchive(in.dir + "/app", cwd + "/test.p2.l2", c.signing);
    RunResult r = RunIn(cwd, {"--marbletalk-extracttest", "x"});
    EXPECT_EQ(r.status, c.status) << r.out;
    // Expected in all three cases, so a refusal cannot come from a key that was not read.
    EXPECT_TRUE(Contains(r.out, "[Extractor] Processed public key of length 550\n"));
    // One comparison serves both outcomes: the text must be there for the accepted archive and
    // must not be there for a refused one.
    EXPECT_EQ(ReadFile("/tmp/test/app.txt") == "the application\n", c.extracted);
    EXPECT_EQ(Exists("/tmp/test/data/settings.txt"), c.extracted);
  }

  // The archives went into subfolders, so dir_ itself has no test.p2.l2. A missing archive ends
  // with 0, where a refused one ends with 1.
  RunResult none = RunIn(dir_.path(), {"--marbletalk-extracttest", "x", "y"});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(Contains(none.out, "Could not open test.p2.l2\n"));
}

// A /tmp/test that another user planted is never extracted into: a link
// (to a folder the run may write), or a folder of another user's.
TEST_F(WrapperSwitchTest, ExtractTestRefusesAFolderItDoesNotOwn) {
  std::string cwd = dir_ / "refused";
  fs::create_directories(cwd);
  MakeArchive(SharedInputs().dir + "/app", cwd + "/test.p2.l2", Signing::kSharedKey);
  std::string victim = dir_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* refusal;
  } cases[] = {
      {"a link",
       [&] {
         fs::create_directories(victim);
         fs::create_directory_symlink(victim, "/tmp/test");
       },
       "Refusing /tmp/test: it is a link\n"},
      {"another user's folder",
       [&] {
         fs::create_directories("/tmp/test");
         // Run as root, this gives the folder to user 1 and group 1; giving a folder away needs
         // root.
         ASSERT_EQ(chown("/tmp/test", getuid() + 1, getgid() + 1), 0) << strerror(errno);
       },
       "Refusing /tmp/test: it belongs to another user\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a link this removes the link and not its target, so the victim folder outlives the first
    // case.
    fs::remove_all("/tmp/test");
    c.plant();
    RunResult r = RunIn(cwd, {"--marbletalk-extracttest", "x"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, c.refusal)) << r.out;
    // An extraction that followed the link would show up in the victim folder; one into the other
    // user's folder is caught by the next check.
    EXPECT_FALSE(Exists(victim + "/app.txt"));
    EXPECT_FALSE(Exists("/tmp/test/app.txt"));
  }
  // Missing, it is made, and the archive extracted into it.
  fs::remove_all("/tmp/test");
  RunResult made = RunIn(cwd, {"--marbletalk-extracttest", "x"});
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(ReadFile("/tmp/test/app.txt"), "the application\n");
}

TEST_F(WrapperSwitchTest, DownloadTests) {
  std::string root = dir_ / "www";
  fs::create_directories(root);
  fs::create_directories(dir_ / "nginx");
  // Unsigned on purpose: unlike the extract test, --marbletalk-downloadtest2 is expected to unpack
  // it, and into /tmp rather than /tmp/test.
  MakeArchive(SharedInputs().dir + "/app", root + "/app.p2.l2", Signing::kUnsigned);
  WriteFile(root + "/file.txt", "downloaded bytes\n");
  testsupport::NginxServer nginx(root, dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // An address where downloads are expected to fail. Both switches still end with 0, so only their
  // output can tell failure from success.
  std::string unreachable =
      "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/x";

  RunResult r = RunIn(dir_.path(), {"--marbletalk-downloadtest2", nginx.Url("app.p2.l2")});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Contains(r.out, "[DEBUG] Downloading " + nginx.Url("app.p2.l2") + "\n"));
  EXPECT_TRUE(Contains(r.out, "[DEBUG] Download worked!"));
  EXPECT_EQ(ReadFile("/tmp/app.txt"), "the application\n");

  r = RunIn(dir_.path(), {"--marbletalk-downloadtest2", unreachable});
  EXPECT_EQ(r.status, 0);
  // Matched letter for letter, so this text and the wrapper's must change together.
  EXPECT_TRUE(Contains(r.out, "[DEBUG] Download FALED!"));

  r = RunIn(dir_.path(), {"--marbletalk-downloadtest", nginx.Url("file.txt"), "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "deleteme.tmp"), "downloaded bytes\n");

  r = RunIn(dir_.path(), {"--marbletalk-downloadtest", unreachable});
  EXPECT_EQ(r.status, 0);
  // This switch prints no [DEBUG] line for a failed download. deleteme.tmp proves nothing here, as
  // the run before wrote it into the same folder.
  EXPECT_FALSE(Contains(r.out, "[DEBUG]"));
}

TEST_F(WrapperSwitchTest, AloneASwitchIsAnOrdinaryArgument) {
  // One argument is too few for a switch: the flow runs (and, without a
  // params file next to the program, ends).
  RunResult r = RunIn(dir_.path(), {"--marbletalk-extracttest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "main(1)=--marbletalk-extracttest"));
  EXPECT_TRUE(Contains(r.out, "Extracting wrapper tail..."));
  EXPECT_TRUE(Contains(r.out, "couldn't open params file"));
}

// A screenshot of the whole screen as rows of RGB pixels.
struct Screen {
  int width = 0, height = 0;
  std::string rgb;
  // Rows follow each other without padding, three bytes a pixel: at width 640, pixel (2, 1) starts
  // at byte (640 + 2) * 3 = 1926. The range is not checked, and the pointer lives only as long as
  // rgb is unchanged.
  const unsigned char* At(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) +
           (static_cast<size_t>(y) * width + x) * 3;
  }
};

std::optional<Screen> Screenshot(const std::string& display, const std::string& ppmPath) {
  // The shell returns the status of xwdtopnm, the last command of the pipe; the header and size
  // checks below catch output that is not a full picture.
  std::string command =
      "xwd -root -silent -display " + display + " | xwdtopnm > '" + ppmPath + "' 2>/dev/null";
  if (system(command.c_str()) != 0) return std::nullopt;
  std::string ppm = ReadFile(ppmPath);
  // P6 <w> <h> <max>\n<bytes>
  int width = 0, height = 0, maxValue = 0, consumed = 0;
  // %n is not counted in the result, so 3 means all numbers were read. A maximum of 255 means one
  // byte per colour, which At relies on.
  if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &maxValue, &consumed) != 3 ||
      maxValue != 255) {
    return std::nullopt;
  }
  Screen s;
  s.width = width;
  s.height = height;
  // A single whitespace byte ends the header: "P6 640 480 255" is 14 characters long, so the
  // pixels start at byte 15.
  s.rgb = ppm.substr(static_cast<size_t>(consumed) + 1);
  // 640x480 needs 921600 bytes; with fewer, At could read past the end.
  if (s.rgb.size() < static_cast<size_t>(width) * height * 3) return std::nullopt;
  return s;
}

// The bottom 18 rows of the splash window: the bar. The window is the one
// white area on the black root window; returns the colours across the bar's
// middle row.
std::vector<std::array<int, 3>> BarRow(const Screen& s) {
  // Starts as an empty box. On an all-black screen maxX stays -1 and the row returned is empty,
  // which the callers' size checks turn into a failure.
  int minX = s.width, maxX = -1, maxY = -1;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const unsigned char* p = s.At(x, y);
      if (p[0] > 0 || p[1] > 0 || p[2] > 0) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
      }
    }
  }
  std::vector<std::array<int, 3>> row;
  if (maxX < 0) return row;
  // With the window's last row at 299, the bar covers rows 282 to 299 and row 290 is read, well
  // away from both edges.
  int y = maxY - 9;
  for (int x = minX; x <= maxX; ++x) {
    const unsigned char* p = s.At(x, y);
    row.push_back({p[0], p[1], p[2]});
  }
  return row;
}

// Compares blue with red only; white and grey fail, having no surplus of blue.
bool Bluish(const std::array<int, 3>& c) {
  return c[2] > c[0] + 40;
}
// The limit of 240 keeps the window's white from passing as grey. No colour is both Greyish and
// Bluish, since here blue exceeds red by 22 at most.
bool Greyish(const std::array<int, 3>& c) {
  return std::abs(c[0] - c[1]) < 12 && std::abs(c[1] - c[2]) < 12 && c[0] < 240;
}

TEST_F(WrapperSwitchTest, SplashDemonstrationUnderXvfb) {
  // Displays :70 to :269, chosen by process id so that test programs running side by side seldom
  // collide; process 1234 gets :104.
  std::string display = ":" + std::to_string(70 + getpid() % 200);
  pid_t xvfb = fork();
  if (xvfb == 0) {
    // A process group of its own lets kill(-xvfb) below reach the server and its children
    // together.
    setpgid(0, 0);
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // Reached only if Xvfb could not be started; _exit keeps the child from running the test
    // program's exit handlers.
    _exit(127);
  }
  // Wait until the display answers.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = system(("xwd -root -silent -display " + display + " >/dev/null 2>&1").c_str()) == 0;
  }
  ASSERT_TRUE(up);

  std::string cwd = dir_ / "splash";
  fs::create_directories(cwd);
  ASSERT_EQ(system(("ppmmake rgb:e0/40/20 200 100 | pnmtopng > '" + cwd + "/mt_logo.png'").c_str()),
            0);
  std::optional<Screen> stripes, bar;
  RunOptions options;
  options.cwd = cwd;
  options.env = {"DISPLAY=" + display};
  options.timeoutSeconds = 40;
  // Runs while the wrapper does and follows its output file. A line that never comes leaves its
  // screenshot empty, which the ASSERTs after the run report.
  options.whileRunning = [&](pid_t, const std::string& outPath, const std::string&) {
    auto wait = [&](const std::string& line) {
      // Up to 400 * 25 ms = 10 s of pauses for each line, so both waits fit into the 40 s timeout.
      for (int i = 0; i < 400; ++i) {
        if (ReadFile(outPath).find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    };
    if (wait("[TestSplash] SetProgress -1\n")) {
      // The printed line does not prove that the window is painted yet, hence the pause before the
      // shot.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      stripes = Screenshot(display, cwd + "/stripes.ppm");
    }
    if (wait("[TestSplash] SetProgress 50\n")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      bar = Screenshot(display, cwd + "/bar.ppm");
    }
  };
  RunResult r = RunProgram(BuiltWrapper(), {"-TESTSPLASH", "ignored"}, options);
  // Stopped and reaped before the checks, because a failing ASSERT leaves the test at once.
  kill(-xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);

  // The demonstration ends with 1 even when it ran through; the line for progress 100 shows that
  // it did.
  EXPECT_EQ(r.status, 1) << r.out;
  for (const char* line :
       {"[TestSplash] Initialising splash\n", "[TestSplash] Configure splash to use mt_logo.png\n",
        "[TestSplash] SetProgress 90\n", "[TestSplash] SetProgress 100\n"}) {
    EXPECT_TRUE(Contains(r.out, line)) << line;
  }
  ASSERT_TRUE(stripes);
  ASSERT_TRUE(bar);
  // Kept in the build tree for a look.
  for (const char* shot : {"stripes", "bar"}) {
    std::string command = "pnmtopng '" + cwd + "/" + shot + ".ppm' > '" +
                          std::string(getenv("QV_BUILD_DIR")) + "/tests/wrapper/splash-" + shot +
                          ".png' 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::vector<std::array<int, 3>> stripeRow = BarRow(*stripes);
  ASSERT_GT(stripeRow.size(), 100u);
  int blue = 0;
  // Each bluish pixel adds 1; of a row of 200 pixels, at least 181 must be blue.
  for (const auto& c : stripeRow) blue += Bluish(c);
  EXPECT_GT(blue, static_cast<int>(stripeRow.size()) * 9 / 10) << "stripes along the whole bar";

  // At 50: blue fill on the left half, grey background on the right half.
  std::vector<std::array<int, 3>> barRow = BarRow(*bar);
  ASSERT_GT(barRow.size(), 100u);
  size_t n = barRow.size();
  // In a row of 200 these are columns 20, 80, 120 and 180, all clear of the edge at 100, so a
  // slightly shifted fill does not matter.
  EXPECT_TRUE(Bluish(barRow[n / 10]));
  EXPECT_TRUE(Bluish(barRow[n * 4 / 10]));
  EXPECT_TRUE(Greyish(barRow[n * 6 / 10]));
  EXPECT_TRUE(Greyish(barRow[n * 9 / 10]));
}

}  // namespace
}  // namespace qv::wrappertest
