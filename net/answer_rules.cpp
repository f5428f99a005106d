#include "net/answer_rules.h"

#include <strings.h>

#include <cstdio>

namespace qv {

void AnswerHeaders::Take(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  std::string value = Trimmed(std::string(line.substr(colon + 1)));
  if (strcasecmp(name.c_str(), "ETag") == 0) etag = value;
  if (strcasecmp(name.c_str(), "Last-Modified") == 0) lastModified = value;
  if (strcasecmp(name.c_str(), "Content-Range") == 0) contentRange = value;
  if (strcasecmp(name.c_str(), "Retry-After") == 0) retryAfter = value;
  if (strcasecmp(name.c_str(), "Location") == 0 && !value.empty()) location = true;
}

std::string AnswerHeaders::Validator() const {
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  return lastModified;
}

std::string Trimmed(std::string text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  text.erase(0, text.find_first_not_of(" \t"));
  return text;
}

bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last, uint64_t& size) {
  unsigned long long a, b, c;
  char end;
  if (sscanf(value.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &c, &end) != 3) return false;
  first = a;
  last = b;
  size = c;
  return first <= last && last < size;
}

AnswerVerdict JudgeAnswer(const FinalAnswer& answer, const StreamSoFar& stream) {
  AnswerVerdict verdict;
  if (answer.status == 206) {
    uint64_t first = 0, last = 0, size = 0;
    bool ranged = ParseContentRange(answer.contentRange, first, last, size);
    // A part whose length is not its range's is no part of any file.
    if (ranged && answer.length >= 0 && static_cast<uint64_t>(answer.length) != last - first + 1) {
      verdict.kind = AnswerVerdict::kMalformed;
      verdict.why = "the server's partial answer announces " + std::to_string(answer.length) +
                    " bytes for the range " + answer.contentRange;
      return verdict;
    }
    bool continues = stream.rangeFrom > 0 && ranged && first == stream.rangeFrom &&
                     last + 1 == size && size == stream.total &&
                     (answer.validator.empty() || answer.validator == stream.validator);
    if (!continues) {
      if (stream.delivered > 0) {
        verdict.kind = AnswerVerdict::kChanged;
      } else if (stream.rangeFrom == 0) {
        // Nothing was asked for but the whole file: a part of it is not
        // what a stream can begin with.
        verdict.kind = AnswerVerdict::kUnasked;
      } else {
        // Only kept bytes are at stake: they go, and the whole file is
        // asked for.
        verdict.kind = AnswerVerdict::kStartFresh;
      }
      return verdict;
    }
    verdict.kind = AnswerVerdict::kResume;
    verdict.first = first;
    verdict.size = size;
    verdict.end = last + 1;
    return verdict;
  }
  if (stream.delivered > 0) {
    // A server that ignores Range sends the whole file again: the same
    // file, by validator and size, continues after what the stream has. A
    // whole file of unknown size, or shorter than what the stream already
    // has, is another one.
    bool sameFile = stream.rangeFrom > 0 && !answer.validator.empty() &&
                    answer.validator == stream.validator && stream.total > 0 &&
                    answer.length >= 0 && static_cast<uint64_t>(answer.length) == stream.total;
    verdict.kind = sameFile ? AnswerVerdict::kWholeAgain : AnswerVerdict::kChanged;
    verdict.end = stream.total;
    return verdict;
  }
  verdict.kind = AnswerVerdict::kBegin;
  verdict.total = answer.length > 0 ? static_cast<uint64_t>(answer.length) : 0;
  verdict.end = verdict.total;
  return verdict;
}

}  // namespace qv
