// Makes a preset-6 .xz of 256 MiB (by default; half random, half text-like),
// serves it from nginx on loopback and times, best of three runs each:
//   bare:   fetching it with libcurl alone, the body thrown away in its
//           callback (the baseline);
//   ours:   fetching it with DownloadIntoBuffer into a 102400-byte RingBuffer
//           drained by a consumer thread, as a pipeline's download stage runs;
//   xz -dc: decompressing the same file into /dev/null, the work of the stage
//           the download feeds: a download that takes less time hides.
// Prints the times and ours as a ratio of bare and of xz -dc. Then, from the
// fault server with the first 32 MiB of the compressed file (QV_CUT_MIB):
//   uncut:  one download of it whole;
//   cut:    one download cut twice (at a third and at two thirds), resumed
//           with ranges, the default pauses (1 s, then 2 s) included;
// with the time of each and the body bytes the server sent, as a ratio of
// the file's size (target: at most 1.2). Last, with no server at all:
//   refused:  a download from a loopback port nobody listens on;
//   no host:  a download from a host name that does not resolve (.invalid);
// with the time each takes to fail, its pauses included (no network).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "net/downloader.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"

namespace {

double BestSeconds(int runs, const std::function<bool()>& once) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!once()) {
      fprintf(stderr, "run failed\n");
      exit(1);
    }
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    best = std::min(best, seconds.count());
  }
  return best;
}

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

bool Bare(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return rc == CURLE_OK;
}

bool Ours(const std::string& url, size_t expected) {
  auto buffer = qv::RingBuffer::Create(1, 102400);
  size_t got = 0;
  std::thread consumer([&] {
    std::vector<char> block(102400);
    int n;
    while ((n = buffer->Read(block.data(), static_cast<int>(block.size()))) > 0) got += n;
  });
  int result = qv::DownloadIntoBuffer(url.c_str(), *buffer);
  consumer.join();
  return result == 0 && got == expected;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  size_t bytes = mib << 20;
  qv::testing::TempDir dir;
  std::filesystem::create_directory(dir / "www");
  {
    // Half incompressible, half text, so that xz has work of both kinds.
    std::string data(bytes, '\0');
    std::mt19937_64 generator(7);
    for (size_t i = 0; i < bytes / 2; i += 8) {
      uint64_t v = generator();
      memcpy(&data[i], &v, std::min<size_t>(8, bytes / 2 - i));
    }
    const char* words[] = {"class ", "import ", "java/lang/Object ", "<init> ", "\n", "lib/"};
    for (size_t i = bytes / 2; i < bytes;) {
      const char* w = words[generator() % 6];
      for (; *w && i < bytes; ++w) data[i++] = *w;
    }
    FILE* f = fopen((dir / "www/payload.bin").c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  std::string xz = "xz -6 -k -T1 " + dir / "www/payload.bin";
  if (system(xz.c_str()) != 0) return 1;

  qv::testsupport::NginxServer nginx(dir / "www", dir.path());
  if (!nginx.Start()) {
    fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
    return 1;
  }
  std::string url = nginx.Url("payload.bin.xz");
  size_t compressed = std::filesystem::file_size(dir / "www/payload.bin.xz");
  // The downloader narrates every run-loop turn to standard error.
  FILE* quiet = freopen("/dev/null", "w", stderr);
  (void)quiet;
  double bare = BestSeconds(3, [&] { return Bare(url); });
  double ours = BestSeconds(3, [&] { return Ours(url, compressed); });
  std::string unxz = "xz -dc " + dir / "www/payload.bin.xz" + " > /dev/null";
  double decode = BestSeconds(3, [&] { return system(unxz.c_str()) == 0; });
  printf("%zu MiB compressed to %.1f MiB; nginx on loopback; best of 3\n", mib,
         compressed / double(1 << 20));
  printf("  download, bare libcurl        %7.3f s\n", bare);
  printf("  download, DownloadIntoBuffer  %7.3f s\n", ours);
  printf("  xz -dc into /dev/null         %7.3f s\n", decode);
  printf("ratio ours/bare time: %.3f\n", ours / bare);
  printf("ratio ours/xz -dc time: %.3f\n", ours / decode);

  const char* cutMib = getenv("QV_CUT_MIB");
  size_t cutBytes =
      std::min<size_t>(compressed, (cutMib ? strtoul(cutMib, nullptr, 10) : 32) << 20);
  std::string file(cutBytes, '\0');
  {
    FILE* f = fopen((dir / "www/payload.bin.xz").c_str(), "rb");
    if (!f || fread(file.data(), 1, cutBytes, f) != cutBytes) return 1;
    fclose(f);
  }
  using qv::testsupport::FaultServer;
  const std::string tag = "\"bench\"";
  FaultServer faults;
  faults.Steps("/uncut", {FaultServer::Whole(file, tag)});
  faults.Steps("/cut",
               {FaultServer::CutAt(file, cutBytes / 3, tag),
                FaultServer::CutAt(file, cutBytes * 2 / 3, tag), FaultServer::Whole(file, tag)});
  if (!faults.Start()) {
    fprintf(stderr, "fault server did not start\n");
    return 1;
  }
  double uncut = BestSeconds(1, [&] { return Ours(faults.Url("/uncut"), cutBytes); });
  double cut = BestSeconds(1, [&] { return Ours(faults.Url("/cut"), cutBytes); });
  size_t uncutSent = faults.BodyBytesSent("/uncut");
  size_t cutSent = faults.BodyBytesSent("/cut");
  printf("%.1f MiB from the fault server, one run each\n", cutBytes / double(1 << 20));
  printf("  uncut download                %7.3f s  %zu bytes sent\n", uncut, uncutSent);
  printf("  cut twice and resumed         %7.3f s  %zu bytes sent (%zu requests)\n", cut, cutSent,
         faults.Requests("/cut").size());
  printf("ratio cut/uncut time: %.3f (pauses of 1 s and 2 s included), %.3f without them\n",
         cut / uncut, (cut - 3.0) / uncut);
  printf("ratio cut bytes sent/size: %.3f (target at most 1.2)\n", cutSent / double(cutBytes));

  // Both fail; the time they take is the figure.
  auto failing = [](const std::string& where) {
    return [where] { return !Ours(where, 1); };
  };
  std::string refused =
      "http://127.0.0.1:" + std::to_string(qv::testsupport::FreeLoopbackPort()) + "/x";
  double refusedTime = BestSeconds(1, failing(refused));
  double noHostTime = BestSeconds(1, failing("http://quvelta-bench.invalid/x"));
  printf("no server, one run each\n");
  printf("  connection refused            %7.3f s to fail\n", refusedTime);
  printf("  host that does not resolve    %7.3f s to fail\n", noHostTime);
  return 0;
}
