#pragma once
// The import refuses an interpreter of another minor version than the one the
// module was built for: "3.11" accepts "3.11.2 ..." but neither "3.1", "3.110"
// nor "3.9".
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

// Returns the ImportError text for a refused interpreter, or an empty string
// when `running` (the whole Py_GetVersion() text) matches `built_for`.
inline std::string interpreter_version_mismatch(const char* built_for, const char* running) {
  const size_t len = std::strlen(built_for);
  const bool prefix_matches = std::strncmp(running, built_for, len) == 0;
  const bool minor_continues =
      prefix_matches && std::isdigit(static_cast<unsigned char>(running[len])) != 0;
  if (prefix_matches && !minor_continues) return {};
  const char* format =
      "Python version mismatch: module was compiled for Python %s, but the interpreter "
      "version is incompatible: %s.";
  const int size = std::snprintf(nullptr, 0, format, built_for, running);
  std::string message(static_cast<size_t>(size), '\0');
  std::snprintf(&message[0], message.size() + 1, format, built_for, running);
  return message;
}
