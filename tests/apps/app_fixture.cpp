#include "tests/apps/app_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/helpers.h"

namespace qv::apptest {

using namespace wrappertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long a start may take to show its main window: a first start also
// installs (about 100 MB on a loaded CI machine of 2 cores).
constexpr int kWindowWaitSeconds = 90;
// How long a start is watched after its main window came, for the error
// dialogs that applications open a moment after it.
constexpr int kSettleSeconds = 5;
// How long a window seen may take to be painted before its screenshot counts.
constexpr int kPaintWaitSeconds = 30;
// What the titles of error dialogs say (Freeplane's own for an uncaught
// exception: "Automatic bug report").
constexpr char kErrorTitles[] = "Error|Fatal|Exception|bug report";
// A screenshot of a real window has many more colours than this; an
// empty screen, or one filled by a single window, has one or two.
constexpr int kMinColours = 16;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

std::string Packager() {
  return Env("QV_BUILD_DIR") + "/packager/packager";
}

std::string JdkTool(const char* name) {
  return "/usr/lib/jvm/java-17-openjdk-amd64/bin/" + std::string(name);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Fixed(double value, int digits) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Standard output of a shell command (its arguments quoted by the caller).
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

// The last `count` lines of a program's output, for failure messages.
std::string Tail(const std::string& text, size_t count = 40) {
  std::vector<std::string> lines = Lines(text);
  size_t from = lines.size() > count ? lines.size() - count : 0;
  return Joined(std::vector<std::string>(lines.begin() + from, lines.end()), "\n");
}

// Visible windows of the display whose title matches `regex` (xdotool
// matches without regard to case), by title.
std::vector<std::string> WindowTitles(const std::string& display, const std::string& regex) {
  return Lines(Capture("DISPLAY=" + ShellQuote(display) + " xdotool search --onlyvisible --name " +
                       ShellQuote(regex) + " getwindowname %@ 2>/dev/null"));
}

// Process ids of the process group `group` that have not ended.
std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and ')'.
    std::string stat = ReadFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    if (!(rest >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

// The system properties of the JVM running in process `pid`, as jcmd
// reports them (java.util.Properties text: ':' and '=' escaped); empty
// when it runs none or does not answer.
std::map<std::string, std::string> JvmProperties(pid_t pid) {
  std::map<std::string, std::string> properties;
  if (!Contains(ReadFile("/proc/" + std::to_string(pid) + "/maps"), "/libjvm.so")) {
    return properties;
  }
  std::string text =
      Capture(ShellQuote(JdkTool("jcmd")) + " " + std::to_string(pid) + " VM.system_properties");
  for (const std::string& line : Lines(text)) {
    if (line[0] == '#') continue;
    std::string key, value, *into = &key;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        c = line[++i];
        if (c == 'n') c = '\n';
        if (c == 't') c = '\t';
      } else if (c == '=' && into == &key) {
        into = &value;
        continue;
      }
      *into += c;
    }
    if (into == &value) properties[key] = value;
  }
  return properties;
}

// The first line of `text` that is a frame of a Java stack trace, with the
// line before it (what was thrown); empty when there is none.
std::string FirstStackFrame(const std::string& text) {
  static const std::regex frame(
      R"(\bat [\w$.]+(/[\w$.]+)*\.[\w$<>]+\((\w+\.java:\d+|Native Method|Unknown Source)\))");
  std::vector<std::string> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], frame)) {
      return (i > 0 ? lines[i - 1] + "\n" : "") + lines[i];
    }
  }
  return "";
}

// `text` without the stack traces that name one of `faults` in their head
// and run through none of our classes; the head of each one taken out is
// added to `taken`. A trace is its head (the line before its first frame,
// and the "Exception in thread" line before that when there is one) and
// every frame, "Caused by" and "... N more" line after it, plain or behind
// a logger's prefix ("8:00:00 PM [AWT-EventQueue-0] [error] ...: ", as
// jEdit writes what reaches System.err).
std::string WithoutOwnFaults(const std::string& text, const std::vector<std::string>& faults,
                             std::vector<std::string>& taken) {
  static const std::regex frame(
      R"((^|: )\s*(at [\w$.]+(/[\w$.]+)*\.[\w$<>]+\(|Caused by: |\.\.\. \d+ more))");
  // GLib's diagnostics ("(TuxGuitar:123): Gtk-CRITICAL **: ...", after an
  // empty line), which the native toolkit writes to the same stream, may
  // land between the lines of a trace; they are no part of it, and nothing
  // checks them.
  static const std::regex toolkit(R"(^\([^():]+:\d+\): [\w-]+-(CRITICAL|WARNING) \*\*)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, toolkit)) {
      lines.push_back(line);
    } else if (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
    }
  }
  std::vector<bool> drop(lines.size(), false);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (std::regex_search(lines[i], frame) || !std::regex_search(lines[i + 1], frame)) continue;
    size_t head = i > 0 && Contains(lines[i - 1], "Exception in thread") ? i - 1 : i;
    size_t end = i + 1;
    while (end < lines.size() && std::regex_search(lines[end], frame)) ++end;
    bool known = false;
    for (const std::string& fault : faults) {
      for (size_t j = head; j <= i; ++j) known = known || Contains(lines[j], fault);
    }
    for (size_t j = i + 1; known && j < end; ++j) known = !Contains(lines[j], "quvelta.");
    if (known) {
      taken.push_back(lines[i]);
      for (size_t j = head; j < end; ++j) drop[j] = true;
    }
    i = end - 1;
  }
  std::string kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) kept += lines[i] + "\n";
  }
  return kept;
}

int DistinctColours(const qv::testing::Screenshot& shot) {
  std::set<uint32_t> colours;
  for (int y = 0; y < shot.height; y += 2) {
    for (int x = 0; x < shot.width; x += 2) colours.insert(shot.At(x, y));
  }
  return static_cast<int>(colours.size());
}

bool WritePng(const qv::testing::Screenshot& shot, const std::string& path) {
  if (shot.width == 0) return false;
  FILE* pipe = popen(("pnmtopng >" + ShellQuote(path) + " 2>/dev/null").c_str(), "w");
  if (!pipe) return false;
  fprintf(pipe, "P6 %d %d 255\n", shot.width, shot.height);
  bool ok = fwrite(shot.rgb.data(), 1, shot.rgb.size(), pipe) == shot.rgb.size();
  return pclose(pipe) == 0 && ok;
}

uintmax_t FolderSize(const std::string& folder) {
  uintmax_t size = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) size += it->file_size(ec);
  }
  return size;
}

// Ends the program and everything it started: SIGTERM first, so that the
// JVM runs its shutdown hooks as when the user quits, then SIGKILL.
void Stop(pid_t group) {
  kill(-group, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!LiveMembers(group).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(-group, SIGKILL);
}

}  // namespace

std::string Property(const Start& start, const std::string& key) {
  auto it = start.properties.find(key);
  return it == start.properties.end() ? "(none)" : it->second;
}

void HideSystemNatives(std::string& program, std::vector<std::string>& args) {
  // An empty tmpfs over each folder, in a mount namespace of the program's
  // own; then the program itself (exec, so it keeps the process).
  static const char kHide[] =
      "for d in /usr/lib/jni /usr/lib/x86_64-linux-gnu/jni /usr/lib64/jni; do"
      "  [ -d \"$d\" ] && mount -t tmpfs qv-hidden \"$d\" || true; done;"
      " echo \"system natives: $(ls /usr/lib/jni | wc -l)\"; exec \"$0\" \"$@\"";
  std::vector<std::string> all = {"--mount", "--propagation", "private", "sh",
                                  "-c",      kHide,           program};
  all.insert(all.end(), args.begin(), args.end());
  program = "/usr/bin/unshare";
  args = std::move(all);
}

std::vector<std::string> SplitPath(const std::string& classPath) {
  std::vector<std::string> parts;
  std::stringstream in(classPath);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  return parts;
}

void AppTest::SetUp() {
  WrapperTest::SetUp();
  if (IsSkipped()) return;
  work_ = dir_.path();
  xvfb_ = std::make_unique<qv::testing::Xvfb>(1280, 1024);
  ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
  RunOptions options;
  options.cwd = work_;
  RunResult key = RunProgram(
      Packager(), {"keygen", "--private", "app.key", "--public", "app.pub", "--bits", "2048"},
      options);
  ASSERT_EQ(key.status, 0) << key.out << key.err;
}

void AppTest::TearDown() {
  WrapperTest::TearDown();
  xvfb_.reset();
}

void AppTest::Copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  // Without copy_symlinks every link is followed, as "cp -rL" does.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "copy " << from << " to " << to << ": " << ec.message();
}

std::string AppTest::AppDir(const AppRecipe& app) const {
  return MasterFolderOf(app.name) + "/Quvelta-" + app.name + "-1-complete";
}

void AppTest::Figure(const std::string& key, const std::string& value) {
  RecordProperty(key, value);
  printf("[ figure   ] %s: %s\n", key.c_str(), value.c_str());
  std::ofstream(output_ + "/figures.txt", std::ios::app) << key << ": " << value << "\n";
}

double AppTest::RunWrap(const AppRecipe& app, const std::string& log) {
  std::vector<std::string> args = {"wrap", "--input", "input", "--main-jar", app.mainJar};
  auto add = [&](const char* option, const std::string& value) {
    args.push_back(option);
    args.push_back(value);
  };
  add("--app-name", app.name);
  add("--app-version", "1");
  add("--key", "app.key");
  add("--out", "dist/" + app.name + ".app");
  if (!app.classPath.empty()) add("--class-path", app.classPath);
  if (app.giveMainClass) add("--main-class", app.mainClass);
  for (const std::string& native : app.natives) add("--native", native);
  for (const std::string& param : app.params) add("--param", param);
  for (const std::string& option : app.javaOptions) add("--java-option", option);
  // The runtime made by jlink is kept in the test's own folder, so that a
  // second wrap finds it there and a test never writes the real home.
  add("--runtime-cache", work_ + "/runtime-cache");
  args.insert(args.end(), app.wrapArgs.begin(), app.wrapArgs.end());

  RunOptions options;
  options.cwd = work_;
  options.timeoutSeconds = 300;
  Clock::time_point start = Clock::now();
  RunResult made = RunProgram(Packager(), args, options);
  double seconds = SecondsSince(start);
  WriteFile(output_ + "/" + log, made.err);
  EXPECT_EQ(made.status, 0) << Joined(args, " ") << "\n" << made.out << made.err;
  return made.status == 0 ? seconds : -1;
}

double AppTest::Wrap(const AppRecipe& app) {
  output_ = std::string(QV_APPS_OUTPUT) + "/" + app.name;
  std::error_code ec;
  fs::remove_all(output_, ec);
  fs::create_directories(output_, ec);
  double seconds = RunWrap(app, "wrap.err");
  if (seconds < 0) return seconds;
  uintmax_t size = FolderSize(work_ + "/dist/" + app.name + ".app");
  Figure("wrap_seconds", Fixed(seconds, 1));
  Figure("bundle_bytes", std::to_string(size) + " (" + Fixed(size / 1048576.0, 1) + " MiB)");
  return seconds;
}

void AppTest::Rewrap(AppRecipe app, const std::string& option) {
  ASSERT_FALSE(app.javaOptions.empty());
  app.javaOptions.back() = option;
  double seconds = RunWrap(app, "rewrap.err");
  if (seconds < 0) return;
  // JVM options are the application's: the runtime stays the same.
  std::string log = ReadFile(output_ + "/rewrap.err");
  EXPECT_TRUE(Contains(log, "packager wrap: using the runtime from the cache")) << log;
  Figure("rewrap_seconds",
         Fixed(seconds, 1) + " (only the last --java-option changed: " + option + ")");
}

Start AppTest::StartOnce(const AppRecipe& app, const std::string& label) {
  Start s;
  s.screenshot = output_ + "/" + label + ".png";
  const std::string& display = xvfb_->display();
  RunOptions options;
  options.cwd = work_;
  options.env = {"DISPLAY=" + display};
  options.timeoutSeconds = 60;
  Clock::time_point start = Clock::now();
  std::set<std::string> errors;
  options.whileRunning = [&](pid_t pid, const std::string&, const std::string&) {
    auto deadline = start + std::chrono::seconds(kWindowWaitSeconds);
    while (Clock::now() < deadline && !LiveMembers(pid).empty()) {
      if (!WindowTitles(display, app.windowTitle).empty()) {
        s.windowSeen = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    s.secondsToWindow = SecondsSince(start);
    // Error dialogs may come with the main window or a moment after it,
    // and may close again by themselves: every one seen counts.
    auto settled = Clock::now() + std::chrono::seconds(s.windowSeen ? kSettleSeconds : 0);
    do {
      for (const std::string& t : WindowTitles(display, kErrorTitles)) errors.insert(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (Clock::now() < settled);
    s.titles = WindowTitles(display, ".");
    // A window mapped on a loaded machine may be painted seconds later: the
    // screen is taken again, for a bounded time, until it shows one.
    qv::testing::Screenshot shot = xvfb_->Shoot();
    s.colours = DistinctColours(shot);
    auto painted = Clock::now() + std::chrono::seconds(s.windowSeen ? kPaintWaitSeconds : 0);
    while (s.colours < kMinColours && Clock::now() < painted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      shot = xvfb_->Shoot();
      s.colours = DistinctColours(shot);
    }
    EXPECT_TRUE(WritePng(shot, s.screenshot)) << "no screenshot at " << s.screenshot;
    // The JVM runs in the wrapper's own process, or in a java it spawned.
    for (pid_t member : LiveMembers(pid)) {
      s.properties = JvmProperties(member);
      if (!s.properties.empty()) break;
    }
    Stop(pid);
  };
  s.result = RunProgram(work_ + "/dist/" + app.name + ".app/Contents/MacOS/" + app.name,
                        app.userArgs, options, MasterFolderOf(app.name));
  s.errorTitles.assign(errors.begin(), errors.end());
  WriteFile(output_ + "/" + label + ".out", s.result.out);
  WriteFile(output_ + "/" + label + ".err", s.result.err);
  return s;
}

std::vector<Start> AppTest::StartTwice(const AppRecipe& app) {
  std::vector<Start> starts;
  for (const char* label : {"first", "second"}) {
    SCOPED_TRACE(std::string(label) + " start of " + app.name);
    if (!starts.empty() && app.beforeSecondStart) app.beforeSecondStart();
    Start s = StartOnce(app, label);
    std::vector<std::string> ownFaults;
    s.output = WithoutOwnFaults(s.result.out, app.ownFaults, ownFaults) +
               WithoutOwnFaults(s.result.err, app.ownFaults, ownFaults);
    const std::string& output = s.output;
    for (const std::string& fault : ownFaults) {
      Figure(std::string(label) + "_start_application_fault",
             fault + " (the application's own, as under java -cp)");
    }
    std::string seen = "windows: [" + Joined(s.titles, "] [") + "], screenshot " + s.screenshot +
                       ", output in " + output_ + "/" + label + ".{out,err}";
    EXPECT_TRUE(s.windowSeen) << "no window titled /" << app.windowTitle << "/ within "
                              << kWindowWaitSeconds << " s; " << seen << "\n"
                              << Tail(output);
    if (s.windowSeen) {
      Figure(std::string(label) + "_start_seconds_to_window", Fixed(s.secondsToWindow, 1));
    }
    EXPECT_TRUE(s.errorTitles.empty())
        << "error windows: [" << Joined(s.errorTitles, "] [") << "]; " << seen;
    EXPECT_GE(s.colours, kMinColours) << "the screen is (almost) one colour; " << seen;
    EXPECT_FALSE(Contains(output, "Exception in thread")) << Tail(output);
    std::string frame = FirstStackFrame(output);
    EXPECT_EQ(frame, "") << "a stack trace in the output; " << seen;
    bool extracted = Contains(s.result.out, "[Unarchiver] [START]");
    if (starts.empty()) {
      EXPECT_TRUE(extracted) << "the first start installs\n" << Tail(s.result.out);
    } else {
      EXPECT_FALSE(extracted) << "extracted again\n" << Tail(s.result.out);
    }

    // What the JVM was started with: as "java -cp <class path> <main>
    // <arguments>" from the installed version folder on the installed
    // runtime.
    EXPECT_FALSE(s.properties.empty()) << "no JVM of the program answered jcmd; " << seen;
    if (!s.properties.empty()) {
      std::string appDir = AppDir(app);
      std::vector<std::string> classPath = SplitPath(s.properties["java.class.path"]);
      // The main jar first, unless --class-path puts it elsewhere.
      if (app.classPath.empty()) {
        EXPECT_EQ(classPath.empty() ? "" : classPath[0], appDir + "/" + app.mainJar)
            << s.properties["java.class.path"];
      } else {
        EXPECT_NE(std::find(classPath.begin(), classPath.end(), appDir + "/" + app.mainJar),
                  classPath.end())
            << s.properties["java.class.path"];
      }
      for (const std::string& entry : classPath) {
        EXPECT_EQ(entry.rfind(appDir + "/", 0), 0u) << "not in the version folder: " << entry;
      }
      std::vector<std::string> command = {app.mainClass};
      command.insert(command.end(), app.userArgs.begin(), app.userArgs.end());
      EXPECT_EQ(s.properties["sun.java.command"], Joined(command, " "));
      EXPECT_EQ(s.properties["java.home"].rfind(MasterFolderOf(app.name) + "/Quvelta-Mac64JRE-", 0),
                0u)
          << s.properties["java.home"];
    }
    starts.push_back(std::move(s));
  }
  return starts;
}

}  // namespace qv::apptest
