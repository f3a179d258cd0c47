#include "core/qmResultJson.h"

namespace qm {

namespace {

void AppendMember(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  AppendJsonString(out, value);
}

void AppendFlag(std::string& out, std::string_view name, bool value) {
  out += ",\"";
  out += name;
  out += value ? "\":true" : "\":false";
}

void AppendSignatureJson(std::string& out, const TqmSignatureResult& signature) {
  out += "{\"domain\":";
  AppendJsonString(out, signature.Domain);
  AppendMember(out, "selector", signature.Selector);
  AppendMember(out, "algorithm", signature.Algorithm);
  AppendMember(out, "canonicalization", signature.Canonicalization);
  AppendMember(out, "result", OutcomeWord(signature.Outcome));
  AppendMember(out, "error", signature.FailureText);
  AppendMember(out, "dkim", AuthResultWord(signature.AuthResult));
  AppendMember(out, "reason", signature.Reason);
  AppendMember(out, "alignment", AlignmentWord(signature.Alignment));
  AppendFlag(out, "unalignedPass", signature.UnalignedPass);
  AppendFlag(out, "weakAlgorithm", signature.WeakAlgorithm);
  out += '}';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static const char* const cHex = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += cHex[byte >> 4];
      out += cHex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendDkimJson(std::string& out, const TqmMessageResult& result) {
  AppendMember(out, "fromDomain", result.FromDomain);
  AppendMember(out, "authenticationResults", result.AuthenticationResults);
  out += ",\"signatures\":[";
  bool first = true;
  for (const TqmSignatureResult& signature : result.Signatures) {
    if (!first) out += ',';
    first = false;
    AppendSignatureJson(out, signature);
  }
  out += ']';
}

}  // namespace qm
