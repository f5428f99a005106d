// What the fuzz harnesses share: a way out for code that ends the process,
// a private work folder, and input helpers.
//
// Every harness links end_process.cpp, whose EndProcess takes the place of
// the program's one (common/process.h): on the harness thread it throws
// ProcessEnded, which RunToEnd catches, so a refused input ends that run
// and not the fuzzer; on a stage thread the thread itself ends, unwinding,
// so its buffers are closed as on any other way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

struct ProcessEnded {
  int status;
};

// Runs `body` on the calling thread, which becomes the harness thread; an
// EndProcess inside it ends only the body.
void RunToEnd(const std::function<void()>& body);

// A folder of this harness's own below the working folder (the fuzz build
// folder), emptied on every call.
const std::string& FreshWorkFolder(const char* harness);

// The input as a read-only FILE (fmemopen); close with fclose.
FILE* OpenBytes(const uint8_t* data, size_t size);

// The input cut at NUL bytes, as the formats' fields are.
std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size);

}  // namespace qv::fuzz
