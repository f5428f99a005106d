#include "archive/unarchiver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "archive/archive_format.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/common/address_limit.h"
#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

using packager::ArchiveWriter;
using testing::Archive;
using testing::CaptureInChild;
using testing::Listing;
using testing::Signed;
using testing::TempDir;
using Build = std::function<void(ArchiveWriter&)>;
namespace fmt = archive_format;

// The status a program ends with for an extraction's result: a stopped
// extraction ends the run with 1, anything else that failed is 3 here.
int ExitStatus(int result) {
  return result == 0 ? 0 : result == kExtractStopped ? 1 : 3;
}

// Runs ExtractArchive on `bytes` in a child process, fed by a thread as in
// the pipelines, with or without the verification key.
testing::Captured Extract(const std::string& bytes, const std::string& folder, bool key) {
  return CaptureInChild([&] {
    testing::UseVerificationKey(key);
    auto input = RingBuffer::Create(2, 102400);
    std::thread feeder = testing::Feed(input, bytes);
    int result = ExtractArchive(*input, folder);
    input->Close();  // the archive may end before its bytes do
    feeder.join();
    fflush(stdout);
    _exit(ExitStatus(result));
  });
}

// The mixed archive that many tests start from. One folder entry stands for three levels, and the
// last file names folders that have no entry of their own.
void Sample(ArchiveWriter& w) {
  w.AddFolder("a/b/c");
  w.AddData(0, "a/x.txt", "hello");
  w.AddData(0, "empty.txt", "");
  // The type number 7 makes no difference to the result: the entry is expected as an ordinary
  // file.
  w.AddData(7, "top.bin", "xyz");
  w.AddData(0, "deep/er/file", "in folders made on the way");
}

// What Sample must leave on disk, in path order. empty.txt is missing because an entry without
// data creates no file.
const std::vector<std::string> kSampleListing = {"a/",
                                                 "a/b/",
                                                 "a/b/c/",
                                                 "a/x.txt=hello",
                                                 "deep/",
                                                 "deep/er/",
                                                 "deep/er/file=in folders made on the way",
                                                 "top.bin=xyz"};

// One row of the table: an archive, whether a verification key is set, and the expected exit
// status and folder contents.
struct Case {
  const char* name;
  std::string archive;
  bool key;
  int status;  // 0 extracted, 1 refused
  std::vector<std::string> listing;
};

TEST(ExtractArchive, TableOfArchives) {
  // The first four rows pair signed and unsigned archives with and without a key. Only matching
  // pairs are accepted: a signature needs a key, and a key needs a signature.
  std::vector<Case> cases = {
      {"unsigned, no key", Archive(Sample), false, 0, kSampleListing},
      {"signed, key", Signed(Sample), true, 0, kSampleListing},
      {"signed, no key", Signed(Sample), false, 1, {}},
      {"unsigned, key", Archive(Sample), true, 1, {}},
      {"only a signature block", Signed([](ArchiveWriter&) {}), true, 0, {}},
      {"empty type field ends it",
       Archive([](ArchiveWriter& w) {
         w.AddData(0, "one", "1");
         // The length is given because a string_view made from the literal alone would stop at the
         // zero byte and be empty.
         w.AddRaw(std::string_view("\0", 1));
         w.AddData(0, "never", "2");
       }),
       false,
       0,
       {"one=1"}},
      {"entries after the signature block",
       Archive([](ArchiveWriter& w) {
         w.AddData(0, "one", "1");
         std::string error;
         // The signature is added in the middle here, so that an entry can follow it. That entry
         // must be ignored, since the signature does not cover it.
         w.Sign(testing::TestKey(), &error);
         w.AddData(0, "never", "2");
       }),
       true,
       0,
       {"one=1"}},
      {"a name given twice keeps the later file, whatever writes them",
       Archive([](ArchiveWriter& w) {
         // The first file is 3 MiB and the second a single byte. If both were written at once, the
         // long one would probably finish last and win.
         w.AddData(0, "twice", std::string(3 * 1048576, 'a'));
         w.AddData(0, "twice", "b");
       }),
       false,
       0,
       {"twice=b"}},
      // Each repeat is written after the one before by a writing thread,
      // so the stream goes on to the check at once (it waited for every
      // writer at each repeat: over 30 s for these).
      {"a name given 50,000 times, refused by its check",
       Archive([](ArchiveWriter& w) {
         // The archive is unsigned and a key is set, so after all these repeats the check refuses
         // it and the folder must end up empty.
         for (int i = 0; i < 50000; ++i) w.AddData(0, "again", std::to_string(i));
       }),
       true,
       1,
       {}},
      {"special block written as a file",
       Signed([](ArchiveWriter& w) { w.AddData(0, "qvArcSpBlock_Readme", "hello"); }),
       true,
       0,
       {"qvArcSpBlock_Readme=hello"}},
      {"signature block path as a folder is a folder",
       Archive([](ArchiveWriter& w) { w.AddFolder(fmt::kSignatureBlockPath); }),
       false,
       0,
       {std::string(fmt::kSignatureBlockPath) + "/"}},
      {"signature block of length 0 is an empty file, unsigned",
       Archive([](ArchiveWriter& w) {
         // With length 0 the signature block counts as an ordinary empty file, so the entry after
         // it is still read.
         w.AddData(0, fmt::kSignatureBlockPath, "");
         w.AddData(0, "after", "z");
       }),
       false,
       0,
       {"after=z"}},
      {"signature block of length 0 with a key",
       Archive([](ArchiveWriter& w) { w.AddData(0, fmt::kSignatureBlockPath, ""); }),
       true,
       1,
       {}},
      {"signature block without its hex",
       Archive([](ArchiveWriter& w) {
         w.AddData(0, "one", "1");
         // This entry is spelled out by hand and stops where the hex digits would begin. The
         // literal is split because a zero escape directly followed by a digit would be read as a
         // longer octal escape; the 7 counted bytes are a zero, "1", a zero, "512" and a zero.
         w.AddRaw(std::string("0\0", 2) + std::string(fmt::kSignatureBlockPath) +
                  std::string("\0"
                              "1\0"
                              "512\0",
                              7));
       }),
       true,
       1,
       {}},
      {"signature of the wrong size",
       Archive([](ArchiveWriter& w) {
         w.AddData(0, "one", "1");
         // 510 hex digits make 255 bytes, one short of the 256 that a signature by a 2048-bit key
         // has.
         w.AddSignatureBlock(std::string(510, 'a'));
       }),
       true,
       1,
       {}},
      {"non-numeric length is an empty file",
       Archive([](ArchiveWriter& w) {
         // Three fields, each ended by a zero byte, 11 bytes in all: type "0", path "name", length
         // "abc". The length counts as 0, so the next entry is looked for directly after it.
         w.AddRaw(std::string("0\0name\0abc\0", 11));
         w.AddData(0, "next", "n");
       }),
       false,
       0,
       {"next=n"}},
  };
  // Each case has a folder of its own, so the listing shows what that archive left and nothing
  // from the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::Captured run = Extract(c.archive, dir.path(), c.key);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(Listing(dir.path()), c.listing);
    // Every row with status 1 is refused by its signature check, so one message serves for them
    // all.
    if (c.status == 1) {
      EXPECT_NE(
          run.out.find("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"),
          std::string::npos)
          << run.out;
    }
  }
}

TEST(ExtractArchive, LogsTheSteps) {
  TempDir dir;
  // The empty file and the special block are there because each has log lines of its own. The
  // block's five characters explain the "length:5" in the expected text.
  testing::Captured run = Extract(Signed([](ArchiveWriter& w) {
                                    w.AddFolder("f/g");
                                    w.AddData(0, "e", "");
                                    w.AddData(0, "qvArcSpBlock_Readme", "12345");
                                  }),
                                  dir.path(), true);
  ASSERT_EQ(run.status, 0) << run.out;
  // Each line is looked up on its own, so this test says nothing about their order.
  for (const char* line :
       {"[Unarchiver] Extracting f/g (::1 from 1)\n", "\t[Unarchiver] Created folder f/g\n",
        "\t[Unarchiver] Skipping empty file e\n",
        "[Unarchiver] Found special block qvArcSpBlock_Readme\n", "(length:5)\n",
        "[Unarchiver] Extracted qvArcSpBlock_Readme length:5\n",
        "[Unarchiver] Verifying signature\n", "[Unarchiver] Produced a signature of length 256\n",
        "[Unarchiver] Archive signature verified.\n", "[Unarchiver] [END] Extracting archive "}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

// Each extraction takes its own settings: two in one process, with and
// without a key, while the process's default key is none.
TEST(ExtractArchive, EachExtractionTakesItsOwnOptions) {
  std::string hex = PublicKeyHex(testing::TestKey()).value();
  std::vector<uint8_t> der(hex.size() / 2 + 2);
  int n = HexToBytes(der, hex);
  RsaKeyPtr key = ImportPublicKey(der.data(), static_cast<size_t>(n));
  ASSERT_NE(key, nullptr);
  testing::UseVerificationKey(false);
  ExtractOptions withoutKey = ExtractOptions::Defaults();
  ASSERT_EQ(withoutKey.key, nullptr);
  ExtractOptions withKey = withoutKey;
  withKey.key = key.get();
  struct Case {
    const char* name;
    std::string archive;
    const ExtractOptions* options;
    int result;
  } cases[] = {
      {"signed, checked with the given key", Signed(Sample), &withKey, 0},
      {"unsigned, refused by the given key", Archive(Sample), &withKey, kExtractStopped},
      {"unsigned, no key given", Archive(Sample), &withoutKey, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto input = RingBuffer::Create(2, 102400);
    std::thread feeder = testing::Feed(input, c.archive);
    Status why;
    EXPECT_EQ(ExtractArchive(*input, dir.path(), &why, c.options), c.result);
    input->Close();
    feeder.join();
    EXPECT_EQ(why.ok(), c.result == 0) << why.message();
    EXPECT_EQ(Listing(dir.path()), c.result == 0 ? kSampleListing : std::vector<std::string>{});
  }
}

TEST(ExtractArchive, HostilePathsAreReadAndHashedButNeverWritten) {
  TempDir dir;
  // The target lies one level below the temporary folder, so an entry that climbs out of it lands
  // where the last check can see it.
  std::string folder = dir / "target";
  std::string outside = dir / "outside";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string archive = Signed([&](ArchiveWriter& w) {
    w.AddData(0, "../evil", "x");
    w.AddFolder("../evil-folder");
    // This path goes down one level and up two, so looking only at its first part would not show
    // that it leaves the target.
    w.AddData(0, "a/../../evil2", "x");
    w.AddData(0, "..", "x");
    w.AddData(0, outside + "/absolute", "x");
    // The same rule has to hold for an entry of another type, here 2.
    w.AddData(2, "../packed.jar", "x");
    // Two dots count only as a whole path component, so a name that merely begins with them is
    // written as usual.
    w.AddData(0, "kept/..name", "dots inside a name are fine");
    w.AddData(0, "ok", "fine");
  });
  testing::Captured run = Extract(archive, folder, true);
  // A passed check shows that the bytes of the skipped entries were still hashed; leaving them out
  // would give a different hash from the signed one.
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{
                                 "kept/", "kept/..name=dots inside a name are fine", "ok=fine"}));
  // Listing the parent folder shows that nothing was created beside the target, neither the
  // climbing names nor the absolute path.
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"target/", "target/kept/",
                                      "target/kept/..name=dots inside a name are fine",
                                      "target/ok=fine"}));
}

TEST(ExtractArchive, TruncatedAtEveryFieldBoundaryIsRefusedWithAKey) {
  std::string full = Signed(Sample);
  // A set, so that a position found in more than one way is tried just once.
  std::set<size_t> cuts;
  for (size_t i = 0; i < full.size(); ++i) {
    // Fields end with a zero byte, so cutting directly after one leaves a complete field and
    // nothing of the next. Zero bytes in the data, if there were any, would merely add cuts.
    if (full[i] == '\0') cuts.insert(i + 1);
  }
  cuts.insert(full.find("hello") + 2);  // inside data
  cuts.insert(full.size() - 7);         // inside the signature hex
  // An archive of no bytes at all must be refused as well when a key is set.
  cuts.insert(0);
  // A cut at the full length removes nothing, and that archive would rightly be accepted.
  cuts.erase(full.size());
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    TempDir dir;
    testing::Captured run = Extract(full.substr(0, cut), dir.path(), true);
    // Refused: by its signature (the process ends, the folder emptied) or,
    // cut inside a file's data, as an archive that did not arrive whole
    // (false, no file cut short left behind).
    EXPECT_TRUE(run.status == 1 || run.status == 3) << run.status;
    // Whatever remains must be a complete entry of the sample. A file cut short, such as
    // "a/x.txt=he", is not in the list and fails.
    for (const std::string& entry : Listing(dir.path())) {
      EXPECT_NE(std::find(kSampleListing.begin(), kSampleListing.end(), entry),
                kSampleListing.end())
          << entry;
    }
  }
  // Unsigned and without a key, a cut at an entry boundary cannot be told
  // from the archive's end and what arrived stays; a cut inside a file's
  // data leaves no file cut short behind.
  std::string unsignedArchive = Archive(Sample);
  {
    TempDir dir;
    // "hello" has five letters, so this cut falls exactly behind the data of a/x.txt, on the
    // border between two entries.
    size_t cut = unsignedArchive.find("hello") + 5;
    testing::Captured run = Extract(unsignedArchive.substr(0, cut), dir.path(), false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Listing(dir.path()),
              (std::vector<std::string>{"a/", "a/b/", "a/b/c/", "a/x.txt=hello"}));
  }
  TempDir dir;
  // Only "he" arrives of the five bytes announced, which shows that the archive is incomplete even
  // without a signature.
  size_t cut = unsignedArchive.find("hello") + 2;
  testing::Captured run = Extract(unsignedArchive.substr(0, cut), dir.path(), false);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/c/"}));
}

TEST(ExtractArchive, ACorruptedByteIsRefused) {
  std::string full = Signed(Sample);
  struct Spot {
    const char* name;
    size_t at;
  };
  // "26" is the length of the text in deep/er/file, the longest data in the sample.
  for (Spot spot :
       {Spot{"in a path field", full.find("x.txt")}, Spot{"in a length field", full.find("26")},
        Spot{"in data", full.find("made")}, Spot{"in the signature", full.size() - 20}}) {
    SCOPED_TRACE(spot.name);
    std::string bad = full;
    // Puts in "1", or "2" where a "1" already stands, so the byte is sure to change. The length 26
    // becomes 16, which shifts all that is read after it, while a signature digit stays a valid
    // hex digit.
    bad[spot.at] = bad[spot.at] == '1' ? '2' : '1';
    TempDir dir;
    testing::Captured run = Extract(bad, dir.path(), true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
  }
}

TEST(ExtractArchive, UnpackToolEntryIsMadeExecutable) {
  TempDir dir;
  testing::Captured run = Extract(
      Archive([](ArchiveWriter& w) { w.AddData(0, "Contents/Home/bin/unpack200", "#!/bin/sh\n"); }),
      dir.path(), false);
  ASSERT_EQ(run.status, 0);
  struct stat info;
  ASSERT_EQ(stat((dir / "Contents/Home/bin/unpack200").c_str(), &info), 0);
  // The mask drops the file type bits. The mode has to be exactly 0755, since the tool is started
  // from this file later.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST(ExtractArchive, FileThatCannotBeWrittenEndsTheProcess) {
  TempDir dir;
  // The name "d" is first made a folder and then used for a file, so opening it for writing must
  // fail.
  testing::Captured run = Extract(Archive([](ArchiveWriter& w) {
                                    w.AddFolder("d");
                                    w.AddData(0, "d", "not a folder");
                                  }),
                                  dir.path(), false);
  // Status 1 means that the extractor ended the process itself; a returned failure would have come
  // out as 3.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Unable to extract archive file. Unable to open file for writing.\n"),
            std::string::npos);
}

// A link planted at an entry's name, to a file or to a name not yet made,
// is never written through.
TEST(ExtractArchive, PlantedLinksAreNeverWrittenThrough) {
  TempDir dir, outside;
  std::string victim = outside / "victim";
  std::ofstream(victim) << "keep";
  // The first target exists and must keep its contents; the second does not, and must not be
  // created through the link.
  for (const std::string& target : {victim, outside / "new"}) {
    SCOPED_TRACE(target);
    // Removing a link takes away the link and not what it points to, so the second pass starts
    // with the victim still in place.
    std::filesystem::remove(dir / "config.txt");
    std::filesystem::create_symlink(target, dir / "config.txt");
    testing::Captured run =
        Extract(Archive([](ArchiveWriter& w) { w.AddData(0, "config.txt", "planted?"); }),
                dir.path(), false);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Unable to open file for writing."), std::string::npos) << run.out;
    EXPECT_EQ(testing::ReadWhole(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  }
}

// A link planted where a folder of the archive goes (as the folder entry
// itself, or as a folder on the way to a file) is never followed: the
// extraction stops there, naming it, and nothing lands where it points.
TEST(ExtractArchive, PlantedLinksAtFoldersAreNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(ArchiveWriter&)> build;
  };
  const Case cases[] = {
      {"a file below the link",
       [](ArchiveWriter& w) { w.AddData(0, "sub/authorized_keys", "planted key"); }},
      {"a folder below the link",
       [](ArchiveWriter& w) {
         w.AddFolder("sub/deeper");
         w.AddData(0, "sub/deeper/f", "x");
       }},
      {"the link as a folder entry, then a file in it",
       [](ArchiveWriter& w) {
         w.AddFolder("sub");
         w.AddData(0, "sub/authorized_keys", "planted key");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, outside;
    std::ofstream(outside / "authorized_keys") << "theirs\n";
    std::filesystem::create_directory_symlink(outside.path(), dir / "sub");
    testing::Captured run = Extract(Archive(c.build), dir.path(), false);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Unable to extract archive file. "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(dir / "sub" + " is not a folder (a link or a file stands there).\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(testing::ReadWhole(outside / "authorized_keys"), "theirs\n");
    EXPECT_EQ(Listing(outside.path()), std::vector<std::string>{"authorized_keys=theirs\n"});
  }
}

// A disk that fills up part-way: the cut file must not pass for extracted,
// although the archive itself would verify.
TEST(ExtractArchive, FileThatDoesNotFitEndsTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
  TempDir dir;
  std::string archive = Archive([](ArchiveWriter& w) {
    w.AddData(0, "small.txt", "fits");
    w.AddData(0, "big.bin", std::string(300000, 'b'));
    w.AddData(0, "after.txt", "never reached");
  });
  testing::Captured run = CaptureInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(3);
    }
    auto input = RingBuffer::Create(2, 102400);
    std::thread feeder = testing::Feed(input, archive);
    int result = ExtractArchive(*input, dir.path());
    input->Close();
    feeder.join();
    _exit(result == 0 ? 0 : ExitStatus(result) == 1 ? 1 : 4);
  });
  EXPECT_EQ(run.status, 1) << run.out;
  // The cause is named: a full disk reads as one.
  EXPECT_NE(run.out.find("Unable to extract archive file. Unable to write big.bin (No space left "
                         "on device).\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find("Extracted big.bin"), std::string::npos);
}

// A bound on the bytes an extraction may write, for an archive whose
// length nothing signed bounds: the entry that would pass it, at any level
// of nesting, stops the extraction before a byte of it is written.
TEST(ExtractArchive, ABoundOnTheUnpackedBytesStopsBeforeTheEntryThatPassesIt) {
  std::string nested = testing::Compressed(
      Archive([](ArchiveWriter& w) { w.AddData(0, "inner.bin", std::string(800, 'i')); }));
  struct Case {
    const char* name;
    std::string archive;
    uint64_t bound;
    const char* refused;  // the entry named, or none: extracted whole
    std::vector<std::string> listing;
  };
  const Case cases[] = {
      {"within",
       Archive([](ArchiveWriter& w) {
         w.AddData(0, "a.bin", std::string(600, 'a'));
         w.AddData(0, "b.bin", std::string(400, 'b'));
       }),
       1000,
       nullptr,
       {"a.bin=" + std::string(600, 'a'), "b.bin=" + std::string(400, 'b')}},
      {"one byte past",
       Archive([](ArchiveWriter& w) {
         w.AddData(0, "a.bin", std::string(600, 'a'));
         w.AddData(0, "b.bin", std::string(401, 'b'));
       }),
       1000,
       "b.bin (401 bytes)",
       {"a.bin=" + std::string(600, 'a')}},
      {"one entry larger than the bound",
       Archive([](ArchiveWriter& w) { w.AddData(0, "huge.bin", std::string(5000, 'h')); }),
       1000,
       "huge.bin (5000 bytes)",
       {}},
      {"counted inside a nested archive",
       Archive([&](ArchiveWriter& w) {
         w.AddData(0, "top.bin", std::string(300, 't'));
         w.AddData(0, "n.p2.l2", nested);
       }),
       1000,
       "inner.bin (800 bytes)",
       {"top.bin=" + std::string(300, 't')}},
      {"no bound",
       Archive([](ArchiveWriter& w) { w.AddData(0, "huge.bin", std::string(5000, 'h')); }),
       0,
       nullptr,
       {"huge.bin=" + std::string(5000, 'h')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::Captured run = CaptureInChild([&] {
      ExtractOptions options;
      options.maxUnpackedBytes = c.bound;
      auto input = RingBuffer::Create(2, 102400);
      std::thread feeder = testing::Feed(input, c.archive);
      Status why;
      int result = ExtractArchive(*input, dir.path(), &why, &options);
      input->Close();
      feeder.join();
      fflush(stdout);
      _exit(result == kExtractStopped && why.code() == Status::Code::kRefused ? 1
                                                                              : ExitStatus(result));
    });
    EXPECT_EQ(run.status, c.refused ? 1 : 0) << run.out;
    if (c.refused) {
      EXPECT_NE(run.out.find(std::string("Unable to extract archive file. ") + c.refused +
                             " would pass the 1000 bytes this archive may unpack.\n"),
                std::string::npos)
          << run.out;
    }
    EXPECT_EQ(Listing(dir.path()), c.listing);
  }
}

// A nested archive is compressed data inside an entry whose name ends in
// ".p2.l2"; it is extracted into the same folder and checked on its own.
TEST(ExtractArchive, NestedArchivesTwoLevelsDeep) {
  // The innermost archive uses lzma and the one around it the default compression, so the format
  // is not carried over from parent to nested archive.
  std::string deepest =
      testing::Compressed(Signed([](ArchiveWriter& w) { w.AddData(0, "deep.txt", "2"); }),
                          packager::Compression::kLzma);
  std::string middle = testing::Compressed(Signed([&](ArchiveWriter& w) {
    w.AddFolder("n");
    w.AddData(0, "n/one.txt", "1");
    w.AddData(0, "n/inner.p2.l2", deepest);
    // This entry follows the nested archive within its parent, which shows that reading resumes
    // there once the nested one is done.
    w.AddData(0, "n/after.txt", "1b");
  }));
  std::string outer = Signed([&](ArchiveWriter& w) {
    w.AddData(0, "top.txt", "0");
    w.AddData(0, "middle.p2.l2", middle);
    w.AddData(0, "last.txt", "0b");
  });
  TempDir dir;
  testing::Captured run = Extract(outer, dir.path(), true);
  ASSERT_EQ(run.status, 0) << run.out;
  // None of the ".p2.l2" names appear: nested archives are unpacked as they pass and not stored as
  // files.
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"deep.txt=2", "last.txt=0b", "n/", "n/after.txt=1b",
                                      "n/one.txt=1", "top.txt=0"}));
  // In archive order at every level.
  EXPECT_LT(run.out.find("Extracted n/one.txt"), run.out.find("Extracted deep.txt"));
  EXPECT_LT(run.out.find("Extracted deep.txt"), run.out.find("Extracted n/after.txt"));
  EXPECT_LT(run.out.find("Extracted n/after.txt"), run.out.find("Extracted last.txt"));

  // A nested archive that fails its own check ends the process.
  std::string badInner = Signed([](ArchiveWriter& w) { w.AddData(0, "x", "y"); });
  // Changing the one data byte after signing leaves the entry readable but its signature wrong.
  badInner[badInner.find("y")] = 'z';
  // The outer archive is signed over the altered inner one, so its own signature is valid and only
  // the nested check can fail.
  std::string refused = Signed([&](ArchiveWriter& w) {
    w.AddData(0, "top.txt", "0");
    w.AddData(0, "bad.p2.l2", testing::Compressed(badInner));
  });
  TempDir dir2;
  run = Extract(refused, dir2.path(), true);
  EXPECT_EQ(run.status, 1);
  // top.txt had been written before the nested archive failed, so an empty folder means that it
  // was removed again.
  EXPECT_EQ(Listing(dir2.path()), std::vector<std::string>{});
}

// Bytes that follow a nested archive's end, and a nested stream that cannot
// be decoded, must not leave the parent waiting on the nested buffers.
TEST(ExtractArchive, NestedStreamsThatStopEarlyKeepTheParentGoing) {
  // 3 MiB, which is far more than the buffers between the stages are expected to take up.
  std::string noise(3 << 20, '\0');
  uint32_t x = 7;
  // The top byte of each state looks random, so the noise hardly shrinks when compressed and stays
  // large enough to fill the buffers. From 7 the first state is 1025555898, whose top byte is 61.
  for (char& c : noise) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  // The noise is compressed together with the archive, so the decoder still has data to deliver
  // after the nested archive has ended at its signature.
  std::string withTail =
      testing::Compressed(Signed([](ArchiveWriter& w) { w.AddData(0, "inner.txt", "i"); }) + noise);
  std::string undecodable = "not compressed at all" + noise;
  std::string outerNoKey = Archive([&](ArchiveWriter& w) {
    w.AddData(0, "a.p2.l2",
              testing::Compressed(Archive([](ArchiveWriter& w2) {
                                    w2.AddData(0, "inner.txt", "i");
                                    // An empty type field ends this nested archive. It has no
                                    // signature block to do so, and the noise would otherwise be
                                    // read as further entries.
                                    w2.AddRaw(std::string_view("\0", 1));
                                  }) +
                                  noise));
    w.AddData(0, "b.p2.l2", undecodable);
    w.AddData(0, "last.txt", "end");
  });
  // The undecodable nested archive is a failed extraction: the parent ends
  // (without waiting) and reports that it did not arrive whole.
  TempDir dir2;
  testing::Captured run = Extract(outerNoKey, dir2.path(), false);
  // 3 is a returned failure: the process was not ended by the extractor, and the run did not hang.
  ASSERT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.out.find("b.p2.l2 was not extracted whole"), std::string::npos);
  TempDir dir3;
  run = Extract(Signed([&](ArchiveWriter& w) {
                  // With a key set, the nested signature covers only what stands before it, so the
                  // tail of noise does not spoil the check.
                  w.AddData(0, "a.p2.l2", withTail);
                  w.AddData(0, "last.txt", "end");
                }),
                dir3.path(), true);
  ASSERT_EQ(run.status, 0) << run.out;
  // last.txt follows the nested archive, so its presence shows that the parent carried on after
  // dropping the noise.
  EXPECT_EQ(Listing(dir3.path()), (std::vector<std::string>{"inner.txt=i", "last.txt=end"}));
}

// An archive whose innermost level holds "deep.txt", nested `levels` deep:
// each level is one ".p2.l2" entry holding the next, compressed.
std::string NestedArchive(int levels) {
  std::string archive = Archive([](ArchiveWriter& w) { w.AddData(0, "deep.txt", "d"); });
  // Each pass wraps what has been built so far. With `levels` 2 the result holds level1.p2.l2,
  // which holds level0.p2.l2, which holds deep.txt; the highest number is thus the outermost.
  for (int i = 0; i < levels; ++i) {
    std::vector<uint8_t> packed =
        packager::Compress({reinterpret_cast<const uint8_t*>(archive.data()), archive.size()},
                           packager::Compression::kLzma, 0);
    archive = Archive([&](ArchiveWriter& w) {
      w.AddData(0, "level" + std::to_string(i) + ".p2.l2",
                std::string(packed.begin(), packed.end()));
    });
  }
  return archive;
}

// Each level costs threads and buffers; 600 levels once took 1201 threads
// and 676 MB, and 1000 ended in an abort when a thread could not start.
TEST(ExtractArchive, NestingDeeperThanTheBoundEndsTheExtraction) {
  // The first two cases sit on either side of the bound. The third goes well past it, but only as
  // long as kMaxNestingDepth stays below 40.
  struct Case {
    int levels;
    bool extracted;
  } cases[] = {{kMaxNestingDepth, true}, {kMaxNestingDepth + 1, false}, {40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    TempDir dir;
    // The archives are unsigned and no key is set, so a refusal can come only from the depth.
    testing::Captured run = Extract(NestedArchive(c.levels), dir.path(), false);
    if (c.extracted) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"deep.txt=d"});
    } else {
      EXPECT_EQ(run.status, 1) << run.out.substr(0, 3000);
      // Levels are named from the inside out.
      std::string refused = "level" + std::to_string(c.levels - kMaxNestingDepth - 1) + ".p2.l2";
      // The outermost entry is level `levels` - 1 and lies 1 deep, so the first one beyond the
      // bound is numbered `levels` - kMaxNestingDepth - 1. For one level too many that is level0,
      // the innermost.
      EXPECT_NE(run.out.find("Unable to extract archive file. " + refused + " is nested " +
                             std::to_string(kMaxNestingDepth + 1) + " archives deep, more than " +
                             std::to_string(kMaxNestingDepth) + ".\n"),
                std::string::npos)
          << run.out.substr(0, 3000);
      // deep.txt lies below the refused level, so it must not have been reached.
      EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
    }
  }
}

// With the address space too small for another thread's stack, a nested
// entry ends the extraction with a log line and status 1, not an abort.
TEST(ExtractArchive, ThreadsThatCannotStartEndTheExtraction) {
  if (!testing::kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  std::string archive = NestedArchive(1);
  TempDir dir;
  testing::Captured run = CaptureInChild([&] {
    auto input = RingBuffer::Create(2, 102400);
    std::thread feeder = testing::Feed(input, archive);
    if (!testing::LimitAddressSpace(6u << 20)) _exit(4);
    int result = ExtractArchive(*input, dir.path());
    fflush(stdout);
    _exit(result == kExtractStopped ? 1 : 0);
  });
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Unable to extract archive file. No threads to extract level0.p2.l2.\n"),
            std::string::npos)
      << run.out << run.err;
}

// The wrapper takes entries out of its tail one at a time, unhashed.
TEST(ExtractSingleEntry, OneEntryPerCall) {
  std::string nested =
      testing::Compressed(Signed([](ArchiveWriter& w) { w.AddData(0, "jre.txt", "j"); }));
  // Five entries of different kinds: a folder, a file, a nested archive, a signature block and one
  // more file.
  std::string tail = Archive([&](ArchiveWriter& w) {
    w.AddFolder("f");
    w.AddData(0, "f/a", "A");
    w.AddData(0, "runtime.p2.l2", nested);
    // The value is no real signature. This way of reading does not verify the block, so its
    // contents do not matter.
    w.AddSignatureBlock("00");
    w.AddData(0, "b", "B");
  });
  TempDir dir;
  testing::Captured run = CaptureInChild([&] {
    testing::UseVerificationKey(true);
    auto input = RingBuffer::Create(3, 204800);
    std::thread feeder = testing::Feed(input, tail);
    std::vector<int> results;
    // Six calls for five entries, so that the last one meets the end of the data. The buffer stays
    // open between calls, each of which goes on where the one before stopped.
    for (int i = 0; i < 6; ++i) results.push_back(ExtractSingleEntry(*input, dir.path()));
    input->Close();
    feeder.join();
    fflush(stdout);
    // The expected results are 0 for the folder, the file and the nested archive, -1 for the
    // signature block, 0 for the file behind it and -1 at the end. A -1 therefore does not mean
    // that nothing follows.
    _exit(results == std::vector<int>{0, 0, 0, -1, 0, -1} ? 0 : 3);
  });
  EXPECT_EQ(run.status, 0) << run.out;
  // jre.txt comes from the nested archive and lies directly in the target, so that archive was
  // unpacked within its single call.
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"b=B", "f/", "f/a=A", "jre.txt=j"}));
}

}  // namespace
}  // namespace qv

// ------------------------------------------------------------------ pack200

namespace qv {
namespace {

// Path of one of the pack200 tools in the build folder. Without QV_BUILD_DIR the current folder is
// taken as the build folder.
std::string BuildTool(const char* name) {
  const char* build = getenv("QV_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/unpack200/" + name;
}

// A runtime-like archive: its own unpack200 first, then a pack200 entry.
std::string WithTool(const std::string& tool, const std::string& packed, bool sign) {
  // The order matters: the tool comes before the entry that needs it, and a plain file follows, so
  // that tests can tell whether the tool waits for the rest of the archive.
  Build build = [&](ArchiveWriter& w) {
    w.AddFolder("Contents/Home/bin");
    w.AddData(0, "Contents/Home/bin/unpack200", tool);
    w.AddData(fmt::kTypePack200, "lib/x.jar", packed);
    w.AddData(0, "lib/after.txt", "after");
  };
  return sign ? Signed(build) : Archive(build);
}

testing::Captured ExtractWithTool(const std::string& archive, const std::string& folder, bool key) {
  return CaptureInChild([&] {
    SetUnpack200Path(folder + "/Contents/Home/bin/unpack200");
    testing::UseVerificationKey(key);
    auto input = RingBuffer::Create(2, 102400);
    std::thread feeder = testing::Feed(input, archive);
    int result = ExtractArchive(*input, folder);
    input->Close();
    feeder.join();
    fflush(stdout);
    _exit(result == kExtractStopped ? 1 : 0);
  });
}

TEST(Pack200Entries, UnpackedForRealAfterTheCheck) {
  TempDir work;
  std::string jar = "/usr/share/java/commons-compress.jar";
  std::string packed = work / "x.pack";
  // Packs a real jar with the matching tool from the build, so that the test has an input which
  // the real unpack200 can read.
  ASSERT_EQ(
      system((ShellQuote(BuildTool("pack200")) + " " + ShellQuote(packed) + " " + ShellQuote(jar))
                 .c_str()),
      0);
  std::string tool = testing::ReadWhole(BuildTool("unpack200"));
  for (bool sign : {true, false}) {
    SCOPED_TRACE(sign ? "signed, key" : "unsigned, no key");
    TempDir dir;
    // `sign` decides both whether the archive is signed and whether a key is set, because a
    // mismatch would be refused.
    testing::Captured run =
        ExtractWithTool(WithTool(tool, testing::ReadWhole(packed), sign), dir.path(), sign);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "lib/x.jar.p2"));
    std::string unpacked = testing::ReadWhole(dir / "lib/x.jar");
    // Zip files, and so jars, begin with "PK".
    EXPECT_EQ(unpacked.substr(0, 2), "PK");
    std::string listing =
        RunAndCapture("unzip -l " + ShellQuote(dir / "lib/x.jar") + " | tail -1").value_or("");
    // The last line of the listing gives the total size and number of the files. The two fallbacks
    // differ, so two commands that both fail to run do not count as equal.
    EXPECT_EQ(listing, RunAndCapture("unzip -l " + ShellQuote(jar) + " | tail -1").value_or("-"))
        << listing;
    EXPECT_EQ(testing::ReadWhole(dir / "lib/after.txt"), "after");
    // The tool came with the archive: it runs only once the archive is known good.
    size_t spawned = run.out.find("[Spawner] Setting spawner exe to");
    ASSERT_NE(spawned, std::string::npos);
    // The tool is started after the file that follows the packed entry. If that log line were
    // missing, find would give npos, which no position exceeds, and the check would fail as well.
    EXPECT_GT(spawned, run.out.find("Extracted lib/after.txt"));
    if (sign) {
      EXPECT_GT(spawned, run.out.find("[Unarchiver] Archive signature verified.\n"));
    }
  }
}

// The tool of a tampered archive is never started: here it would leave a
// mark outside the target folder.
TEST(Pack200Entries, ToolOfAnArchiveThatFailsItsCheckNeverRuns) {
  TempDir work;
  // The mark is in a second temporary folder, so emptying the target cannot wipe it out.
  std::string mark = work / "tool-ran";
  std::string tool = "#!/bin/sh\ntouch " + ShellQuote(mark) + "\n";
  std::string archive = WithTool(tool, "packed bytes", true);
  std::string tampered = archive;
  // One letter changes in the packed data and the length stays the same, so the archive still
  // reads normally and fails only at its signature.
  tampered[tampered.find("packed bytes")] = 'P';
  // The tampered archive has to go first: the good one creates the mark, and nothing removes it
  // afterwards.
  for (bool good : {false, true}) {
    SCOPED_TRACE(good ? "good" : "tampered");
    TempDir dir;
    testing::Captured run = ExtractWithTool(good ? archive : tampered, dir.path(), true);
    EXPECT_EQ(run.status, good ? 0 : 1);
    // The good archive is the counter-test. It shows that this tool does leave its mark when it
    // runs, so a missing mark in the other case means something.
    EXPECT_EQ(std::filesystem::exists(mark), good);
    if (!good) {
      EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{});
    }
  }
}

// A gate holds every tool run until it returns (the wrapper's is the
// class-data dump of the runtime the tool belongs to): the tool sees what
// the gate made, and without a gate nothing waits.
TEST(Pack200Entries, GateRunsBeforeEachTool) {
  TempDir work;
  std::string ready = work / "runtime-ready";
  std::string seen = work / "tool-saw";
  // The tool notes whether the runtime was ready and leaves the jar.
  std::string tool = "#!/bin/sh\n[ -e " + ShellQuote(ready) + " ] && echo ready >>" +
                     ShellQuote(seen) + "\necho jar >\"$2\"\n";
  for (bool gated : {true, false}) {
    SCOPED_TRACE(gated ? "gate" : "no gate");
    TempDir dir;
    // Both files lie outside the target and would otherwise carry the first pass over into the
    // second.
    std::filesystem::remove(ready);
    std::filesystem::remove(seen);
    testing::Captured run = CaptureInChild([&] {
      SetUnpack200Path(dir.path() + "/Contents/Home/bin/unpack200");
      if (gated) {
        // The gate is set in the child and is gone with it, so the second pass starts without one.
        SetUnpack200Gate([&] {
          // The delay gives a tool that does not wait plenty of time to run before the file
          // exists, which the test would then notice.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          // The temporary stream is closed at the end of this statement, so the file is complete
          // before the gate returns.
          std::ofstream(ready) << "made";
        });
      }
      testing::UseVerificationKey(true);
      auto input = RingBuffer::Create(2, 102400);
      std::thread feeder = testing::Feed(input, WithTool(tool, "packed", true));
      ExtractArchive(*input, dir.path());
      input->Close();
      feeder.join();
      fflush(stdout);
      _exit(0);
    });
    ASSERT_EQ(run.status, 0) << run.out;
    // The tool writes to its second argument, so the jar's path must be passed there. The jar has
    // to appear with and without a gate.
    EXPECT_EQ(testing::ReadWhole(dir / "lib/x.jar"), "jar\n");
    // The tool appends a line at each run that finds the runtime ready, so a single "ready" also
    // shows that it ran once. Without a gate nothing makes the file and nothing is noted.
    EXPECT_EQ(testing::ReadWhole(seen), gated ? "ready\n" : "");
  }
}

TEST(Pack200Entries, ToolThatLeavesNoJar) {
  TempDir dir;
  // This tool reports success without writing anything, so its exit status alone cannot show that
  // the jar is missing.
  testing::Captured run =
      ExtractWithTool(WithTool("#!/bin/sh\nexit 0\n", "packed", false), dir.path(), false);
  // A missing jar is logged but does not end the process, unlike a failed signature.
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\t[Unarchiver] ERROR: unpack200 (" + dir.path() +
                         "/lib/x.jar) does not exist!\n"),
            std::string::npos)
      << run.out;
  // Neither a jar nor its packed form stays behind, and the file after the entry has been
  // extracted as usual.
  EXPECT_EQ(Listing(dir / "lib"), std::vector<std::string>{"after.txt=after"});
}

}  // namespace
}  // namespace qv
