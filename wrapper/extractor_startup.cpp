// First stage of the flow: the params file's dynamic properties, the tail's
// static ones, the signature key, the master folder, the run log and the
// runtime name.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/process.h"
#include "common/runlog.h"
#include "integrity/signature.h"
#include "launch/launch_app.h"
#include "runtime/app_class_data.h"
#include "ui/splash.h"
#include "update/key_chain.h"
#include "wrapper/flow.h"

namespace qv::wrapper {

namespace {

// Longest runtime name the flow keeps (its buffer holds 5007 bytes with the
// terminator); longer ones are refused and the previous name stays.
constexpr size_t kMaxJreName = 5006;

const std::string kPlusLine(48, '+');

#ifdef QV_VERSION
constexpr char kWrapperVersion[] = QV_VERSION;
#else
constexpr char kWrapperVersion[] = "unknown";
#endif

void LogCut(const char* longFormat, const char* shortFormat, const std::string& value,
            size_t shortBelow) {
  if (value.size() < shortBelow) {
    LogLine(shortFormat, value.c_str());
  } else {
    LogLine(longFormat, value.substr(0, 99).c_str());
  }
}

void SetJreName(FlowState& flow, const std::string& name, const char* source) {
  if (name.size() > kMaxJreName) {
    LogLine("[Extractor] JRE name from %s is too long (%zu bytes), keeping %s\n", source,
            name.size(), flow.jreName.c_str());
    return;
  }
  if (!IsSafePathField(name)) {
    LogLine("[Extractor] JRE name from %s cannot be part of a path, keeping %s\n", source,
            flow.jreName.c_str());
    return;
  }
  flow.jreName = name;
}

// A bound in MiB from a dynamic property: 1 to 1048576 (1 TiB) in plain
// digits; anything else leaves `bytes` as it was, with a line that says so.
void SetMiBLimit(uint64_t& bytes, const std::string& name, const std::string& value) {
  constexpr uint64_t kMostMiB = 1 << 20;
  uint64_t mib = 0;
  bool digits = !value.empty() && value.size() <= 7 &&
                value.find_first_not_of("0123456789") == std::string::npos;
  if (digits) mib = strtoull(value.c_str(), nullptr, 10);
  if (mib == 0 || mib > kMostMiB) {
    LogLine("[DynProps] %s %.40s is not 1 to %llu MiB; keeping %llu MiB\n", name.c_str(),
            value.c_str(), static_cast<unsigned long long>(kMostMiB),
            static_cast<unsigned long long>(bytes >> 20));
    return;
  }
  bytes = mib << 20;
  LogLine("[DynProps] %s is %llu MiB\n", name.c_str(), static_cast<unsigned long long>(mib));
}

// The dynamic properties that mean something to the flow itself; every pair
// has already been passed on to the block.
// The numbers of the start trial's settings: 0 to 1000 in decimal digits.
std::optional<long> StartTrialNumber(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  long number = std::stol(text);
  if (number > 1000) return std::nullopt;
  return number;
}

void ApplyDynamicProperty(FlowState& flow, const std::string& name, const std::string& value) {
  if (name == "update_url") {
    flow.dynamicUpdateUrl = value;
    LogLine("[DynProps] Dynamic Update URL: %s\n", value.c_str());
  } else if (name == "wrapper_autotest") {
    flow.autotest = true;
  } else if (name == "show_no_ui") {
    if (value == "true") flow.silent = true;
  } else if (name == "force_spawn") {
    SetForceSpawn(value == "true");
  } else if (name == kAppClassDataProperty) {
    SetAppClassDataWanted(value != "false");
  } else if (name == "splash_buffer") {
    if (!value.empty()) {
      if (std::optional<int> points = SplashBufferFromText(value)) {
        SetSplashBuffer(*points);
      } else {
        LogLine("[DynProps] Splash buffer %s is outside 0 to %d points; ignored.\n",
                value.substr(0, 40).c_str(), kMaxSplashBuffer);
      }
    }
  } else if (name == "splash_image") {
    LogCut("[DynProps] Splash Image is %s...\n", "[DynProps] Splash Image is %s\n", value, 100);
    LogLine("[DynProps] Base64 decoding image...\n");
    flow.dynamicSplashImage = Base64Decode(value);
    LogLine("[DynProps] Decode complete [image size is %d]\n",
            flow.dynamicSplashImage ? static_cast<int>(flow.dynamicSplashImage->size()) : 0);
  } else if (name == "revert_after_failed_starts" || name == "start_window_seconds") {
    std::optional<long> number = StartTrialNumber(value);
    if (!number) {
      LogLine("[DynProps] %s=%s is not a number of 0 to 1000; the default stays\n", name.c_str(),
              value.substr(0, 40).c_str());
    } else if (name == "revert_after_failed_starts") {
      flow.startTrial.failedStarts = static_cast<int>(*number);
    } else {
      flow.startTrial.window = std::chrono::seconds(*number);
    }
  } else if (name == "require_started_fine") {
    flow.startTrial.requireStartedFine = value == "true";
  } else if (name == "version_file_download_limit_mb") {
    SetMiBLimit(flow.versionFileDownloadLimit, name, value);
  } else if (name == "version_file_unpack_limit_mb") {
    SetMiBLimit(flow.versionFileUnpackLimit, name, value);
  } else if (name == "jre_name") {
    SetJreName(flow, value, "dynamic launch properties");
    LogLine("[DynProps] JRE name from dynamic launch properties is %s\n", flow.jreName.c_str());
  }
}

void ReadDynamicProperties(FlowState& flow) {
  std::shared_ptr<RingBuffer> params = OpenParamsFile(flow.executableDirectory);
  if (!params) EndProcess(1);
  LogLine("[Extractor] Found Params marker. Extracting now...\n");
  ParamsContent content = ReadParams(*params);
  LogLine("\n");
  LogLine("%s\n", kPlusLine.c_str());
  LogLine("+++ Processing %d dynamic properties\n", static_cast<int>(content.count));
  LogLine("%s\n", kPlusLine.c_str());
  int i = 0;
  for (const DynamicParam& pair : content.pairs) {
    if (pair.value.size() < 101) {
      LogLine("[DynProps] Dynamic Param %d: %s=[%s]\n", i, pair.name.c_str(), pair.value.c_str());
    } else {
      LogLine("[DynProps] Dynamic Param %d: %s=[%s...]\n", i, pair.name.c_str(),
              pair.value.substr(0, 99).c_str());
    }
    AddDynamicProperty(flow.block, pair.name, pair.value);
    ApplyDynamicProperty(flow, pair.name, pair.value);
    ++i;
  }
  params->Close();
  LogEnd("Processing dynamic properties");
}

void ReadStaticProperties(FlowState& flow) {
  LogLine("\n");
  LogStart("Extracting wrapper tail");
  flow.tailStream = OpenTail(flow.programPath, flow.executableDirectory, &flow.tailPlace);
  if (!flow.tailStream) EndProcess(1);
  flow.tail = ReadTailFields(*flow.tailStream);
  const TailFields& t = flow.tail;

  if (!Field(t.requiredJavaVersion).empty()) {
    LogLine("[Extractor] Required Java version %s\n", Field(t.requiredJavaVersion).c_str());
  }
  if (!Field(t.skipSystemJre).empty()) LogLine("[Extractor] Skipping System JRE\n");

  if (Field(t.updateUrl) == "D") {
    flow.updateUrl = flow.dynamicUpdateUrl.value_or("");
    LogLine("[Extractor] Will use Dynamic Update URL: %s\n", flow.updateUrl.c_str());
  } else {
    flow.updateUrl = Field(t.updateUrl);
    LogLine("[Extractor] Will use Static Update URL: %s\n", flow.updateUrl.c_str());
  }

  const std::string& silentParameter = Field(t.silentParameter);
  if (!flow.silent && !silentParameter.empty()) {
    for (const std::string& arg : flow.args) {
      if (arg == silentParameter) flow.silent = true;
    }
  }
  LogLine("[Extractor] Is silent install is %d\n", flow.silent ? 1 : 0);

  LogEnd("Extracting tail");
  LogLine("[Extractor] Setting up static properties\n");
  AddStaticProperty(flow.block, "update_url", Field(t.updateUrl));
  AddStaticProperty(flow.block, "install_type", Field(t.installType));
  AddStaticProperty(flow.block, "min_splash_ms", Field(t.minSplashMs));
  AddStaticProperty(flow.block, "qvsig_public_key", Field(t.signaturePublicKey));
  AddStaticProperty(flow.block, "can_override_splash", Field(t.canOverrideSplash));
  AddStaticProperty(flow.block, "app_name", Field(t.appName));
  AddStaticProperty(flow.block, "wrapper_app_version", Field(t.appVersion));
  AddStaticProperty(flow.block, "wrapper_gu_version", Field(t.guVersion));
  AddStaticProperty(flow.block, "silent_parameter", Field(t.silentParameter));
  AddStaticProperty(flow.block, "java_version", Field(t.requiredJavaVersion));
  AddStaticProperty(flow.block, "skip_system_jre", Field(t.skipSystemJre));
  if (flow.silent) AddStaticProperty(flow.block, "show_no_ui", "true");
}

// The tail fields that name folders: none may lead out of the master
// folder or out of the shared directory.
void RefuseUnsafePathFields(const FlowState& flow) {
  const TailFields& t = flow.tail;
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"App Name", &t.appName},
      {"App Version", &t.appVersion},
      {"GU Version", &t.guVersion},
      {"JRE Version", &t.jreVersion},
  };
  for (const auto& [label, value] : fields) {
    if (IsSafePathField(Field(*value))) continue;
    LogError("[Extractor] The tail's %s '%.99s' cannot be part of a path, will not run\n", label,
             Field(*value).c_str());
    EndProcess(1);
  }
}

void InstallSignatureKey(const FlowState& flow) {
  const std::optional<std::string>& hex = flow.tail.signaturePublicKey;
  if (!hex) {
    LogLine("[Extractor] Public key empty (no public key)\n");
    return;
  }
  if (hex->empty()) {
    LogLine("[Extractor] Public key length %d (no public key)\n", 0);
    return;
  }
  std::vector<uint8_t> der(hex->size() / 2 + 2, 0);
  int length = HexToBytes(der, *hex);
  LogLine("[Extractor] Processed public key of length %d\n", length);
  LogLine("[Extractor] Hex: %s\n", hex->c_str());
  SetSignatureKey(ImportPublicKey(der.data(), static_cast<size_t>(length)));
  LogLine("[Extractor] Public Key: %08X\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(SignatureKey()) & 0xFFFFFFFFu));
  // A key was configured, so every archive must be checked against it: a
  // text that does not decode whole, or a key that does not import, would
  // otherwise run the wrapper as if it had no key and accept any archive.
  if (!SignatureKey() || static_cast<size_t>(length) * 2 != hex->size()) {
    LogError("[Extractor] The configured public key cannot be used, will not run\n");
    EndProcess(1);
  }
}

// A master folder that others may change is neither installed into nor
// run from (nothing in it is picked): the run ends here, before its log or
// anything else is written there.
void RefuseUntrustedMasterFolder(const FlowState& flow) {
  struct stat st {};
  if (stat(flow.masterFolder.c_str(), &st) != 0) return;  // made by this run, owner-only
  std::optional<std::string> refused = MasterFolderRefusal(flow.masterFolder);
  if (!refused) return;
  LogError("[Extractor] Refusing folder %s: %s; nothing is installed into it or started from it\n",
           flow.masterFolder.c_str(), refused->c_str());
  EndProcess(1);
}

// One publisher per master folder: a bundle whose key is neither the one
// the folder was installed under nor one that key handed over to (through
// the site's key records) neither runs what is installed nor installs over
// it. A folder without a record (made before folders kept one) takes the
// key of the first bundle that runs from it, as a new install does.
void RefuseAnotherPublisher(const FlowState& flow) {
  const std::string& hex = Field(flow.tail.signaturePublicKey);
  std::optional<std::string> refused;
  std::vector<std::string> lines;
  if (hex.empty()) {
    if (!update::ReadStoredTrust(flow.masterFolder).roots.empty()) {
      refused = "this bundle has no key, and the folder's publisher signs with one";
    }
  } else {
    std::vector<uint8_t> der(hex.size() / 2 + 2);
    der.resize(static_cast<size_t>(std::max(HexToBytes(der, hex), 0)));
    refused = update::RefuseOtherPublisher(flow.masterFolder, flow.updateUrl,
                                           Field(flow.tail.appName), der, true, lines);
  }
  LogLines(lines);
  if (!refused) return;
  LogError(
      "[Trust] Refusing to run from or install into %s: %s; what is installed stays as it is\n",
      flow.masterFolder.c_str(), refused->c_str());
  EndProcess(1);
}

void ApplyJreNameOverride(FlowState& flow) {
  // It names the runtime every start loads, so only a file that nobody
  // else may have planted or changed counts.
  std::string path = PathJoin(flow.masterFolder, {"QVApps", "JreNameOverride"});
  std::string refused;
  FILE* file =
      OpenTrustedFileForReading(flow.masterFolder, {"QVApps", "JreNameOverride"}, &refused);
  if (!refused.empty()) {
    LogLine("[JREOverride] Refusing %s: %s\n", path.c_str(), refused.c_str());
  }
  if (!file) {
    LogLine("[JREOverride] No JRE name override, will continue to use %s\n", flow.jreName.c_str());
    return;
  }
  LogLine("[JREOverride] Processing JRE Override file (JreNameOverride)\n");
  std::string name = READSTRING(file, 500);
  fclose(file);
  if (name == "-") {
    LogLine("[JREOverride] Ignoring JRE name -, keeping %s\n", flow.jreName.c_str());
    return;
  }
  SetJreName(flow, name, "the override file");
  LogLine("[JREOverride] JRE name overriden to %s\n", flow.jreName.c_str());
}

}  // namespace

void ExtractorMain(const std::string& programPath, const std::vector<std::string>& args,
                   bool prepareOnly) {
  FlowState flow;
  flow.programPath = programPath;
  flow.args = args;
  flow.prepareOnly = prepareOnly;

  SetSignatureKey(nullptr);
  InitSplash();

  flow.absoluteProgramPath = AbsolutePath(programPath);
  LogLine("[Extractor] The absolute wrapper path is %s\n", flow.absoluteProgramPath.c_str());
  LogLine("[Extractor] The executable name is %s\n", programPath.c_str());
  flow.executableDirectory = ParentPath(flow.absoluteProgramPath).value_or("");

  ReadDynamicProperties(flow);
  if (flow.prepareOnly) {
    LogLine(
        "[Extractor] This is an elevated run purely to prepare an installation. Will not show UI "
        "or launch an app\n");
  }
  ReadStaticProperties(flow);
  RefuseUnsafePathFields(flow);
  InstallSignatureKey(flow);

  flow.sharedDir = SharedDir(Field(flow.tail.installType));
  if (flow.sharedDir.empty()) EndProcess(1);
  LogLine("[Extractor] Shared dir is %s\n", flow.sharedDir.c_str());
  LogLine("[Extractor] Update URL is currently '%s'\n", flow.updateUrl.c_str());
  if (!flow.updateUrl.empty() && flow.updateUrl.back() != '/') flow.updateUrl += "/";
  LogLine("[Extractor] Update URL is now '%s'\n", flow.updateUrl.c_str());

  flow.masterFolder = MasterFolder(flow.sharedDir, Field(flow.tail.appName));
  LogLine("[Extractor] Master folder is %s\n", flow.masterFolder.c_str());
  RefuseUntrustedMasterFolder(flow);
  flow.ownFolder =
      OwnFolder(Field(flow.tail.installType), Field(flow.tail.appName), flow.masterFolder);
  if (flow.ownFolder.empty()) EndProcess(1);
  if (StartsSharedInstall(flow)) {
    LogLine("[Extractor] Installed for all users: this user's own files go to %s\n",
            flow.ownFolder.c_str());
    if (EnsureFolder(flow.ownFolder) != 0) {
      LogError("[Extractor] Unable to create %s for this user's own files (%s), will not run\n",
               flow.ownFolder.c_str(), strerror(errno));
      EndProcess(1);
    }
  }
  // A master folder of this user's own holds only this user's state; one
  // installed for all users is entered by each of them.
  if (StartsSharedInstall(flow) || Field(flow.tail.installType) != "perm_all") {
    EnsureFolder(flow.ownFolder);
    MakeOwnerOnly(flow.ownFolder);
  }
  OpenRunLog(flow.ownFolder);
  // Once the run log file is open, so that the file says it. The packaging
  // tool copies the wrapper of its own version into every bundle, so this
  // names the version of the tool that made the bundle too.
  LogLine("[Extractor] Quvelta wrapper version %s\n", kWrapperVersion);

  ApplyJreNameOverride(flow);
  RefuseAnotherPublisher(flow);
  EnsureFolder(PathJoin(flow.ownFolder, {"QVAppsSharedConfig"}));

  const std::string& guVersion = Field(flow.tail.guVersion);
  if (!guVersion.empty()) {
    LogLine("[Extractor] RazezovOzedede version is %s\n", guVersion.c_str());
    flow.hasGU = true;
  } else {
    LogLine("[Extractor] No RazezovOzedede embedded, we are just a launcher\n");
    flow.hasGU = false;
  }
  const std::string& appVersion = Field(flow.tail.appVersion);
  if (!appVersion.empty()) {
    LogLine("[Extractor] OFFLINE wrapper: App version is %s\n", appVersion.c_str());
  } else {
    LogLine("[Extractor] ONLINE wrapper: No App embedded, GU will download and run\n");
  }

  RunInstallDecision(flow);
}

}  // namespace qv::wrapper
