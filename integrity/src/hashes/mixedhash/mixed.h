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

}  // namespace qv
