// The archive byte format, shared by the unarchiver that reads it and the
// packaging tool that writes it.
//
// An archive is entries one after the other, nothing before, between or
// after them. Each entry is NUL-terminated decimal/ASCII text fields:
//   type  (kFieldLimit bytes at most, NUL included)
//   path  (kFieldLimit), relative to the target folder, "/" between parts
//   length (kNumberFieldLimit) and then exactly that many data bytes;
//          neither for a folder (type 1), no data for length 0.
// An empty type field, or the end of the stream where a type is due, ends
// the archive. The optional signature block ends it too: type (not 1),
// kSignatureBlockPath, a non-zero length, "Signature Length" and
// "Signature Hex" (two hex digits per byte of the RSA-PSS signature over
// the mixed hash of every byte before the block). Nothing after it counts.
#pragma once

#include <string_view>

namespace qv::archive_format {

inline constexpr int kTypeFolder = 1;
inline constexpr int kTypePack200 = 2;
inline constexpr int kTypeFile = 0;  // any type other than 1 and 2

inline constexpr int kFieldLimit = 1024;
inline constexpr int kNumberFieldLimit = 40;
inline constexpr int kSignatureHexLimit = 4096;

// Paths that begin with this prefix are special blocks.
inline constexpr std::string_view kSpecialBlockPrefix = "qvArcSpBlock_";
inline constexpr std::string_view kSignatureBlockPath = "qvArcSpBlock_DigitalSignature1";

// A pack200 entry's data is stored beside its jar path with this suffix
// until unpack200 has turned it into the jar.
inline constexpr std::string_view kPack200Suffix = ".p2";

// Entries whose path ends in this are nested compressed archives,
// extracted on the fly into the same folder.
inline constexpr std::string_view kNestedArchiveSuffix = "p2.l2";

}  // namespace qv::archive_format
