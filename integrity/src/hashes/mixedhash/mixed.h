// "mixed": the 64-byte signature hash, SHA-256(M) followed by Keccak-256(M),
// as a LibTomCrypt hash descriptor.
//
// Both digests are computed side by side in one pass over the bytes, inside
// one hash_state, so that RSA-PSS can use "mixed" through the descriptor
// alone (as message hash and as MGF1 hash). A finished state refuses more
// input and a second `done` (CRYPT_ERROR) until `init` starts it again.
#pragma once

#include <tomcrypt.h>

namespace qv {

inline constexpr int kMixedDigestBytes = 64;

// Name "mixed", ID 20, digest 64 bytes, block size 64, OID 1.3.14.3.2.52,
// no self-test, no HMAC shortcut.
extern const ltc_hash_descriptor kMixedDescriptor;

// The two halves of the descriptor's `process`, for a caller that runs them
// on two threads at once: each touches only its own part of a started
// state, so one thread may feed each half the same bytes in the same order
// while the other feeds the other; the digest is then the descriptor's.
// Neither checks that the state is still absorbing (that would read the
// other half): the caller feeds only a started, unfinished state, and calls
// `done` after both have taken everything. CRYPT_OK, or an error for a
// null state or bytes.
int MixedProcessSha256Half(hash_state* md, const unsigned char* in, unsigned long count);
int MixedProcessKeccakHalf(hash_state* md, const unsigned char* in, unsigned long count);

}  // namespace qv
