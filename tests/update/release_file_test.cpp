/*
 * Checks the release file format from both ends: ReleaseBody turns a Release into text, and
 * ReadRelease must give the same fields back or refuse with a reason. Most tests start from
 * Sample, change it, and send it through ReleaseBody, Signed and Read in that order. The tests of
 * hostile bodies leave the writer out and sign text put together by hand, so a refusal there comes
 * from the content and not from a bad signature. Two keys, made once for the whole suite, are
 * shared: one signs and checks by default, the other stands for a signer the reader does not
 * expect.
 */
#include "update/release_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrity/signing.h"

namespace qv::update {
namespace {

class ReleaseFileTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the keys are generated a single time. release() takes each
  // key out of its smart pointer, which leaves TearDownTestSuite to free it.
  static void SetUpTestSuite() {
    std::string error;
    key_ = GenerateSigningKey(1040, &error).release();
    other_ = GenerateSigningKey(1040, &error).release();
    ASSERT_TRUE(key_ && other_) << error;
  }
  static void TearDownTestSuite() {
    RsaKeyDeleter()(key_);
    RsaKeyDeleter()(other_);
  }

  // A release the writer accepts, which the tests then alter one rule at a time. The rows
  // elsewhere count on its numbers: application version 12 makes a minimum of 13, a critical
  // version of 13 or a pulled version 12 wrong. The application entry gets no name here, because
  // its record carries none; the reader fills it in from the app name.
  static Release Sample() {
    Release r;
    r.appName = "Acme Chat";
    r.serial = 7;
    r.expires = 1800000000;
    ReleaseEntry app;
    app.role = ReleaseRole::kApplication;
    app.version = 12;
    app.minVersion = 1;
    app.length = 4096;
    app.digest.fill(0xab);
    app.file = "Quvelta-Acme_Chat-12-archive.p2.l2";
    ReleaseEntry runtime;
    runtime.role = ReleaseRole::kRuntime;
    runtime.name = "Mac64JRE";
    runtime.version = 17;
    runtime.minVersion = 0;
    runtime.length = 50000000;
    runtime.digest.fill(0x01);
    runtime.file = "Quvelta-Mac64JRE-17-archive.p2.l2";
    // The application has to come first: the writer refuses the same two entries swapped.
    r.entries = {app, runtime};
    return r;
  }

  // Signs whatever body it is given, well formed or not, and joins body and signature into the
  // text of a file. A null key means key_; pass other_ for a file that is intact but signed by
  // someone else.
  static std::string Signed(const std::string& body, const rsa_key* key = nullptr) {
    std::string error;
    auto digest = ReleaseBodyDigest(body);
    auto signature = SignArchiveDigest(*digest, key ? *key : *key_, &error);
    EXPECT_TRUE(signature) << error;
    return ReleaseText(body, *signature);
  }

  // Reads `text` as a client holding key_ would, or with `key` if one is given. A null key is
  // replaced by key_ here, so a test of the reader without a key must call ReadRelease itself.
  static bool Read(const std::string& text, Release& out, std::string& error,
                   const rsa_key* key = nullptr) {
    return ReadRelease({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                       key ? key : key_, out, error);
  }

  // Static because SetUpTestSuite is static and runs before any fixture object exists; each test
  // gets a new object but the same keys.
  static rsa_key* key_;
  static rsa_key* other_;
};

rsa_key* ReleaseFileTest::key_ = nullptr;
rsa_key* ReleaseFileTest::other_ = nullptr;

TEST_F(ReleaseFileTest, WrittenFileReadsBackWithEveryField) {
  std::string error;
  std::string body = ReleaseBody(Sample(), error);
  ASSERT_FALSE(body.empty()) << error;
  // The first line names the format version. With neither mirrors nor roll-out records the writer
  // chooses 1.
  EXPECT_EQ(body.substr(0, body.find('\n')), "Quvelta-Release 1");
  Release back;
  ASSERT_TRUE(Read(Signed(body), back, error)) << error;
  EXPECT_EQ(back.appName, "Acme Chat");
  EXPECT_EQ(back.serial, 7);
  EXPECT_EQ(back.expires, 1800000000);
  ASSERT_EQ(back.entries.size(), 2u);
  // Sample left this name empty; it comes from the "app" record.
  EXPECT_EQ(back.entries[0].name, "Acme Chat");
  EXPECT_EQ(back.entries[0].version, 12);
  EXPECT_EQ(back.entries[0].length, 4096);
  EXPECT_EQ(back.entries[0].digest, Sample().entries[0].digest);
  const ReleaseEntry* runtime = back.Find(ReleaseRole::kRuntime);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->name, "Mac64JRE");
  EXPECT_EQ(runtime->file, "Quvelta-Mac64JRE-17-archive.p2.l2");
  // A role the release has no archive for gives null, so callers must check before they use the
  // entry.
  EXPECT_EQ(back.Find(ReleaseRole::kComponent), nullptr);
}

TEST_F(ReleaseFileTest, WriterRefusesWhatCouldNotBeReadBack) {
  struct Case {
    const char* what;
    void (*change)(Release&);
  };
  // Each row breaks one rule of the sample. A blank is refused in a runtime's name because blanks
  // separate the fields of its record, while the app name may hold one, as "Acme Chat" does, since
  // it is the only value on its line.
  const Case cases[] = {
      {"dash in app name", [](Release& r) { r.appName = "a-b"; }},
      {"slash in file", [](Release& r) { r.entries[0].file = "../x"; }},
      {"query in file", [](Release& r) { r.entries[0].file = "x?a="; }},
      {"min above version", [](Release& r) { r.entries[0].minVersion = 13; }},
      {"zero length", [](Release& r) { r.entries[0].length = 0; }},
      {"runtime first", [](Release& r) { std::swap(r.entries[0], r.entries[1]); }},
      {"no application", [](Release& r) { r.entries.erase(r.entries.begin()); }},
      {"name with blank", [](Release& r) { r.entries[1].name = "Mac 64"; }},
  };
  for (const Case& c : cases) {
    // A fresh sample for each row, so that one row's change does not carry over and cause the next
    // row's refusal.
    Release r = Sample();
    c.change(r);
    std::string error;
    // The writer reports a refusal as an empty body, with the reason in `error`.
    EXPECT_EQ(ReleaseBody(r, error), "") << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// Each row changes one line of a valid body, then signs it with the right
// key: the reader must refuse the content itself, not only the signature.
TEST_F(ReleaseFileTest, HostileBodiesAreRefusedEvenWhenSigned) {
  std::string error;
  const std::string body = ReleaseBody(Sample(), error);
  // 128 hex digits, that is 64 bytes; the "short digest" row drops two digits and so exactly one
  // byte.
  const std::string digest(128, 'a');
  // The fields are version, minimum version, length, digest and file name, with one blank between
  // them.
  const std::string appLine = "application 12 1 4096 " + digest + " a.p2.l2\n";
  const std::string head = "Quvelta-Release 1\napp Acme\nserial 7\nexpires 9\n";
  // Version 2, whose mirror records stand before the archives.
  const std::string head2 = "Quvelta-Release 2\napp Acme\nserial 7\nexpires 9\n";
  const std::string good = "mirror https://m.example/\n";
  // Nine different addresses, so that their number is what breaks the rule and not a repeated
  // mirror.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "mirror https://m" + std::to_string(i) + ".example/\n";
  struct Case {
    const char* what;
    std::string body;
  };
  // The rows with 9223372036854775807 use the largest value an int64_t holds: it would fit the
  // type, yet the reader must refuse it, so a check for overflow alone is not enough. Rows such as
  // "leading zero", "two blanks" and "upper digest" keep a value from having a second spelling.
  const Case cases[] = {
      {"format 2 without mirror", head2 + appLine},
      {"format 01", "Quvelta-Release 01\napp Acme\nserial 7\nexpires 9\n" + appLine},
      {"no application", head},
      {"empty", ""},
      {"crlf", "Quvelta-Release 1\r\napp Acme\nserial 7\nexpires 9\n" + appLine},
      {"escape in name", "Quvelta-Release 1\napp Ac\x1b[2Jme\nserial 7\nexpires 9\n" + appLine},
      {"dash in name", "Quvelta-Release 1\napp Ac-me\nserial 7\nexpires 9\n" + appLine},
      {"dotdot name", "Quvelta-Release 1\napp ..\nserial 7\nexpires 9\n" + appLine},
      {"serial sign", "Quvelta-Release 1\napp Acme\nserial -7\nexpires 9\n" + appLine},
      {"serial 19 digits",
       "Quvelta-Release 1\napp Acme\nserial 9223372036854775807\nexpires 9\n" + appLine},
      {"records swapped", "Quvelta-Release 1\napp Acme\nexpires 9\nserial 7\n" + appLine},
      {"version with query", head + "application 1?a= 1 4096 " + digest + " a.p2.l2\n"},
      {"version 19 digits",
       head + "application 9223372036854775807 1 4096 " + digest + " a.p2.l2\n"},
      {"leading zero", head + "application 012 1 4096 " + digest + " a.p2.l2\n"},
      {"min above version", head + "application 12 13 4096 " + digest + " a.p2.l2\n"},
      {"zero length", head + "application 12 1 0 " + digest + " a.p2.l2\n"},
      {"short digest", head + "application 12 1 4096 " + digest.substr(2) + " a.p2.l2\n"},
      {"upper digest", head + "application 12 1 4096 " + std::string(128, 'A') + " a.p2.l2\n"},
      {"file with slash", head + "application 12 1 4096 " + digest + " x/../a\n"},
      {"file with query", head + "application 12 1 4096 " + digest + " a?x=1\n"},
      {"file with percent", head + "application 12 1 4096 " + digest + " a%2f\n"},
      {"hidden file", head + "application 12 1 4096 " + digest + " .a\n"},
      {"two blanks", head + "application 12  1 4096 " + digest + " a.p2.l2\n"},
      {"extra field", head + "application 12 1 4096 " + digest + " a.p2.l2 x\n"},
      {"two applications", head + appLine + appLine},
      {"runtime before app", head + "runtime R 1 1 1 " + digest + " r\n" + appLine},
      {"runtime twice", head + appLine + "runtime R 1 1 1 " + digest + " r\n" + "runtime R 1 1 1 " +
                            digest + " r\n"},
      {"runtime name with dash", head + appLine + "runtime R-1 1 1 1 " + digest + " r\n"},
      {"unknown record", head + appLine + "mirror http://x/\n"},
      {"blank line", head + appLine + "\n"},
      {"no final line feed", (head + appLine).substr(0, head.size() + appLine.size() - 1)},
      {"long line",
       head + appLine + "runtime " + std::string(2000, 'R') + " 1 1 1 " + digest + " r\n"},
      {"mirror in format 1", "Quvelta-Release 1\napp Acme\nserial 7\nexpires 9\n" + good + appLine},
      {"mirror after the archives", head2 + appLine + good},
      {"mirror between archives",
       head2 + good + appLine + good + "runtime R 1 1 1 " + digest + " r\n"},
      {"mirror twice", head2 + good + good + appLine},
      {"too many mirrors", head2 + nine + appLine},
      {"mirror with two fields", head2 + "mirror https://m.example/ x\n" + appLine},
      {"mirror without slash", head2 + "mirror https://m.example\n" + appLine},
      {"mirror with query", head2 + "mirror https://m.example/?x=/\n" + appLine},
      {"mirror with user", head2 + "mirror https://a:b@m.example/\n" + appLine},
      {"mirror of another scheme", head2 + "mirror file:///etc/\n" + appLine},
      {"empty mirror", head2 + "mirror \n" + appLine},
      {"format 3 without roll-out",
       "Quvelta-Release 3\napp Acme\nserial 7\nexpires 9\n" + good + appLine},
      {"format 4", "Quvelta-Release 4\napp Acme\nserial 7\nexpires 9\n" + good + appLine},
  };
  for (const Case& c : cases) {
    Release out;
    std::string why;
    EXPECT_FALSE(Read(Signed(c.body), out, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  // The same parts put together properly must be read. Without this, a slip in `head`, `head2`,
  // `good` or `appLine` would make the rows above pass for the wrong reason.
  Release out;
  EXPECT_TRUE(Read(Signed(head + appLine), out, error)) << error;
  EXPECT_TRUE(Read(Signed(head2 + good + appLine), out, error)) << error;
}

// Mirrors make a version 2 file; without them the writer keeps version 1,
// which older clients read.
TEST_F(ReleaseFileTest, MirrorsReadBackInOrderAndNameEachArchive) {
  std::string error;
  Release r = Sample();
  // An IPv6 host with a port and an escaped blank in the path are both allowed; each mirror ends
  // in a slash, so a file name can be appended as it is.
  r.mirrors = {"https://cdn.example.com/acme/", "http://[::1]:8080/u%20p/",
               "https://up.example.org/"};
  std::string body = ReleaseBody(r, error);
  ASSERT_FALSE(body.empty()) << error;
  EXPECT_EQ(body.substr(0, body.find('\n')), "Quvelta-Release 2");
  Release back;
  ASSERT_TRUE(Read(Signed(body), back, error)) << error;
  EXPECT_EQ(back.formatVersion, 2);
  EXPECT_EQ(back.mirrors, r.mirrors);
  // The address passed in comes first, then the mirrors in file order. It is also the third mirror
  // here and must not be listed twice: three URLs come out, not four.
  EXPECT_EQ(
      ArchiveUrls(back, back.entries[1], "https://up.example.org/"),
      (std::vector<std::string>{"https://up.example.org/Quvelta-Mac64JRE-17-archive.p2.l2",
                                "https://cdn.example.com/acme/Quvelta-Mac64JRE-17-archive.p2.l2",
                                "http://[::1]:8080/u%20p/Quvelta-Mac64JRE-17-archive.p2.l2"}));

  // In order: another scheme, no final slash, no host, a user, a query, a fragment, a blank, no
  // scheme, a backslash.
  const char* bad[] = {"ftp://x/",       "https://x",    "https:///x/",    "https://u@x/",
                       "https://x/?a=/", "https://x/#/", "https://x/a b/", "x/",
                       "https://x/\\/"};
  for (const char* url : bad) {
    Release m = Sample();
    m.mirrors = {url};
    EXPECT_EQ(ReleaseBody(m, error), "") << url;
  }
  Release many = Sample();
  // The loop includes the limit itself, so it adds one mirror more than is allowed.
  for (size_t i = 0; i <= kReleaseMirrorLimit; ++i) {
    many.mirrors.push_back("https://m" + std::to_string(i) + ".example/");
  }
  EXPECT_EQ(ReleaseBody(many, error), "");
}

// Roll-out records make a version 3 file, with or without mirrors; a
// release that rolls nothing out stays version 1 or 2.
TEST_F(ReleaseFileTest, RolloutRecordsReadBackInVersion3) {
  std::string error;
  Release r = Sample();
  // Shares are indexed by the role's number. A role left alone stays at 100, which is why the
  // component reads back as 100 below, while 0 is a real value and gets its own record.
  r.rollout.share[static_cast<int>(ReleaseRole::kApplication)] = 10;
  r.rollout.share[static_cast<int>(ReleaseRole::kRuntime)] = 0;
  r.rollout.pulled = {3, 11};
  r.rollout.critical = 9;
  std::string body = ReleaseBody(r, error);
  ASSERT_FALSE(body.empty()) << error;
  EXPECT_EQ(body.substr(0, body.find('\n')), "Quvelta-Release 3");
  // The order of the records is part of the format: shares by role, then pulled versions going up,
  // then the critical version. The reader refuses them in another order.
  EXPECT_NE(body.find("share application 10\nshare runtime 0\npulled 3\npulled 11\ncritical 9\n"),
            std::string::npos)
      << body;
  Release back;
  ASSERT_TRUE(Read(Signed(body), back, error)) << error;
  EXPECT_EQ(back.formatVersion, 3);
  EXPECT_EQ(back.rollout.ShareOf(ReleaseRole::kApplication), 10);
  EXPECT_EQ(back.rollout.ShareOf(ReleaseRole::kComponent), 100);
  EXPECT_EQ(back.rollout.ShareOf(ReleaseRole::kRuntime), 0);
  EXPECT_EQ(back.rollout.pulled, (std::vector<int64_t>{3, 11}));
  EXPECT_EQ(back.rollout.critical, 9);

  r.mirrors = {"https://cdn.example.com/"};
  // Mirrors alone would give version 2; the roll-out records still in `r` keep it at 3.
  ASSERT_TRUE(Read(Signed(ReleaseBody(r, error)), back, error)) << error;
  EXPECT_EQ(back.formatVersion, 3);
  EXPECT_EQ(back.mirrors, r.mirrors);
  // Every share at 100 and nothing pulled: the version older clients read.
  r.rollout = ReleaseRollout{};
  // The mirror set above is still there, so the version falls back to 2 and not to 1. The 17
  // characters are the whole first line.
  EXPECT_EQ(ReleaseBody(r, error).substr(0, 17), "Quvelta-Release 2");

  struct Case {
    const char* what;
    void (*change)(ReleaseRollout&);
  };
  // The sample offers version 12 and has no archive for the role numbered 1. Pulled versions must
  // go up and must not name the offered one, and the critical version may be at most 12.
  const Case refused[] = {
      {"share above 100", [](ReleaseRollout& o) { o.share[0] = 101; }},
      {"negative share", [](ReleaseRollout& o) { o.share[0] = -1; }},
      {"share of a role without archive", [](ReleaseRollout& o) { o.share[1] = 5; }},
      {"the offered version pulled", [](ReleaseRollout& o) { o.pulled = {12}; }},
      {"pulled out of order",
       [](ReleaseRollout& o) {
         o.pulled = {5, 3};
       }},
      {"critical above the version", [](ReleaseRollout& o) { o.critical = 13; }},
  };
  for (const Case& c : refused) {
    Release bad = Sample();
    c.change(bad.rollout);
    EXPECT_EQ(ReleaseBody(bad, error), "") << c.what;
  }
}

// Each row is signed with the right key: the records themselves are
// refused.
TEST_F(ReleaseFileTest, HostileRolloutRecordsAreRefusedEvenWhenSigned) {
  const std::string digest(128, 'a');
  const std::string app = "application 12 1 4096 " + digest + " a.p2.l2\n";
  const std::string runtime = "runtime R 1 1 1 " + digest + " r\n";
  const std::string head = "Quvelta-Release 3\napp Acme\nserial 7\nexpires 9\n";
  struct Case {
    const char* what;
    std::string body;
  };
  // A share of 100 is refused although it is a sensible number: it is the default and is written
  // by leaving the record out, so a record holds 0 to 99.
  const Case cases[] = {
      {"in format 2", "Quvelta-Release 2\napp Acme\nserial 7\nexpires 9\nmirror http://m/\n" + app +
                          "share application 5\n"},
      {"in format 1", "Quvelta-Release 1\napp Acme\nserial 7\nexpires 9\n" + app + "pulled 3\n"},
      {"share of 100 (no record)", head + app + "share application 100\n"},
      {"share of 101", head + app + "share application 101\n"},
      {"share with a sign", head + app + "share application -5\n"},
      {"share with a percent", head + app + "share application 5%\n"},
      {"share of an absent role", head + app + "share runtime 5\n"},
      {"share of an unknown role", head + app + "share everything 5\n"},
      {"share twice", head + app + "share application 5\nshare application 6\n"},
      {"shares out of order", head + app + runtime + "share runtime 5\nshare application 6\n"},
      {"share without role", head + app + "share 5\n"},
      {"before the archives", head + "pulled 3\n" + app},
      {"archive after it", head + app + "pulled 3\n" + runtime},
      {"pulled before share", head + app + "pulled 3\nshare application 5\n"},
      {"pulled down", head + app + "pulled 5\npulled 3\n"},
      {"pulled twice", head + app + "pulled 3\npulled 3\n"},
      {"pulled 0", head + app + "pulled 0\n"},
      {"the offered version pulled", head + app + "pulled 12\n"},
      {"pulled with two fields", head + app + "pulled 3 4\n"},
      {"critical above the version", head + app + "critical 13\n"},
      {"critical twice", head + app + "critical 3\ncritical 3\n"},
      {"critical before pulled", head + app + "critical 3\npulled 2\n"},
      {"critical 0", head + app + "critical 0\n"},
  };
  for (const Case& c : cases) {
    Release out;
    std::string why;
    EXPECT_FALSE(Read(Signed(c.body), out, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  std::string many;
  // One record over the limit. The numbers start at 13, so they go up and miss the offered version
  // 12, rules that would otherwise refuse the list by themselves.
  for (size_t i = 1; i <= kReleasePulledLimit + 1; ++i)
    many += "pulled " + std::to_string(12 + i) + "\n";
  Release out;
  std::string error;
  EXPECT_FALSE(Read(Signed(head + app + many), out, error));
  // The edges that must still be read: a share of 0, the pulled version 11 just below the offered
  // 12, and a critical version equal to it.
  EXPECT_TRUE(Read(Signed(head + app + runtime +
                          "share application 0\nshare runtime 50\npulled 11\ncritical 12\n"),
                   out, error))
      << error;
}

TEST_F(ReleaseFileTest, SignatureBindsEveryByteAndTheKey) {
  std::string error;
  const std::string text = Signed(ReleaseBody(Sample(), error));
  Release out;
  ASSERT_TRUE(Read(text, out, error)) << error;

  // Changes a single digit and keeps the length, so the file is still well formed and only the
  // signature can tell. The error text confirms that this was the reason.
  std::string raised = text;
  raised.replace(raised.find("serial 7"), 8, "serial 9");
  EXPECT_FALSE(Read(raised, out, error));
  EXPECT_NE(error.find("signature"), std::string::npos) << error;

  // The file is intact but checked with the wrong key, then with none; after that, one signed by
  // the other key is checked with the usual one.
  EXPECT_FALSE(Read(text, out, error, other_));
  EXPECT_FALSE(ReadRelease({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, nullptr,
                           out, error));
  EXPECT_FALSE(Read(Signed(ReleaseBody(Sample(), error), other_), out, error));

  // The text ends in hex digits and a line feed. Cutting three characters and adding a line feed
  // back loses two digits only if the feed is not counted: of the three, one is the feed and two
  // are digits, so the row's name describes the intent while the shorter signature is what gets
  // refused.
  const std::string cuts[] = {
      text.substr(0, text.size() - 1),          // no final line feed
      text.substr(0, text.rfind("signature")),  // no signature line
      text.substr(0, text.size() - 3) + "\n",   // odd hex
      text + "serial 9\n",                      // a record after the signature
      text.substr(0, text.size() - 2) + "G\n",  // not hex
  };
  for (const std::string& cut : cuts) EXPECT_FALSE(Read(cut, out, error)) << cut;
}

TEST_F(ReleaseFileTest, ReadingIsBounded) {
  std::string error;
  Release r = Sample();
  r.appName = std::string(200, 'A');
  std::string text = Signed(ReleaseBody(r, error));
  Release out;
  ASSERT_TRUE(Read(text, out, error)) << error;
  // One byte over the limit. The content would be refused anyway, so the check for "longer" shows
  // that the length was the reason given.
  std::string big(kReleaseFileLimit + 1, 'x');
  EXPECT_FALSE(Read(big, out, error));
  EXPECT_NE(error.find("longer"), std::string::npos);
}

// The plain name keeps the blank, the URL name escapes it. A bare "?" or "#" would end the path of
// a URL and a bare "%" would start an escape, so they become %3F, %23 and %25.
TEST(ReleaseFileNameTest, UrlNameEscapesWhatAUrlWouldRead) {
  EXPECT_EQ(ReleaseFileName("Acme Chat"), "Quvelta-Acme Chat-release.txt");
  EXPECT_EQ(ReleaseFileUrlName("Acme Chat"), "Quvelta-Acme%20Chat-release.txt");
  EXPECT_EQ(ReleaseFileUrlName("a?b#c%"), "Quvelta-a%3Fb%23c%25-release.txt");
}

}  // namespace
}  // namespace qv::update
