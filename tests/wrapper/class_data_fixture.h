// The class-data tests' application and what they share: an application
// that loads a few hundred of the runtime's classes, wrapped behind the
// sample component by the packaging code, its launcher, and waiting for
// the dumps of its class data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packager/bundle/wrap.h"
#include "runtime/app_class_data.h"
#include "tests/wrapper/class_data_dumps.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {

// An application of a few hundred of the runtime's classes (a main class in
// a jar of its version folder) behind the sample component, packaged by
// the packaging code.
class AppClassDataE2ETest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped()) return;
    appMaster_ = MasterFolderOf("QuveltaSample");
    build_ = getenv("QV_BUILD_DIR");
  }
  // The application folder `name`: the jar and a launch file naming its
  // class (and `jvmOptions`, the launch file's JVM options).
  std::string AppFolder(const std::string& name = "app",
                        const std::vector<std::string>& jvmOptions = {}) {
    std::string app = dir_ / name;
    if (Exists(app + "/QuveltaLaunch")) return app;
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(QV_MANY_CLASSES_JAR, app + "/many.jar");
    std::vector<std::string> args = {"launchfile", "--out",      app + "/QuveltaLaunch",
                                     "--class",    kMain,        "--classpath",
                                     "many.jar",   "--app-name", "QuveltaSample"};
    for (const std::string& option : jvmOptions) {
      args.push_back("--jvm-option");
      args.push_back(option);
    }
    RunResult r = RunProgram(build_ + "/packager/packager", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return app;
  }
  std::string Wrap(const std::string& name, std::vector<DynamicParam> params = {},
                   const std::vector<std::string>& jvmOptions = {}) {
    packager::WrapOptions options;
    options.wrapperProgram = BuiltWrapper();
    options.bundlePath = dir_ / (name + ".app");
    options.appName = "QuveltaSample";
    options.appVersion = "1";
    options.jreVersion = "17";
    options.guVersion = "1";
    options.signingKey = SharedInputs().key;
    options.componentFolder = build_ + "/samples/component";
    options.runtime = SharedInputs().runtimeArchive;
    options.appFolder = AppFolder(jvmOptions.empty() ? "app" : "app-" + name, jvmOptions);
    params.push_back({"jre_name", "Mac64JRE"});
    options.params = params;
    options.preset = 0;
    std::string error;
    EXPECT_TRUE(packager::WrapApplication(options, error)) << error;
    return options.bundlePath + "/Contents/MacOS/QuveltaSample";
  }
  RunResult Run(const std::string& program, const std::vector<std::string>& args = {}) {
    RunResult r = RunProgram(program, args, {}, appMaster_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "[ManyClasses] {big=12,")) << r.out;
    // The JVM says nothing about an archive it made, used or ignored.
    EXPECT_FALSE(Contains(r.out + r.err, "[cds")) << r.out << r.err;
    return r;
  }
  void WaitForDumps() { WaitForClassDataDumps(appMaster_); }
  // A start that has the archive made from what an earlier start
  // recorded, and the start after it, which finishes it and uses it: that
  // one's run.
  RunResult MakeAndUse(const std::string& program) {
    RunResult making = Run(program);
    EXPECT_TRUE(Contains(making.log, "[ClassData] Making ")) << making.log;
    EXPECT_TRUE(Contains(making.log, " in the background\n")) << making.log;
    WaitForDumps();
    RunResult using_ = Run(program);
    EXPECT_TRUE(Contains(using_.log, "[ClassData] Finished ")) << using_.log;
    EXPECT_TRUE(Contains(using_.log, "[ClassData] Using ")) << using_.log;
    return using_;
  }
  std::vector<std::string> Archives() {
    std::vector<std::string> names;
    for (const std::string& e : Entries(appMaster_ + "/" + kAppClassDataFolder)) {
      if (e.size() > 4 && e.compare(e.size() - 4, 4, ".jsa") == 0) names.push_back(e);
    }
    return names;
  }
  // A launcher of the application, made with the packaging tool.
  std::string Launcher() {
    std::string launcher = dir_ / "launcher";
    if (Exists(launcher)) return launcher;
    RunResult made = RunProgram(build_ + "/packager/packager",
                                {"launcher", "--app-name", "QuveltaSample", "--out", launcher});
    EXPECT_EQ(made.status, 0) << made.err;
    return launcher;
  }
  static constexpr char kMain[] = "com.quvelta.probe.ManyClasses";
  std::string appMaster_, build_;
};

}  // namespace qv::wrappertest
