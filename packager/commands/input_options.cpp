/*
 * Copies parsed command-line options unchanged into an AppInput, the form CheckAppInput works on.
 */
#include "packager/commands/input_options.h"

namespace qv::packager {

AppInput InputFromOptions(const CommandLine& l, const std::string& appName) {
  AppInput input;
  input.inputFolder = l.Value("--input");
  input.mainJar = l.Value("--main-jar");
  input.mainClass = l.Value("--main-class");
  input.classPath = l.Value("--class-path");
  input.natives = l.Values("--native");
  input.javaOptions = l.Values("--java-option");
  input.arguments = l.Values("--arguments");
  input.appName = appName;
  input.displayVersion = l.Value("--display-version");
  input.splashPng = l.Value("--splash");
  // needsMainClass is still true here; a caller that wants only the class path must clear it
  // before CheckAppInput.
  return input;
}

}  // namespace qv::packager
