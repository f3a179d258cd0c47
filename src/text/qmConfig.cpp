/*
 * A case-insensitive registry of named factories plus a list of "Name=Value" setting lines, both
 * searched by a linear scan.
 */
#include "text/qmConfig.h"

#include <algorithm>

#include "text/qmUtils.h"

namespace qm {

std::string TqmConfig::GetConfig(std::string_view name) const {
  for (const auto& line : settings_) {
    const auto eq = line.find('=');
    // The first line whose key matches wins. The value is everything after the first '=', so
    // "A=b=c" gives "b=c". Lines without '=' are skipped.
    if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), name)) {
      return line.substr(eq + 1);
    }
  }
  return {};
}

std::unique_ptr<TqmConfigObject> TqmConfig::CreateInstance(std::string_view name) const {
  const auto it = Find(name);
  return it == types_.end() ? nullptr : it->factory();
}

void TqmConfig::SetType(std::string_view name, Factory factory) {
  // Turns Find's const_iterator into a mutable iterator by its distance from the start.
  auto it = types_.begin() + (Find(name) - types_.cbegin());
  if (!factory) {
    if (it != types_.end()) types_.erase(it);
  } else if (it != types_.end()) {
    it->factory = std::move(factory);
  } else {
    types_.push_back({std::string(name), std::move(factory)});
  }
}

std::vector<std::string> TqmConfig::TypeNames() const {
  std::vector<std::string> names;
  names.reserve(types_.size());
  for (const auto& entry : types_) names.push_back(entry.name);
  return names;
}

std::vector<TqmConfig::Entry>::const_iterator TqmConfig::Find(std::string_view name) const {
  return std::find_if(types_.begin(), types_.end(),
                      [name](const Entry& entry) { return SameText(entry.name, name); });
}

}  // namespace qm
