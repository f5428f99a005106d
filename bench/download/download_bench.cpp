// Serves one file (256 MiB by default: half random, half text-like) from
// nginx on loopback and fetches it three ways, best of three runs each:
//   bare:   libcurl alone, the body thrown away in its callback (baseline);
//   ours:   DownloadIntoBuffer into a 102400-byte RingBuffer drained by a
//           consumer thread, as the download stage of a pipeline runs;
//   xz -dc: decompressing a preset-6 .xz of the same file, for scale: the
//           decoder is the stage the download feeds and must keep up with.
// Prints MiB/s and ours as a ratio of bare.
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
  qv::testsupport::TestDir dir;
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
  std::string url = nginx.Url("payload.bin");
  // The downloader narrates every run-loop turn to standard error.
  FILE* quiet = freopen("/dev/null", "w", stderr);
  (void)quiet;
  double bare = BestSeconds(3, [&] { return Bare(url); });
  double ours = BestSeconds(3, [&] { return Ours(url, bytes); });
  std::string unxz = "xz -dc " + dir / "www/payload.bin.xz" + " > /dev/null";
  double decode = BestSeconds(3, [&] { return system(unxz.c_str()) == 0; });
  printf("download of %zu MiB from nginx on loopback (best of 3)\n", mib);
  printf("  bare libcurl        %8.1f MiB/s\n", mib / bare);
  printf("  DownloadIntoBuffer  %8.1f MiB/s\n", mib / ours);
  printf("  xz -dc (output)     %8.1f MiB/s\n", mib / decode);
  printf("ratio ours/bare time: %.3f\n", ours / bare);
  printf("ratio ours/xz -dc time: %.3f\n", ours / decode);
  return 0;
}
