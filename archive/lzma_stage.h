// The UnLZMAer's work: decoding a compressed archive (.xz or the legacy
// .lzma format, told apart by the first byte) from one ring buffer into
// another, block by block while the compressed bytes arrive.
#pragma once

#include "archive/ring_buffer.h"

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
int DecompressStream(RingBuffer& input, RingBuffer& output);

}  // namespace qv
