// The UnLZMAer's work: decoding a compressed archive (.xz or the legacy
// .lzma format, told apart by the first byte) from one ring buffer into
// another, block by block while the compressed bytes arrive.
#pragma once

#include "stream/ring_buffer.h"

namespace qv {

// Reads `input` until it ends or the compressed stream ends, writes the
// decoded bytes into `output` in blocks of at most 51200 bytes, and closes
// `output` on every way out. 0 when the stream ended or the input ran out
// (a shortened stream gives every byte decoded up to the cut), 1 when the
// decoder could not be set up or met bad data ("lzma_code failed: %d" on
// standard error). A stream whose header asks for more decoder memory than
// the largest dictionary the packager writes (64 MiB) needs fails the same
// way, before that memory is taken. Bytes after the end of the compressed stream stay unread
// in `input`. Writes refused because the consumer closed `output` are
// ignored and decoding goes on. Runs on the calling (stage) thread.
//
// An .xz stream made of blocks that state their sizes (what the packager
// writes) is decoded by `threads` threads (0: DecoderThreads()), within 1 GiB (or a
// quarter of the machine's memory, if less) in all: past that fewer
// threads run, never more memory. Each of its blocks is held to the same
// 65 MiB as a whole single-threaded stream.
int DecompressStream(RingBuffer& input, RingBuffer& output, int threads = 0);

// The threads DecompressStream decodes .xz with when it is given none (the
// process default that extraction options start from): every core unless
// SetDecoderThreads gave a count (0: every core again; 1: on the stage
// thread alone, as .lzma and single-block streams always are). Any thread
// may call these; a change applies to streams started afterwards.
void SetDecoderThreads(int threads);
int DecoderThreads();

// The largest single write DecompressStream makes into its output.
inline constexpr int kLargestDecodedWrite = 51200;

}  // namespace qv
