#include "pipeline/gdal_reason.h"

#include <vector>

std::string reason_after_path(const std::string& message, const std::string& path) {
  if (message.empty()) return "";
  std::vector<std::string> names;
  if (!path.empty()) names.push_back(path);
  if (path.rfind("s3://", 0) == 0) names.push_back("/vsis3/" + path.substr(5));
  for (const std::string& name : names) {
    // "p: reason" and "p, band 1: reason" keep their own separator.
    if (message.size() > name.size() && message.compare(0, name.size(), name) == 0 &&
        (message[name.size()] == ':' || message[name.size()] == ','))
      return message.substr(name.size());
  }
  for (const std::string& name : names) {
    const std::string quoted = "`" + name + "'";
    size_t at = message.find(quoted);
    if (at == std::string::npos) continue;
    std::string rest = message;
    size_t end = at + quoted.size();
    // One space goes with the quote: "`p' not recognized" reads "not recognized".
    if (end < rest.size() && rest[end] == ' ')
      ++end;
    else if (at > 0 && rest[at - 1] == ' ')
      --at;
    rest.erase(at, end - at);
    return ": " + rest;
  }
  return ": " + message;
}
