// The bundle's Info.plist.
#include "packager/bundle/bundle_plist.h"

#include <utility>
#include <vector>

#include "packager/bundle/info_plist.h"
#include "packager/bundle/wrap_checks.h"
#include "packager/support/tool_paths.h"

namespace qv::packager {

namespace fs = std::filesystem;

std::string IconFileName(const std::string& program) {
  return program + ".icns";
}

// Collects the entries in memory, the four unconditional ones first, and hands them over as one
// dictionary at the end. An empty option leaves its key out rather than writing an empty string.
bool WriteBundlePlist(const fs::path& path, const WrapOptions& options, const std::string& program,
                      std::string& error) {
  using Entries = std::vector<PlistEntry>;
  auto text = [](const std::string& value) { return PlistValue::String(value); };
  // Settled once because it is used twice: as the bundle's identifier and as the name of the URL
  // type below.
  std::string bundleId =
      options.bundleId.empty() ? DefaultBundleId(options.appName) : options.bundleId;
  Entries entries = {{"CFBundleExecutable", text(program)},
                     {"CFBundleName", text(options.appName)},
                     {"CFBundleIdentifier", text(bundleId)},
                     {"CFBundlePackageType", text("APPL")}};
  // The two version keys come from separate options, so either can appear without the other.
  if (!options.appVersion.empty()) entries.push_back({"CFBundleVersion", text(options.appVersion)});
  if (!options.displayVersion.empty()) {
    entries.push_back({"CFBundleShortVersionString", text(options.displayVersion)});
  }
  if (!options.copyright.empty()) {
    entries.push_back({"NSHumanReadableCopyright", text(options.copyright)});
  }
  if (!options.iconPng.empty())
    entries.push_back({"CFBundleIconFile", text(IconFileName(program))});
  if (!options.documentTypes.empty()) {
    std::vector<PlistValue> types;
    // Each document type gets its own dictionary. The extension and MIME type are single values
    // here but go in as one-element arrays, the form these keys take.
    for (const DocumentType& t : options.documentTypes) {
      Entries type = {{"CFBundleTypeName", text(t.description)},
                      {"CFBundleTypeRole", text(t.role)},
                      {"CFBundleTypeExtensions", PlistValue::Array({text(t.extension)})},
                      {"CFBundleTypeMIMETypes", PlistValue::Array({text(t.mimeType)})}};
      // Document types share the application's icon file, so the key is written only when there is
      // an icon to point to.
      if (!options.iconPng.empty()) {
        type.push_back({"CFBundleTypeIconFile", text(IconFileName(program))});
      }
      types.push_back(PlistValue::Dict(std::move(type)));
    }
    entries.push_back({"CFBundleDocumentTypes", PlistValue::Array(std::move(types))});
  }
  // All schemes go into a single URL type: two schemes give one dictionary whose array holds two
  // strings, not two dictionaries.
  if (!options.urlSchemes.empty()) {
    std::vector<PlistValue> schemes;
    for (const std::string& scheme : options.urlSchemes) schemes.push_back(text(scheme));
    Entries type = {{"CFBundleURLName", text(bundleId)},
                    {"CFBundleURLSchemes", PlistValue::Array(std::move(schemes))}};
    entries.push_back({"CFBundleURLTypes", PlistValue::Array({PlistValue::Dict(std::move(type))})});
  }
  // Which tool made the bundle, for whoever looks into one from the field.
  entries.push_back({"QuveltaPackagerVersion", text(ToolVersion())});
  return WriteInfoPlist(path.string(), PlistValue::Dict(std::move(entries)), error);
}

}  // namespace qv::packager
