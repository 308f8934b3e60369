#include "remote/scrub_credentials.h"

#include <cctype>
#include <cstring>

namespace {

// Characters that end a word; those of paths and names ("/", ".", "-", "_")
// do not, nor do those of base64 secrets ("+", "/").
bool is_word_edge(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || std::strchr("\"'<>,;=:()[]{}&|`", c);
}

bool equal_nocase(const std::string& text, size_t at, const char* word) {
  const size_t n = std::strlen(word);
  if (at + n > text.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

// Replaces the value after every `name` (matched without case, at a word
// start) up to the first character of `stops` or a line end.
void scrub_values_after(std::string& text, const char* name, const char* stops) {
  const size_t n = std::strlen(name);
  for (size_t at = 0; at + n <= text.size(); ++at) {
    if (!equal_nocase(text, at, name)) continue;
    if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
    size_t begin = at + n;
    while (begin < text.size() && text[begin] == ' ') ++begin;
    size_t end = begin;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' &&
           !std::strchr(stops, text[end]))
      ++end;
    if (end == begin || text.compare(begin, end - begin, "***") == 0) continue;
    text.replace(begin, end - begin, "***");
    at = begin + 2;
  }
}

void scrub_word(std::string& text, const std::string& word) {
  if (word.empty()) return;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    const size_t end = at + word.size();
    const bool starts = at == 0 || is_word_edge(text[at - 1]);
    const bool ends = end == text.size() || is_word_edge(text[end]);
    if (starts && ends) {
      text.replace(at, word.size(), "***");
      at += 3;
    } else {
      at += 1;
    }
  }
}

}  // namespace

std::string scrub_credentials(const std::string& text, const S3Location& location) {
  std::string out = text;
  // Signed URLs' query parameters.
  for (const char* name : {"X-Amz-Credential=", "X-Amz-Signature=", "X-Amz-Security-Token=",
                           "AWSAccessKeyId=", "Signature="})
    scrub_values_after(out, name, "&\"' <>");
  // Header lines as libcurl or GDAL print them.
  for (const char* name : {"Authorization:", "x-amz-security-token:", "X-Amz-Credential:"})
    scrub_values_after(out, name, "\"<");
  scrub_word(out, location.secret_access_key);
  scrub_word(out, location.session_token);
  scrub_word(out, location.access_key_id);
  return out;
}
