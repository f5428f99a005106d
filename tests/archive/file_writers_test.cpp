#include "archive/file_writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

using testing::CaptureInChild;
using testing::TempDir;

// The run log without its "+delta " prefixes.
std::string WithoutPrefixes(const std::string& log) {
  std::istringstream in(log);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += line.size() > 10 && line[0] == '+' ? line.substr(10) : line;
    text += '\n';
  }
  return text;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Bytes that differ from file to file and from block to block.
std::string Content(int file, size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = static_cast<uint32_t>(file) * 2654435761u + 1;
  for (char& c : bytes) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  return bytes;
}

struct Entry {
  std::string name;
  size_t size;
};

// Many small files, one past the size handed over whole and one past the
// whole budget, each said before it is handed over, with a step now and
// then; appended in pieces the way the unarchiver reads them.
std::vector<Entry> Entries() {
  std::vector<Entry> entries;
  for (int i = 0; i < 240; ++i) {
    size_t size = (static_cast<size_t>(i) * 977) % 5000 + 1;
    if (i == 40) size = 3 * 1048576 + 5;
    if (i == 170) size = kWriterBudget * 2 + 11;
    entries.push_back({"f" + std::to_string(i), size});
  }
  return entries;
}

void HandOver(FileWriters& writers, const std::string& folder, const std::vector<Entry>& entries,
              size_t failAt = SIZE_MAX) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    writers.Say("said " + e.name + "\n");
    // A folder that is not there: the file cannot be opened.
    std::string path = folder + (i == failAt ? "/missing/" : "/") + e.name;
    writers.Begin(path, e.name, static_cast<int64_t>(e.size));
    std::string bytes = Content(static_cast<int>(i), e.size);
    for (size_t done = 0; done < bytes.size(); done += 51200) {
      size_t n = std::min<size_t>(51200, bytes.size() - done);
      writers.Append(reinterpret_cast<const uint8_t*>(bytes.data() + done), n);
    }
    writers.End(true);
    if (i % 50 == 49) writers.After([i] { printf("step after %zu\n", i); });
  }
}

std::string ExpectedLog(const std::vector<Entry>& entries, size_t upTo) {
  std::string text;
  for (size_t i = 0; i < upTo; ++i) {
    const Entry& e = entries[i];
    text += "said " + e.name + "\n";
    text += "\t[Unarchiver] Extracting to file " + e.name + " (length:" + std::to_string(e.size) +
            ")\n";
    text += "[Unarchiver] Extracted " + e.name + " length:" + std::to_string(e.size) + "\n";
    if (i % 50 == 49) text += "step after " + std::to_string(i) + "\n";
  }
  return text;
}

// Whatever the number of writing threads, the files come out whole and the
// log reads as if each file had been written the moment it was handed over.
TEST(FileWriters, FilesAndLogInArchiveOrderWhateverTheThreads) {
  std::vector<Entry> entries = Entries();
  for (int threads : {0, 1, 4}) {
    TempDir dir;
    testing::Captured run = CaptureInChild([&] {
      // The steps print on their own: no buffered bytes may come out of order.
      setvbuf(stdout, nullptr, _IONBF, 0);
      FileWriters writers(threads);
      HandOver(writers, dir.path(), entries);
      writers.Drain();
      _exit(0);
    });
    ASSERT_EQ(run.status, 0) << threads << " threads\n" << run.out << run.err;
    EXPECT_EQ(WithoutPrefixes(run.out), ExpectedLog(entries, entries.size()))
        << threads << " threads";
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_TRUE(ReadWhole(dir.path() + "/" + entries[i].name) ==
                  Content(static_cast<int>(i), entries[i].size))
          << entries[i].name << ", " << threads << " threads";
    }
  }
}

// A file that cannot be opened ends the process once everything before it
// is written whole and logged; nothing after it is logged.
TEST(FileWriters, AFailedFileEndsTheProcessInItsPlace) {
  std::vector<Entry> entries = Entries();
  for (int threads : {0, 4}) {
    TempDir dir;
    testing::Captured run = CaptureInChild([&] {
      FileWriters writers(threads);
      HandOver(writers, dir.path(), entries, 120);
      writers.Drain();
      // A stopped extraction ends the programs with status 1.
      fflush(stdout);
      _exit(writers.status().ok() ? 0 : 1);
    });
    EXPECT_EQ(run.status, 1) << threads << " threads\n" << run.out;
    std::string expected = ExpectedLog(entries, 120) +
                           "said f120\n\t[Unarchiver] Extracting to file f120 (length:" +
                           std::to_string(entries[120].size) +
                           ")\n\t[Unarchiver] *************************** Unable to extract "
                           "archive file. Unable to open file for writing.\n\t[Unarchiver] "
                           "f120: No such file or directory\n";
    EXPECT_EQ(WithoutPrefixes(run.out), expected) << threads << " threads";
    for (size_t i = 0; i < 120; ++i) {
      ASSERT_TRUE(ReadWhole(dir.path() + "/" + entries[i].name) ==
                  Content(static_cast<int>(i), entries[i].size))
          << entries[i].name << ", " << threads << " threads";
    }
  }
}

// Lines and files said behind one another past the bounds on what may wait
// (the caller then waits for the writers) still come out whole and in order.
TEST(FileWriters, LongRunsOfEntriesBehindAFileStayInOrder) {
  TempDir dir;
  testing::Captured run = CaptureInChild([&] {
    FileWriters writers(2);
    std::string big(3 * 1048576, 'x');
    writers.Begin(dir.path() + "/big", "big", static_cast<int64_t>(big.size()));
    writers.Append(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    writers.End(true);
    for (int i = 0; i < 20000; ++i) writers.Say("line " + std::to_string(i) + "\n");
    for (int i = 0; i < 3000; ++i) {
      std::string name = "t" + std::to_string(i);
      writers.Begin(dir.path() + "/" + name, name, 1);
      writers.Append(reinterpret_cast<const uint8_t*>("t"), 1);
      writers.End(true);
    }
    writers.Drain();
    _exit(0);
  });
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected =
      "\t[Unarchiver] Extracting to file big (length:3145728)\n[Unarchiver] Extracted big "
      "length:3145728\n";
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\n";
  for (int i = 0; i < 3000; ++i) {
    std::string name = "t" + std::to_string(i);
    expected += "\t[Unarchiver] Extracting to file " + name +
                " (length:1)\n[Unarchiver] Extracted " + name + " length:1\n";
  }
  EXPECT_TRUE(WithoutPrefixes(run.out) == expected);
  EXPECT_EQ(ReadWhole(dir.path() + "/t2999"), "t");
}

// A name given again is written after the earlier file of that name, and
// the caller hands every repeat over without waiting for that writer: here
// the first file's writer is held in its open (a FIFO at the path) until
// all the repeats are handed over. The last file of the name wins and the
// log keeps archive order.
TEST(FileWriters, ARepeatedNameWaitsOnlyForTheWriterOfThatFile) {
  constexpr int kRepeats = 500;  // within what may wait to be logged
  TempDir dir;
  std::string path = dir.path() + "/twice";
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  // More than a pipe holds: the first writer is still writing when the
  // reader has put a plain file in the FIFO's place, so no later file of
  // the name opens the FIFO.
  std::string first = Content(0, 300000);
  testing::Captured run = CaptureInChild([&] {
    std::mutex mutex;
    std::condition_variable changed;
    bool handedOver = false;
    std::string read;
    std::thread reader([&] {
      std::unique_lock lock(mutex);
      // Bounded, so a caller that waits shows as a failure, not a hang.
      bool inTime = changed.wait_for(lock, std::chrono::seconds(60), [&] { return handedOver; });
      lock.unlock();
      std::string plain = dir.path() + "/plain";
      close(open(plain.c_str(), O_WRONLY | O_CREAT, 0644));
      int fd = open(path.c_str(), O_RDONLY);
      rename(plain.c_str(), path.c_str());
      read = testing::ReadAll(fd);
      close(fd);
      if (!inTime) printf("the caller waited for the first writer\n");
    });
    FileWriters writers(2);
    writers.Begin(path, "twice", static_cast<int64_t>(first.size()));
    writers.Append(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    writers.End(true);
    for (int i = 1; i <= kRepeats; ++i) {
      std::string bytes = "v" + std::to_string(i);
      writers.Begin(path, "twice", static_cast<int64_t>(bytes.size()));
      writers.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      writers.End(true);
    }
    {
      std::lock_guard guard(mutex);
      handedOver = true;
    }
    changed.notify_all();
    writers.Drain();
    reader.join();
    _exit(read == first ? 0 : 4);
  });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::string expected;
  for (int i = 0; i <= kRepeats; ++i) {
    std::string length = std::to_string(i == 0 ? first.size() : ("v" + std::to_string(i)).size());
    expected += "\t[Unarchiver] Extracting to file twice (length:" + length +
                ")\n[Unarchiver] Extracted twice length:" + length + "\n";
  }
  EXPECT_TRUE(WithoutPrefixes(run.out) == expected) << run.out.substr(0, 2000);
  EXPECT_EQ(ReadWhole(path), "v" + std::to_string(kRepeats));
}

// A file whose data ended before its length is removed once closed.
TEST(FileWriters, AFileCutShortIsRemoved) {
  for (int threads : {0, 2}) {
    TempDir dir;
    testing::Captured run = CaptureInChild([&] {
      FileWriters writers(threads);
      for (int64_t length : {int64_t{100}, int64_t{3} * 1048576}) {
        std::string path = dir.path() + "/cut" + std::to_string(length);
        writers.Begin(path, "cut", length);
        writers.Append(reinterpret_cast<const uint8_t*>("half"), 4);
        writers.End(false);
      }
      writers.Drain();
      _exit(access((dir.path() + "/cut100").c_str(), F_OK) == 0 ? 3 : 0);
    });
    EXPECT_EQ(run.status, 0) << threads << " threads\n" << run.out;
    EXPECT_NE(run.out.find("cut ends before its length of 100.\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cut ends before its length of 3145728.\n"), std::string::npos);
    EXPECT_EQ(run.out.find("Extracted cut"), std::string::npos) << run.out;
    EXPECT_NE(access((dir.path() + "/cut3145728").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace qv
