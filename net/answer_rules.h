// The rules an answer of the server meets before its body may continue the
// stream: the headers that matter, read from each answer's lines, and the
// judgement of the last answer of a redirect chain against what the stream
// already has. Pure: no network, no file, no log. Private to net/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The headers of one answer that the stream's rules read.
struct AnswerHeaders {
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::string retryAfter;
  bool location = false;  // names a place to go (a redirect to follow)

  // Takes one header line ("Name: value" with its line end); other lines
  // and other headers are ignored.
  void Take(std::string_view line);

  // The answer's validator: a strong ETag, else Last-Modified. A weak ETag
  // may not name a range (If-Range compares strongly).
  std::string Validator() const;
};

// `text` without the blanks and line ends around it.
std::string Trimmed(std::string text);

// "bytes FIRST-LAST/SIZE": false for anything else ("*" sizes included).
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last, uint64_t& size);

// What the stream has when an answer's headers end.
struct StreamSoFar {
  uint64_t delivered = 0;  // bytes delivered
  uint64_t total = 0;      // the file's size (0: not known)
  std::string validator;   // of the answer the stream began with
  uint64_t rangeFrom = 0;  // the Range this try asked for starts here (0: none)
};

// A 2xx answer, the last of its redirect chain.
struct FinalAnswer {
  long status = 0;
  int64_t length = -1;  // the announced body length (-1: none)
  std::string validator;
  std::string contentRange;
};

struct AnswerVerdict {
  enum Kind {
    kResume,      // a part that continues the stream at `first` of `size`
    kWholeAgain,  // the same file whole: its first `delivered` bytes are skipped
    kBegin,       // the stream begins with this answer (size `total`, 0 unknown)
    kChanged,     // another file than the one the delivered bytes came from
    kStartFresh,  // a part that does not continue bytes kept by an earlier run
    kUnasked,     // a part when nothing but the whole file was asked for
    kMalformed,   // a part that does not say its own length: `why`
  };
  Kind kind = kBegin;
  uint64_t first = 0;
  uint64_t size = 0;
  uint64_t total = 0;
  // Where the answer's bytes end in the file (0: not known); nothing at or
  // past it is delivered.
  uint64_t end = 0;
  std::string why;
};

// The judgement of `answer` for a stream that has `stream`. A 206 continues
// only the range asked for, of the same size and validator; a 200 after
// bytes were delivered is the same file only by the same validator and a
// known, equal size.
AnswerVerdict JudgeAnswer(const FinalAnswer& answer, const StreamSoFar& stream);

}  // namespace qv
