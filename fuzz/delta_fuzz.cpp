// The delta reader: a decoded body read entry by entry to its end, as the
// installer reads it, with every patch it carries applied to a base of the
// harness's own (so the zstd frame decoder meets what the input gives).
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "delta/delta_reader.h"
#include "delta/patch.h"

namespace {

class MemorySource : public qv::delta::ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  qv::Status Read(std::span<uint8_t> out) override {
    if (out.size() > bytes_.size() - at_) return qv::Status::Incomplete("the body ends early");
    memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return qv::Status::Ok();
  }
  bool AtEnd() override { return at_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Files the harness lets a patch rebuild: larger ones are only read past.
constexpr uint64_t kRebuildLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source({data, size});
  qv::delta::DeltaBodyReader reader(source);
  qv::delta::DeltaHeader header;
  if (!reader.ReadHeader(header).ok()) return 0;
  static const std::vector<uint8_t> base(4096, 'b');
  for (;;) {
    qv::delta::NewEntry entry;
    bool more = false;
    if (!reader.Next(entry, &more).ok() || !more) return 0;
    if (entry.kind == qv::delta::DeltaKind::kPatch && entry.size <= kRebuildLimit &&
        entry.payloadLength <= size) {
      std::vector<uint8_t> patch(entry.payloadLength), rebuilt;
      size_t got = 0;
      if (!reader.ReadPayload(patch, &got).ok()) return 0;
      qv::delta::ApplyPatch(base, patch, entry.size, rebuilt);
    } else if (!reader.SkipPayload().ok()) {
      return 0;
    }
  }
}
