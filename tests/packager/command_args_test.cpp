/*
 * Checks how the packager reads its command line words and the private key a user points it to.
 * The tests are tables of cases run in a loop: numbers against a range, word lists against the
 * options and positional words they should yield, and one key file under changing modes and
 * owners. The key is generated and written by the signing code, then loaded through the command
 * line helper, so both have to agree on the file's form.
 */
#include "packager/support/command_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "integrity/signing.h"

namespace qv::packager {
namespace {

// Both ends of the range are allowed, so 0 and 9 pass and 10 does not. The whole text has to be
// the number, which rules out "4x" and "4 ", and the last row has more digits than a long can
// hold.
TEST(ParseNumber, TakesOnlyAWholeNumberInRange) {
  struct Case {
    const char* text;
    std::optional<long> want;
  } cases[] = {
      {"0", 0},
      {"9", 9},
      {"10", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"4x", std::nullopt},
      {"4 ", std::nullopt},
      {"x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text, 0, 9), c.want) << "'" << c.text << "'";
  // With the full range of long, a minus sign is accepted; "-1" above fails for its value alone.
  EXPECT_EQ(ParseNumber("-5", LONG_MIN, LONG_MAX), -5);
}

}  // namespace
}  // namespace qv::packager

namespace qv::packager {
namespace {

// Every option takes "--name value" and "--name=value" alike; a switch takes
// no value, and "--" makes the rest positional.
TEST(CommandLine, TakesBothValueForms) {
  constexpr char kUsage[] = "packager test [--opt VALUE] [--flag]";
  // A value after '=' runs to the end of the word, so "--opt=-Dkey=a=b" is split at the first '='
  // alone. As a separate word, "--flag" is not taken as the value of --opt, while "--opt=v" is.
  struct Case {
    std::vector<std::string> words;
    int status;  // 0: parsed
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--opt", "v"}, 0, {{"--opt", "v"}}, {}},
      {{"--opt=v"}, 0, {{"--opt", "v"}}, {}},
      {{"--opt=-Xmx512m"}, 0, {{"--opt", "-Xmx512m"}}, {}},
      {{"--opt=-Dkey=a=b"}, 0, {{"--opt", "-Dkey=a=b"}}, {}},
      {{"--opt="}, 0, {{"--opt", ""}}, {}},
      {{"--opt", "--other=1"}, 0, {{"--opt", "--other=1"}}, {}},
      {{"--opt", "-Xss1m", "--opt=-Xmx1g"}, 0, {{"--opt", "-Xss1m"}, {"--opt", "-Xmx1g"}}, {}},
      {{"--flag", "file"}, 0, {{"--flag", ""}}, {"file"}},
      {{"--", "--opt=v"}, 0, {}, {"--opt=v"}},
      {{"--flag=yes"}, 2, {}, {}},
      {{"--nope=1"}, 2, {}, {}},
      {{"--opt"}, 2, {}, {}},
      {{"--opt", "--flag"}, 2, {}, {}},
      {{"--opt", "--opt=v"}, 0, {{"--opt", "--opt=v"}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "test");
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, so they are taken after the insert, which may
    // move the strings.
    for (std::string& w : words) argv.push_back(w.data());
    int status = 0;
    testing::internal::CaptureStderr();
    std::optional<CommandLine> line =
        CommandLine::Parse("test", kUsage, static_cast<int>(argv.size()), argv.data(),
                           {{"--opt"}, {"--flag", false}}, 1, &status);
    std::string err = testing::internal::GetCapturedStderr();
    std::string label = ::testing::PrintToString(c.words);
    if (c.status != 0) {
      EXPECT_FALSE(line) << label;
      EXPECT_EQ(status, c.status) << label;
      EXPECT_NE(err.find("usage:"), std::string::npos) << label << err;
      continue;
    }
    ASSERT_TRUE(line) << label << err;
    EXPECT_EQ(line->Given(), c.given) << label;
    EXPECT_EQ(line->Positional(), c.positional) << label;
  }
}

}  // namespace
}  // namespace qv::packager

namespace qv::packager {
namespace {

// A private key that others may read or write, or that another user owns,
// is refused before it is read, with the command that mends it.
TEST(LoadSigningKey, RefusesAKeyFileThatIsNotTheOwnersAlone) {
  // The process id keeps test runs at the same time out of each other's keys.
  std::string dir = ::testing::TempDir() + "/keys-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/app.key";
  std::string error;
  RsaKeyPtr made = GenerateSigningKey(2048, &error);
  ASSERT_TRUE(made) << error;
  ASSERT_TRUE(WritePrivateKeyFile(path, *made, &error)) << error;
  struct Case {
    mode_t mode;
    bool otherOwner;
    const char* refusal;  // none: the key is read
  } cases[] = {
      {0600, false, nullptr},
      {0400, false, nullptr},
      {0666, false, "can be read or written by others (mode 0666); make it yours only: chmod 600"},
      {0640, false, "can be read or written by others (mode 0640)"},
      {0602, false, "can be read or written by others (mode 0602)"},
      {0600, true, "belongs to another user (uid "},
  };
  for (const Case& c : cases) {
    // The mode shows in decimal here: 0600 reads as 384.
    SCOPED_TRACE(std::to_string(c.mode) + (c.otherOwner ? " another's" : ""));
    if (c.otherOwner && geteuid() != 0) continue;  // only root can give a file away
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // Sets the owner in each round, which also takes the file back after a round that gave it
    // away.
    ASSERT_EQ(chown(path.c_str(), c.otherOwner ? geteuid() + 1 : geteuid(), getegid()), 0);
    RsaKeyPtr key;
    error.clear();
    bool loaded = LoadSigningKey(path, key, error);
    if (!c.refusal) {
      EXPECT_TRUE(loaded) << error;
      EXPECT_TRUE(key);
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_FALSE(key);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_NE(error.find(path), std::string::npos) << error;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::packager
