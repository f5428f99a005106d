#include "platform/bundle.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace qv::platform {

// ------------------------------------------------------ XML property lists

namespace {

// Decodes the five named entities and numeric character references; an
// unknown or broken reference stays as written.
std::string DecodeEntities(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    static const struct {
      std::string_view name;
      char ch;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& n : kNamed) {
      if (name == n.name) {
        out += n.ch;
        done = true;
      }
    }
    if (!done && name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* stop = nullptr;
      unsigned long cp = strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (!digits.empty() && *stop == '\0' && cp > 0 && cp <= 0x10FFFF) {
        // UTF-8 encoding of the code point.
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        done = true;
      }
    }
    if (!done) {
      out += text.substr(i, end - i + 1);
    }
    i = end;
  }
  return out;
}

// One markup item of the document: a tag (name without "<", "/" and
// attributes; `closing`, `empty` as written) or the text between tags.
struct Token {
  enum Kind { kTag, kText } kind;
  std::string name;
  bool closing = false;
  bool empty = false;
  std::string_view text;
};

// Splits the document into tags and text, skipping the XML declaration,
// the DOCTYPE and comments. false for markup that does not close.
bool Tokenize(std::string_view doc, std::vector<Token>& tokens) {
  size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '<') {
      size_t next = doc.find('<', i);
      if (next == std::string_view::npos) next = doc.size();
      tokens.push_back({Token::kText, "", false, false, doc.substr(i, next - i)});
      i = next;
      continue;
    }
    std::string_view rest = doc.substr(i);
    std::string_view closer = ">";
    if (rest.starts_with("<!--")) closer = "-->";
    if (rest.starts_with("<![CDATA[")) closer = "]]>";
    size_t end = doc.find(closer, i);
    if (end == std::string_view::npos) return false;
    if (rest.starts_with("<![CDATA[")) {
      tokens.push_back({Token::kText, "", false, false, doc.substr(i + 9, end - i - 9)});
    } else if (!rest.starts_with("<?") && !rest.starts_with("<!")) {
      std::string_view inside = doc.substr(i + 1, end - i - 1);
      Token t{Token::kTag, "", false, false, {}};
      if (!inside.empty() && inside[0] == '/') {
        t.closing = true;
        inside.remove_prefix(1);
      }
      if (!inside.empty() && inside.back() == '/') {
        t.empty = true;
        inside.remove_suffix(1);
      }
      size_t nameEnd = inside.find_first_of(" \t\r\n");
      t.name = std::string(inside.substr(0, nameEnd));
      tokens.push_back(std::move(t));
    }
    i = end + closer.size();
  }
  return true;
}

}  // namespace

std::optional<std::string> PlistString(const std::string& plistPath, std::string_view key) {
  std::ifstream in(plistPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string doc = buffer.str();
  std::vector<Token> tokens;
  if (!Tokenize(doc, tokens)) return std::nullopt;

  // Walk the tags with their nesting: only a <key> directly inside the
  // top-level <dict> (depth 2: plist, dict) counts, and its value is the
  // next element at the same depth.
  int depth = 0;
  bool sawPlist = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != Token::kTag) continue;
    if (t.closing) {
      --depth;
      continue;
    }
    if (depth == 0 && t.name == "plist") sawPlist = true;
    if (t.empty) continue;
    ++depth;
    if (!sawPlist || depth != 3 || t.name != "key") continue;
    // Gather the key's text up to its closing tag.
    std::string name;
    size_t j = i + 1;
    for (; j < tokens.size() && tokens[j].kind == Token::kText; ++j) name += tokens[j].text;
    if (j >= tokens.size() || !tokens[j].closing) return std::nullopt;
    --depth;
    i = j;
    if (DecodeEntities(name) != key) continue;
    // The value: the next tag, which must be a <string>.
    size_t k = j + 1;
    while (k < tokens.size() && tokens[k].kind == Token::kText) ++k;
    if (k >= tokens.size() || tokens[k].closing || tokens[k].name != "string") return std::nullopt;
    if (tokens[k].empty) return std::string();
    std::string value;
    size_t m = k + 1;
    for (; m < tokens.size() && tokens[m].kind == Token::kText; ++m) value += tokens[m].text;
    if (m >= tokens.size() || !tokens[m].closing || tokens[m].name != "string") return std::nullopt;
    return DecodeEntities(value);
  }
  return std::nullopt;
}

// ----------------------------------------------------------------- Bundles

bool IsBundle(const std::string& bundlePath) {
  struct stat st {};
  return stat((bundlePath + "/Contents").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> BundleExecutablePath(const std::string& bundlePath) {
  std::string contents = bundlePath + "/Contents";
  std::optional<std::string> name = PlistString(contents + "/Info.plist", "CFBundleExecutable");
  // A name that could step out of Contents/MacOS is not an executable name.
  if (name &&
      (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")) {
    name.reset();
  }
  if (!name) {
    DIR* dir = opendir((contents + "/MacOS").c_str());
    if (!dir) return std::nullopt;
    int count = 0;
    while (dirent* e = readdir(dir)) {
      std::string_view entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      ++count;
      name = std::string(entry);
    }
    closedir(dir);
    if (count != 1) return std::nullopt;
  }
  return contents + "/MacOS/" + *name;
}

bool LoadBundleExecutable(const std::string& bundlePath, std::string& error) {
  std::optional<std::string> executable = BundleExecutablePath(bundlePath);
  if (!executable) {
    error = "The bundle " + bundlePath + " has no executable";
    return false;
  }
  // Never closed: a loaded bundle stays loaded for the life of the process.
  if (!dlopen(executable->c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    const char* message = dlerror();
    error = message ? message : "dlopen failed";
    return false;
  }
  return true;
}

}  // namespace qv::platform
