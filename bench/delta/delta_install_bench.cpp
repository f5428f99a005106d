// Installs version TO of a component into a master folder that holds
// version FROM, once from the full archive and once from the delta, in
// turns for ROUNDS rounds, each through the installation every install
// uses (the lock, a temporary folder, extraction or the delta's build, the
// modes, the flushed rename). Prints the medians and their ratio, and
// checks that both ways leave the same folder.
//   delta_install_bench PUBLIC_KEY_FILE OLD_ARCHIVE NEW_ARCHIVE DELTA ROLE NAME FROM TO ROUNDS WORK
// The installation's run-log lines go to standard output; the results go
// to standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "delta/delta_reader.h"
#include "install/installation.h"
#include "integrity/signing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::string what = std::to_string(static_cast<int>(fs::status(e.path()).permissions()));
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      what += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    out[fs::relative(e.path(), folder)] = what;
  }
  return out;
}

[[noreturn]] void Die(const std::string& why) {
  fprintf(stderr, "delta_install_bench: %s\n", why.c_str());
  exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) Die("usage: see the file's head");
  std::string keyFile = argv[1], oldArchive = argv[2], newArchive = argv[3], deltaFile = argv[4];
  qv::delta::DeltaIdentity id{argv[5], argv[6], atoll(argv[7]), atoll(argv[8])};
  int rounds = atoi(argv[9]);
  std::string master = argv[10];
  std::string error;
  std::optional<std::string> hex = qv::ReadPublicKeyFile(keyFile, &error);
  if (!hex) Die(error);
  std::vector<uint8_t> der(hex->size() / 2 + 2);
  int n = qv::HexToBytes(der, *hex);
  qv::RsaKeyPtr key = qv::ImportPublicKey(der.data(), static_cast<size_t>(n));
  qv::ExtractOptions extract = qv::ExtractOptions::Defaults();
  extract.key = key.get();

  fs::remove_all(master);
  fs::create_directories(master);
  std::string from = qv::VersionFolderPath(master, id.name, id.fromVersion);
  std::string to = qv::VersionFolderPath(master, id.name, id.toVersion);
  qv::install::Installation installation(master);
  if (!installation.Lock().ok()) Die("no lock");
  std::string temp;
  if (!installation.NewFolder(temp).ok() || !installation.Extract(oldArchive, temp, &extract).ok())
    Die("the old archive does not install");
  qv::ChModTreeExec(temp);
  if (!installation.Publish(temp, from).ok()) Die("the old version is not published");

  auto full = [&] {
    std::string t;
    if (!installation.NewFolder(t).ok() || !installation.Extract(newArchive, t, &extract).ok())
      Die("the full archive does not install");
    qv::ChModTreeExec(t);
    if (!installation.Publish(t, to).ok()) Die("no publish");
  };
  auto delta = [&] {
    std::unique_ptr<qv::delta::DeltaFile> file;
    std::string t;
    qv::Status s = qv::delta::DeltaFile::Open(deltaFile, key.get(), file);
    if (s.ok()) s = installation.NewFolder(t);
    if (s.ok()) s = installation.BuildFromDelta(*file, id, from, t);
    if (!s.ok()) Die("the delta does not install: " + s.message());
    qv::ChModTreeExec(t);
    if (!installation.Publish(t, to).ok()) Die("no publish");
  };
  std::vector<double> fullMs, deltaMs;
  std::map<std::string, std::string> fromFull, fromDelta;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      bool isFull = (round + turn) % 2 == 0;
      auto start = Clock::now();
      isFull ? full() : delta();
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      (isFull ? fullMs : deltaMs).push_back(ms);
      if (round == 0) (isFull ? fromFull : fromDelta) = Snapshot(to);
      qv::RemoveTree(to);
    }
  }
  if (fromFull != fromDelta) Die("the delta and the full archive leave different folders");
  fprintf(stderr, "install %s %s %lld from %lld: full archive %.1f ms, delta %.1f ms, ratio %.3f\n",
          id.role.c_str(), id.name.c_str(), static_cast<long long>(id.toVersion),
          static_cast<long long>(id.fromVersion), Median(fullMs), Median(deltaMs),
          Median(deltaMs) / Median(fullMs));
  return 0;
}
