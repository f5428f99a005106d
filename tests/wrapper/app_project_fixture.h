// A fixture for tests that go as a user of the packager goes: a hello-world
// application compiled on the spot into libs/hello.jar, a signing key made
// by "packager keygen", and the programs run from that working folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {

inline std::string Packager() {
  return std::string(getenv("QV_BUILD_DIR")) + "/packager/packager";
}

inline std::string JdkTool(const char* name) {
  return "/usr/lib/jvm/java-17-openjdk-amd64/bin/" + std::string(name);
}

class AppProjectTest : public WrapperTest {
 protected:
  // Compiles `source` (written at `sourcePath`, below the working folder)
  // into libs/hello.jar with `mainClass` as its main class, and makes the
  // key pair app.key and app.pub.
  void MakeProject(const std::string& sourcePath, const char* source,
                   const std::string& mainClass) {
    work_ = dir_.path();
    std::filesystem::path file = work_ + "/" + sourcePath;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << source;
    Must(JdkTool("javac"), {"-d", "classes", sourcePath});
    std::filesystem::create_directories(work_ + "/libs");
    Must(JdkTool("jar"),
         {"--create", "--file", "libs/hello.jar", "--main-class", mainClass, "-C", "classes", "."});
    Must(Packager(), {"keygen", "--private", "app.key", "--public", "app.pub", "--bits", "2048"});
  }

  // Runs `program` in the working folder.
  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = work_;
    options.timeoutSeconds = 240;
    return RunProgram(program, args, options);
  }

  void Must(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = Run(program, args);
    ASSERT_EQ(r.status, 0) << program << "\n" << r.out << r.err;
  }

  std::string work_;
};

}  // namespace qv::wrappertest
