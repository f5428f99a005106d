// The splash image of a packaged application, drawn from its name, for
// applications that bring none of their own, and the check of one they
// bring.
#pragma once

#include <string>

namespace qv::packager {

// Writes a PNG at `pngPath`: the text in dark blue on a light ground, in
// the built-in font (characters outside printable ASCII drawn as '?'), with
// a margin around it. Long texts are drawn smaller and cut to 60
// characters. false with `error` set when the file cannot be written.
bool DrawNameSplash(const std::string& text, const std::string& pngPath, std::string& error);

// Whether the file at `path` is a PNG the splash window can show: the PNG
// signature, and an image that libpng decodes whole. false with `error`
// naming the file and what is wrong.
bool CheckSplashPng(const std::string& path, std::string& error);

}  // namespace qv::packager
