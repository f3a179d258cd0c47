#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One mail address: a display name and the address, and the header form
// that joins them ("Name" <local@domain>).
class TqmEmailAddressItem {
 public:
  TqmEmailAddressItem();
  virtual ~TqmEmailAddressItem() = default;

  virtual void Assign(const TqmEmailAddressItem& source);
  // Name, or Email when there is no name.
  virtual std::string GetDisplayName() const;
  virtual void InitSeparator();
  virtual void Clear();

  // Stored without quotes or escapes.
  const std::string& Name() const { return name_; }
  void SetName(std::string_view value) { name_ = value; }
  const std::string& Email() const { return email_; }
  void SetEmail(std::string_view value) { email_ = value; }
  // Reading builds the header form; writing parses one.
  std::string FullAddress() const;
  void SetFullAddress(std::string_view value);

  struct Parts {
    bool HasName = false;
    std::string Name;  // the address itself when there was no name
    std::string Email;
  };
  static Parts GetEmailAddressParts(std::string_view fullAddress);
  static std::string GetCompleteEmailAddress(std::string_view name, std::string_view email);

  // The address found in text, and the display name left around it.
  static std::string ExtractAddress(std::string_view text);
  static std::string ExtractName(std::string_view text, std::string_view address);

 protected:
  std::string separator_;

 private:
  std::string name_;
  std::string email_;
};

// An owned list of addresses (To, Cc, Bcc).
class TqmEmailAddressList {
 public:
  TqmEmailAddressItem& Add();
  TqmEmailAddressItem& Add(std::string_view fullAddress);
  void Delete(size_t index);
  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  TqmEmailAddressItem& operator[](size_t index) { return *items_.at(index); }
  const TqmEmailAddressItem& operator[](size_t index) const { return *items_.at(index); }

 private:
  std::vector<std::unique_ptr<TqmEmailAddressItem>> items_;
};

}  // namespace qm
