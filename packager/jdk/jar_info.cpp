/*
 * Runs a Java helper on the chosen JDK and turns its tab-separated answer into facts about jars or
 * lists of modules. RunHelper starts the JVM and cuts its output into fields; ReadJars, JdkModules
 * and ResolveModules then pick lines by their first field. A jar's facts are spread over several
 * lines, so their order matters: a "jar" line opens a record, and the lines after it fill that
 * record until the next one.
 */
#include "packager/jdk/jar_info.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "packager/support/tool_paths.h"

namespace qv::packager {

namespace {

constexpr char kHelperClass[] = "quvelta.packager.JarInfo";

// Runs the helper with `args`; `lines` gets the fields of each line it
// wrote for us (the JVM's own lines, such as warnings, are left out).
bool RunHelper(const Jdk& jdk, const std::vector<std::string>& args,
               std::vector<std::vector<std::string>>& lines, std::string& error) {
  std::string helperJar;
  if (!FindToolPart(ToolPart::kJarInfo, helperJar, error)) return false;
  std::vector<std::string> argv = {JdkTool(jdk, "java"), "-XX:-UsePerfData", "-cp", helperJar,
                                   kHelperClass};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (!RunTool(argv, "", output, error)) {
    error = "cannot read the jars with " + jdk.home + "/bin/java: " + error;
    return false;
  }
  std::stringstream text(output);
  for (std::string line; std::getline(text, line);) {
    // RunTool mixes standard error into the output, so the prefix is what tells the helper's lines
    // from the rest.
    if (line.rfind("qv\t", 0) != 0) continue;
    std::vector<std::string> fields;
    // A line of qv, main-class and an empty value must give two fields, main-class and "", rather
    // than one.
    std::stringstream parts(line.substr(3));
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    // A trailing empty field is dropped by getline.
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    // The callers read the first field without a check, which relies on no empty list getting in.
    if (!fields.empty()) lines.push_back(std::move(fields));
  }
  return true;
}

// A field the helper left off reads as empty, so short lines need no checks of their own.
std::string Field(const std::vector<std::string>& fields, size_t i) {
  return i < fields.size() ? fields[i] : "";
}

PackageGrant Grant(const std::vector<std::string>& fields) {
  PackageGrant grant;
  grant.item = Field(fields, 1);
  std::string state = Field(fields, 2);
  // A state that is unknown or absent ends as kMalformed, so a grant becomes kOk just when the
  // helper says "ok".
  grant.state = state == "ok"           ? PackageGrant::kOk
                : state == "no-module"  ? PackageGrant::kNoModule
                : state == "no-package" ? PackageGrant::kNoPackage
                                        : PackageGrant::kMalformed;
  return grant;
}

}  // namespace

bool ReadJars(const Jdk& jdk, const std::vector<std::string>& jars, const std::string& className,
              std::vector<JarFacts>& facts, std::string& error) {
  facts.clear();
  // Success with no facts, without the cost of a JVM start.
  if (jars.empty()) return true;
  std::vector<std::string> args;
  if (!className.empty()) args = {"--class", className};
  // Absolute, so that no path reads as one of the helper's options.
  for (const std::string& jar : jars) args.push_back(std::filesystem::absolute(jar).string());
  std::vector<std::vector<std::string>> lines;
  if (!RunHelper(jdk, args, lines, error)) return false;
  for (const std::vector<std::string>& f : lines) {
    const std::string& kind = f[0];
    if (kind == "jar") {
      facts.emplace_back();
      // The path is taken from the request by position, because the helper was given absolute
      // ones. The min keeps the index in range if there are more "jar" lines than jars; the count
      // below then fails the call.
      facts.back().path = jars[std::min(facts.size() - 1, jars.size() - 1)];
      continue;
    }
    // A line before the first "jar" line has no record to go to.
    if (facts.empty()) continue;
    JarFacts& jar = facts.back();
    if (kind == "error") {
      jar.problem = Field(f, 1);
    } else if (kind == "main-class") {
      jar.mainClass = Field(f, 1);
    } else if (kind == "class-path") {
      jar.classPath.push_back({Field(f, 1), Field(f, 2)});
    } else if (kind == "add-opens") {
      jar.addOpens.push_back(Grant(f));
    } else if (kind == "add-exports") {
      jar.addExports.push_back(Grant(f));
    } else if (kind == "enable-native-access") {
      jar.enableNativeAccess = Field(f, 1);
    } else if (kind == "multi-release") {
      jar.multiRelease = Field(f, 1) == "true";
    } else if (kind == "has-class") {
      jar.hasClass = Field(f, 1) == "true";
    } else if (kind == "native-entry") {
      jar.nativeEntries.push_back(Field(f, 1));
    } else if (kind == "loads-library") {
      jar.loadsLibraries.push_back(Field(f, 1));
    }
  }
  // On true, facts[i] belongs to jars[i]. Two "jar" lines for three jars fail here as "2 of 3",
  // with the partial records still in `facts`.
  if (facts.size() != jars.size()) {
    error = "the jar reader of " + jdk.home + " answered for " + std::to_string(facts.size()) +
            " of " + std::to_string(jars.size()) + " jars";
    return false;
  }
  return true;
}

bool JdkModules(const Jdk& jdk, std::vector<std::string>& modules, std::string& error) {
  std::vector<std::vector<std::string>> lines;
  if (!RunHelper(jdk, {"--list-modules"}, lines, error)) return false;
  // Cleared after the helper has succeeded, so on failure `modules` keeps what it held.
  modules.clear();
  for (const std::vector<std::string>& f : lines) {
    if (f[0] == "module") modules.push_back(Field(f, 1));
  }
  return true;
}

bool ResolveModules(const Jdk& jdk, const std::string& roots, std::vector<std::string>& modules,
                    std::string& error) {
  std::vector<std::vector<std::string>> lines;
  if (!RunHelper(jdk, {"--resolve", roots}, lines, error)) {
    // RunHelper's message stays at the end, behind the roots that were asked for.
    error = "cannot resolve the modules " + roots + ": " + error;
    return false;
  }
  modules.clear();
  for (const std::vector<std::string>& f : lines) {
    if (f[0] == "resolved") modules.push_back(Field(f, 1));
  }
  return true;
}

}  // namespace qv::packager
