#include "delta/patch.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace qv::delta {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// zstd's largest window on this machine (2 GiB on 64-bit).
int MaxWindowLog() {
  return ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound;
}

// The window must reach from the first byte of the new file back to the
// first byte of the base, or the base's start is out of reach.
int WindowLog(uint64_t reach) {
  int log = reach <= 1024 ? 10 : std::bit_width(reach - 1);
  return std::min(log, MaxWindowLog());
}

bool Failed(size_t rc, Status& status, const char* what) {
  if (!ZSTD_isError(rc)) return false;
  status = Status::System(std::string(what) + ": " + ZSTD_getErrorName(rc));
  return true;
}

}  // namespace

int PatchLevel(uint64_t size) {
  if (size <= (uint64_t{8} << 20)) return 19;
  if (size <= (uint64_t{64} << 20)) return 15;
  return 9;
}

Status MakePatch(std::span<const uint8_t> base, std::span<const uint8_t> target, int level,
                 std::vector<uint8_t>& out) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Status::System("zstd cannot make a compression context");
  Status status;
  ZSTD_CCtx* c = cctx.get();
  if (Failed(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), status, "zstd level") ||
      Failed(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, WindowLog(base.size() + target.size())),
             status, "zstd window") ||
      Failed(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), status,
             "zstd long-distance matching") ||
      // The delta names each file's digest; a frame checksum would repeat it.
      Failed(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0), status, "zstd checksum") ||
      Failed(ZSTD_CCtx_refPrefix(c, base.data(), base.size()), status, "zstd prefix")) {
    return status;
  }
  out.resize(ZSTD_compressBound(target.size()));
  size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
  if (Failed(n, status, "zstd compression")) return status;
  out.resize(n);
  return Status::Ok();
}

Status ApplyPatch(std::span<const uint8_t> base, std::span<const uint8_t> patch, uint64_t size,
                  std::vector<uint8_t>& out) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Status::System("zstd cannot make a decompression context");
  ZSTD_DCtx* d = dctx.get();
  // The frame's window may span the base and the whole file; it says so in
  // its header, and nothing past the output's known size is ever written.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, MaxWindowLog())) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(d, base.data(), base.size()))) {
    return Status::System("zstd cannot take the base file");
  }
  unsigned long long content = ZSTD_getFrameContentSize(patch.data(), patch.size());
  if (content == ZSTD_CONTENTSIZE_ERROR || content != size) {
    return Status::Refused("the patch is not a frame of the file's length");
  }
  out.resize(size);
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  size_t rc = 0;
  for (;;) {
    size_t inBefore = in.pos, outBefore = o.pos;
    rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) {
      return Status::Refused(std::string("the patch does not apply: ") + ZSTD_getErrorName(rc));
    }
    if (rc == 0) break;
    // No progress: the frame is cut, or wants more room than the file.
    if (in.pos == inBefore && o.pos == outBefore) break;
  }
  if (rc != 0 || in.pos != in.size || o.pos != size) {
    return Status::Refused("the patch does not give the file whole");
  }
  return Status::Ok();
}

}  // namespace qv::delta
