#pragma once

// Hand-made datagrams for the decoder tests: a reply is easier to read as
// header, names and fields put together than as one hex string.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

class Wire {
 public:
  Wire& Bytes(std::initializer_list<int> bytes) {
    for (int b : bytes) data_.push_back(static_cast<char>(b));
    return *this;
  }
  Wire& Word(int value) { return Bytes({(value >> 8) & 0xFF, value & 0xFF}); }
  Wire& DWord(uint32_t value) {
    Word(static_cast<int>(value >> 16));
    return Word(static_cast<int>(value & 0xFFFF));
  }
  // Labels of a dotted name and the closing zero octet.
  Wire& Name(std::string_view name) {
    Labels(name);
    return Bytes({0});
  }
  // Labels only, to be ended by a pointer.
  Wire& Labels(std::string_view name) {
    while (!name.empty()) {
      const size_t dot = name.find('.');
      const std::string_view label = name.substr(0, dot);
      data_.push_back(static_cast<char>(label.size()));
      data_.append(label);
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    return *this;
  }
  Wire& Pointer(int offset) { return Bytes({0xC0 | (offset >> 8), offset & 0xFF}); }
  Wire& Text(std::string_view text) {
    data_.append(text);
    return *this;
  }
  // ID, flags and the four counts.
  Wire& Header(int id, int flags, int qd, int an, int ns, int ar) {
    return Word(id).Word(flags).Word(qd).Word(an).Word(ns).Word(ar);
  }
  Wire& Question(std::string_view name, int type) { return Name(name).Word(type).Word(1); }
  // Owner name, TYPE, CLASS IN, TTL; RDLENGTH and RDATA follow.
  Wire& Record(std::string_view name, int type, uint32_t ttl = 300) {
    return Name(name).Word(type).Word(1).DWord(ttl);
  }

  size_t Size() const { return data_.size(); }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace qm::test
