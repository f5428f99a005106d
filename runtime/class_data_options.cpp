/*
 * Decides from option text alone whether a start can use the application's class data, and gives
 * the reason when it cannot. The words of two environment variables and the caller's options are
 * joined into one list and scanned once from front to back. An option that settles the matter by
 * itself returns from inside the scan, while switches and heap sizes only update local state that
 * is judged after the last option. Nothing is kept between calls, but each call reads the
 * environment afresh.
 */
#include "runtime/class_data_options.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace qv {

namespace {

// A heap larger than this leaves compressed object pointers off, and the
// archive (made with them) cannot be mapped.
constexpr uint64_t kLargestCompressedHeap = 31ull << 30;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

// The size in bytes that a heap option's value gives ("40g", "512m"), or 0.
uint64_t HeapBytes(std::string_view value) {
  char* end = nullptr;
  std::string text(value);
  uint64_t amount = strtoull(text.c_str(), &end, 10);
  // `end` stands on the first character after the digits, so "40g" gives 40 << 30 and a plain
  // "4096" stays in bytes. The cast keeps a negative char out of tolower, where it would be
  // undefined.
  switch (end && *end ? tolower(static_cast<unsigned char>(*end)) : 0) {
    case 't':
      return amount << 40;
    case 'g':
      return amount << 30;
    case 'm':
      return amount << 20;
    case 'k':
      return amount << 10;
    default:
      return amount;
  }
}

// The words of an environment variable the JVM reads options from.
std::vector<std::string> EnvironmentOptions(const char* name) {
  std::vector<std::string> words;
  const char* value = getenv(name);
  std::string word;
  // The loop also visits the terminating zero, so that a last word with no blank after it is still
  // stored before the break. An unset variable reads as empty text and gives no words.
  for (const char* c = value ? value : "";; ++c) {
    if (*c && !isspace(static_cast<unsigned char>(*c))) {
      word += *c;
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
    if (!*c) break;
  }
  return words;
}

}  // namespace

std::optional<std::string> ClassDataOptionsRefuse(const std::vector<std::string>& jvmOptions) {
  std::vector<std::string> options = EnvironmentOptions("JAVA_TOOL_OPTIONS");
  for (const std::string& word : EnvironmentOptions("JDK_JAVA_OPTIONS")) options.push_back(word);
  options.insert(options.end(), jvmOptions.begin(), jvmOptions.end());
  std::optional<std::string> unmappable;
  bool compressedOops = true, compressedClasses = true, zgc = false;
  uint64_t heap = 0;
  for (const std::string& option : options) {
    for (const char* own : {"-Xshare", "-XX:SharedArchiveFile", "-XX:ArchiveClassesAtExit",
                            "-XX:SharedClassListFile", "-XX:DumpLoadedClassList"}) {
      if (StartsWith(option, own))
        return "the options choose class data themselves (" + option + ")";
    }
    // Paths the JVM shares no classes with (a folder, or modules replaced).
    for (const char* other :
         {"-Xbootclasspath", "--patch-module", "--upgrade-module-path", "--limit-modules"}) {
      if (StartsWith(option, other)) return "the JVM shares no class data with " + option;
    }
    if (option == "-XX:-UseCompressedOops" || option == "-XX:+UseCompressedOops") {
      // Index 4 is the sign right after "-XX:".
      compressedOops = option[4] == '+';
    } else if (option == "-XX:-UseCompressedClassPointers" ||
               option == "-XX:+UseCompressedClassPointers") {
      compressedClasses = option[4] == '+';
    } else if (option == "-XX:+UseZGC" || option == "-XX:-UseZGC") {
      zgc = option[4] == '+';
    } else if (StartsWith(option, "-XX:ObjectAlignmentInBytes=") &&
               option != "-XX:ObjectAlignmentInBytes=8") {
      unmappable = option;
    } else if (StartsWith(option, "-Xmx")) {
      heap = HeapBytes(option.substr(4));
    } else if (StartsWith(option, "-XX:MaxHeapSize=")) {
      heap = HeapBytes(option.substr(16));
    }
  }
  // Checked only after the scan, so "-XX:+UseZGC" followed by "-XX:-UseZGC" does not refuse. When
  // several hold, the last assignment names the reason.
  if (!compressedOops) unmappable = "-XX:-UseCompressedOops";
  if (!compressedClasses) unmappable = "-XX:-UseCompressedClassPointers";
  if (zgc) unmappable = "-XX:+UseZGC";
  // Exactly 31 GiB still passes, and without a heap option the size stays 0.
  if (heap > kLargestCompressedHeap) unmappable = "a heap of more than 31 GiB";
  if (unmappable) return "the JVM cannot map an archive under " + *unmappable;
  return std::nullopt;
}

}  // namespace qv
