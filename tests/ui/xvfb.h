// A private X server (Xvfb) for window tests, and screenshots of its
// screen taken with xwd and decoded with netpbm's xwdtopnm.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/helpers.h"

extern char** environ;

namespace qv::testing {

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;          // top row first
  uint32_t At(int x, int y) const {  // (x, y) from the top left
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
  }
};

class Xvfb {
 public:
  // Starts Xvfb on a display number it picks itself (-displayfd), with a
  // black root window; display() is empty when it did not start.
  Xvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                          screen.c_str(), "-nolisten",  "tcp",      "-br",     nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // Xvfb removes its lock and socket files itself
    int status;
    waitpid(pid_, &status, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // The whole screen, or an empty shot when xwd or xwdtopnm fail.
  Screenshot Shoot() const {
    Screenshot shot;
    std::string command =
        "xwd -root -silent -display " + ShellQuote(display_) + " | xwdtopnm 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return shot;
    std::string data;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) data.append(chunk, n);
    pclose(pipe);
    // P6 <width> <height> <maxval> and one whitespace byte, then the rows.
    // xwdtopnm gives 16-bit samples (maxval 65535, most significant byte
    // first) when a window of another depth (GTK's 32-bit ones) is on the
    // screen: their high bytes are the 8-bit colours.
    int width = 0, height = 0, maxval = 0, used = 0;
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &used) != 3 ||
        (maxval != 255 && maxval != 65535))
      return shot;
    size_t start = static_cast<size_t>(used) + 1;
    size_t samples = static_cast<size_t>(width) * height * 3;
    size_t bytesPerSample = maxval == 255 ? 1 : 2;
    if (data.size() < start + samples * bytesPerSample) return shot;
    shot.width = width;
    shot.height = height;
    shot.rgb.resize(samples);
    for (size_t i = 0; i < samples; ++i)
      shot.rgb[i] = static_cast<uint8_t>(data[start + i * bytesPerSample]);
    return shot;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace qv::testing
