#include "core/qmCheckMailSettings.h"

#include <charconv>

#include "text/qmDateUtils.h"

namespace qm {

int PortFromText(std::string_view text) {
  std::string_view digits = text;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    throw EqmConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  if (error != std::errc() || value < 1 || value > 65535) {
    throw EqmConvertError("Port " + std::string(digits) + " is out of range (1 to 65535)");
  }
  return static_cast<int>(value);
}

int DefaultPort(TqmTlsChoice tls) { return tls == TqmTlsChoice::tcImplicit ? 995 : 110; }

const char* TlsChoiceName(TqmTlsChoice tls) {
  switch (tls) {
    case TqmTlsChoice::tcNone:
      return "none";
    case TqmTlsChoice::tcStls:
      return "stls";
    case TqmTlsChoice::tcImplicit:
      return "implicit";
  }
  return "";
}

std::optional<TqmTlsChoice> TlsChoiceFromName(std::string_view name) {
  for (TqmTlsChoice tls : {TqmTlsChoice::tcNone, TqmTlsChoice::tcStls, TqmTlsChoice::tcImplicit}) {
    if (name == TlsChoiceName(tls)) return tls;
  }
  return {};
}

}  // namespace qm
