// TuxGuitar as Debian installs it and as /usr/bin/tuxguitar starts it: a
// class path of absolute jars in /usr/share/java (SWT, iText, commons-
// compress, whose own Class-Path names an xz.jar that is not there), every
// jar of lib/ ("lib/*") and the folder dist/, from which it reads its
// About texts and settings as resources; SWT's JNI libraries in
// /usr/lib/jni. The jars are packaged as they are, the folder stays a
// folder on the class path, and SWT's libraries go with the bundle, so its
// java.library.path names the bundle's folder and never the system's.
//
// TuxGuitar runs once per user: a start that finds its lock file
// (java.io.tmpdir/tuxguitar/tuxguitar.lock) touched within the last five
// seconds hands its arguments to that instance and ends. The first start,
// once ended, leaves the lock behind, so the second waits until it is stale.
// The sandbox has no sound device: the synthesizer's thread throws at every
// start, under `java -cp` alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/apps/app_fixture.h"

namespace qv::apptest {
namespace {

namespace fs = std::filesystem;

constexpr char kHome[] = "/usr/share/tuxguitar";
// In the order the Debian launcher puts them first, below java/ of the
// input (a user keeps the launcher's jars beside the application).
const char* const kSystemJars[] = {"org.eclipse.swt.jar", "itext5.jar", "itext5-pdfa.jar",
                                   "itext5-xmlworker.jar", "commons-compress.jar"};

TEST_F(AppTest, TuxGuitarWithAClassPathFolderStartsFromItsBundleTwice) {
  ASSERT_TRUE(wrappertest::Exists(std::string(kHome) + "/lib/tuxguitar.jar"))
      << "apt-get install tuxguitar";
  Copy(kHome, Input());
  std::string classPath;
  for (const char* jar : kSystemJars) {
    ASSERT_TRUE(wrappertest::Exists(std::string("/usr/share/java/") + jar)) << jar;
    Copy(std::string("/usr/share/java/") + jar, Input() + "/java/" + jar);
    classPath += std::string("java/") + jar + ":";
  }
  classPath += "lib/*:dist/";

  AppRecipe app;
  app.name = "TuxGuitar";
  app.mainJar = "lib/tuxguitar.jar";
  app.mainClass = "org.herac.tuxguitar.app.TGMainSingleton";
  app.giveMainClass = true;  // as the launcher names it: the jar's manifest does not
  app.classPath = classPath;
  for (const auto& e : fs::directory_iterator("/usr/lib/jni")) {
    std::string name = e.path().filename();
    if (name.starts_with("libswt-") && name.ends_with(".so")) app.natives.push_back(e.path());
  }
  ASSERT_FALSE(app.natives.empty()) << "apt-get install libswt-gtk-4-jni";
  app.javaOptions = {"-Dtuxguitar.home.path=$APPDIR", "-Dtuxguitar.share.path=$APPDIR",
                     "-Xmx512m"};
  app.windowTitle = "^TuxGuitar - ";
  app.ownFaults = {"org.herac.tuxguitar.util.TGException: No line matching"};
  app.beforeSecondStart = [] {
    const fs::path lock = "/tmp/tuxguitar/tuxguitar.lock";
    auto stale = [&] {
      std::error_code ec;
      auto touched = fs::last_write_time(lock, ec);
      return ec || fs::file_time_type::clock::now() - touched > std::chrono::milliseconds(5500);
    };
    for (int i = 0; i < 100 && !stale(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ASSERT_GT(Wrap(app), 0);
  std::string log = wrappertest::ReadFile(output_ + "/wrap.err");
  EXPECT_TRUE(wrappertest::Contains(log, "names 'xz.jar' in its Class-Path")) << log;

  std::vector<Start> starts = StartTwice(app);
  for (const Start& s : starts) {
    if (s.properties.empty()) continue;
    std::vector<std::string> path = SplitPath(Property(s, "java.class.path"));
    // The folder itself, where its resources are found.
    EXPECT_NE(std::find(path.begin(), path.end(), AppDir(app) + "/dist"), path.end())
        << Property(s, "java.class.path");
    EXPECT_TRUE(wrappertest::Exists(AppDir(app) + "/dist/about_description.dist"));
    EXPECT_EQ(Property(s, "java.library.path"), AppDir(app) + "/external/usr/lib/jni");
    EXPECT_EQ(Property(s, "tuxguitar.share.path"), AppDir(app));
  }
}

}  // namespace
}  // namespace qv::apptest
