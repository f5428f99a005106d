// String, path and encoding helpers shared by both programs.
//
// Paths are byte strings with "/" as the only separator. Nothing here keeps
// state except the Base64 table, built once; every function may be called
// from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Appends `name` to `base` in place, with a "/" first unless `base` is empty
// or already ends in one. Returns `base`.
std::string& PathAppend(std::string& base, std::string_view name);

// `base` with each component appended by PathAppend, in order.
std::string PathJoin(std::string_view base, std::initializer_list<std::string_view> components);

// The path up to, not including, its last "/". No "/", or only a leading
// one, gives "". Paths of 2048 bytes or more are refused: std::nullopt.
std::optional<std::string> ParentPath(std::string_view path);

// A path beginning with "/" unchanged; otherwise the working directory with
// the path appended.
std::string AbsolutePath(std::string_view path);

// 1 if the path opens for reading (a folder counts), else 0; logs either way.
int FileExists(const std::string& path);

// Last position of `ch`, or -1.
int LastIndexOf(std::string_view text, char ch);

// Position of the n-th `ch` counting from 1; -1 when there are fewer or n < 1.
int IndexOfNth(std::string_view text, char ch, int n);

// Cuts `text` at each delimiter and drops empty pieces. Text without a
// delimiter (or empty text) gives one entry: the text itself.
std::vector<std::string> SplitString(std::string_view text, char delimiter);

// Bytes before the final two NUL bytes of a double-NUL-terminated block.
// `block` must hold such an ending.
size_t BlockLength(const char* block);

// Decodes hex pairs (either case) into `out` and writes a zero byte after
// them; stops at the first pair that does not parse. At most out.size() - 1
// bytes are decoded; beyond that the "writing too far" warning goes to
// standard output. Returns the number of bytes decoded.
int HexToBytes(std::span<uint8_t> out, std::string_view hex);

// Lowercase hex of `bytes`, two digits a byte.
std::string BytesToHex(std::span<const uint8_t> bytes);

// Standard Base64 with "=" padding; the length must be a multiple of 4
// (otherwise logged and std::nullopt). Characters outside the alphabet are
// not validated.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);
// The standard Base64 text of `bytes`, "=" padded, as Base64Decode reads it.
std::string Base64Encode(std::string_view bytes);

// UTF-8 text as UTF-16 code units, supplementary characters as surrogate
// pairs. Each byte that does not belong to a well-formed sequence (stray
// continuation bytes, overlong forms, encoded surrogates, values above
// U+10FFFF, cut sequences) becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// UTF-8 text in the JVM's modified UTF-8: NUL as C0 80 and each character
// beyond U+FFFF as its surrogate pair, three bytes per surrogate. Malformed
// input is mended as Utf8ToUtf16 mends it.
std::string ModifiedUtf8(std::string_view text);

// True when `field` may be one component of a path: it holds no "/", no
// "\\", no ".." and no NUL. Names and versions read from the tail, the
// params file, launch files and downloads are checked with it before a path
// is built from them, so that none can lead out of its folder.
bool IsSafePathField(std::string_view field);

// True when the relative path `path` would lead out of the folder it is
// joined to: it is absolute or one of its parts is "..".
bool LeavesFolder(std::string_view path);

// `text` as one shell word whose every character is literal: single quotes
// around it, each embedded quote written as '\''. Every command line given
// to a shell is built with it.
std::string ShellQuote(std::string_view text);

// Runs the command line through /bin/sh, returns its standard output (at
// most 9999 bytes kept) without trailing "\n", "\r" and blanks; std::nullopt
// when the shell cannot be started. The exit status is not used.
std::optional<std::string> RunAndCapture(const std::string& commandLine);

}  // namespace qv
