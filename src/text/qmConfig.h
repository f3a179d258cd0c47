#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// Base of every object the registry creates (hashes, keys, signatures,
// MACs, canonicalizers).
class TqmConfigObject {
 public:
  virtual ~TqmConfigObject() = default;
};

// Creates algorithm objects by the name that stands in a signature or a
// property ("rsa-sha256", "relaxed"); names match without regard to case.
class TqmConfig {
 public:
  using Factory = std::function<std::unique_ptr<TqmConfigObject>()>;

  virtual ~TqmConfig() = default;

  // Value of the "Name=Value" line of Settings for Name; empty when absent.
  virtual std::string GetConfig(std::string_view name) const;
  // A new instance owned by the caller, or nullptr for an unknown name.
  virtual std::unique_ptr<TqmConfigObject> CreateInstance(std::string_view name) const;

  // Registers a factory under name, replacing an existing entry; an empty
  // factory removes the entry.
  void SetType(std::string_view name, Factory factory);
  template <class T>
  void SetType(std::string_view name) {
    SetType(name, [] { return std::unique_ptr<TqmConfigObject>(std::make_unique<T>()); });
  }

  // CreateInstance cast to the expected base; nullptr when the name is unknown
  // or registered with an unrelated class.
  template <class T>
  std::unique_ptr<T> Create(std::string_view name) const {
    auto object = CreateInstance(name);
    if (auto* typed = dynamic_cast<T*>(object.get())) {
      object.release();
      return std::unique_ptr<T>(typed);
    }
    return nullptr;
  }

  std::vector<std::string>& Settings() { return settings_; }
  const std::vector<std::string>& Settings() const { return settings_; }
  std::vector<std::string> TypeNames() const;

 private:
  struct Entry {
    std::string name;
    Factory factory;
  };
  std::vector<Entry>::const_iterator Find(std::string_view name) const;

  std::vector<std::string> settings_;
  std::vector<Entry> types_;
};

}  // namespace qm
