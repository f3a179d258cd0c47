#include "core/qmResultJson.h"

#include "text/qmTranslator.h"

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

// "arc": {result, reason, failedInstance, chain: [{instance, domain,
// saidDkim}], oldestPass}; saidDkim is what the hop recorded.
void AppendArcJson(std::string& out, const TqmArcResult& arc) {
  out += ",\"arc\":{\"result\":";
  AppendJsonString(out, AuthResultWord(arc.Result));
  AppendMember(out, "reason", arc.Reason);
  out += ",\"failedInstance\":" + std::to_string(arc.FailedInstance) + ",\"chain\":[";
  for (size_t i = 0; i < arc.Chain.size(); ++i) {
    const TqmArcHop& hop = arc.Chain[i];
    out += i == 0 ? "{\"instance\":" : ",{\"instance\":";
    out += std::to_string(hop.Instance);
    AppendMember(out, "domain", hop.Domain);
    AppendMember(out, "saidDkim", hop.SaidDkim);
    out += '}';
  }
  out += "],\"oldestPass\":" + std::to_string(arc.OldestPass) + '}';
}

// "dmarc": {result, policy, domain, alignment, reason}; domain is the From
// domain, recordDomain the one whose record applied.
void AppendDmarcJson(std::string& out, const TqmDmarcResult& dmarc) {
  out += ",\"dmarc\":{\"result\":";
  AppendJsonString(out, AuthResultWord(dmarc.Result));
  AppendMember(out, "policy", dmarc.Policy);
  AppendMember(out, "domain", dmarc.Domain);
  AppendMember(out, "recordDomain", dmarc.RecordDomain);
  AppendMember(out, "alignment", dmarc.Alignment);
  AppendMember(out, "reason", dmarc.Reason);
  out += '}';
}

}  // namespace

// The text may come from a sender: invalid UTF-8 becomes U+FFFD, and control
// characters (C0, DEL and C1) are escaped, so the output is valid UTF-8 JSON
// that drives no terminal it is shown on.
void AppendJsonString(std::string& out, std::string_view text) {
  static const char* const cHex = "0123456789abcdef";
  const std::u16string wide = TqmTranslator::Utf8ToWide(text);
  out += '"';
  size_t from = 0;
  const auto flush = [&](size_t to) {
    if (to > from)
      out += TqmTranslator::WideToUtf8(std::u16string_view(wide).substr(from, to - from));
  };
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    if (c == u'"' || c == u'\\') {
      flush(i);
      out += '\\';
      out += static_cast<char>(c);
      from = i + 1;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      flush(i);
      out += "\\u00";
      out += cHex[c >> 4];
      out += cHex[c & 15];
      from = i + 1;
    }
  }
  flush(wide.size());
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
  if (result.Arc) AppendArcJson(out, *result.Arc);
  if (result.Dmarc) AppendDmarcJson(out, *result.Dmarc);
}

namespace {

// A message of a mailbox: its number, UID and folder (IMAP), and size.
void AppendMailboxJson(std::string& out, const TqmMessageResult& result) {
  out += "\"number\":" + std::to_string(result.Number);
  if (result.Uid != 0) {
    out += ",\"uid\":" + std::to_string(result.Uid) + ",\"folder\":";
    AppendJsonString(out, result.Folder);
  }
  out += ",\"size\":" + std::to_string(result.Size);
}

// A message of a file: the file, its place in an mbox or its Maildir
// flags, and its verdict.
void AppendFileJson(std::string& out, const TqmMessageOrigin& origin, std::string_view verdict) {
  out += "\"file\":";
  AppendJsonString(out, origin.File);
  if (origin.MboxNumber != 0) {
    out += ",\"number\":" + std::to_string(origin.MboxNumber);
    AppendMember(out, "fromLineDate", origin.MboxDate);
  }
  if (origin.InMaildir) AppendMember(out, "maildirFlags", origin.MaildirFlags);
  AppendMember(out, "verdict", verdict);
}

}  // namespace

std::string MessageJson(const TqmMessageResult& result) {
  std::string out = "{";
  if (result.Origin) {
    AppendFileJson(out, *result.Origin, result.Verdict);
  } else {
    AppendMailboxJson(out, result);
  }
  AppendMember(out, "subject", result.Subject);
  AppendMember(out, "from", result.From);
  AppendMember(out, "status", StatusWord(result.Status));
  if (!result.Origin) {
    AppendMember(out, "statusText", StatusText(result.Status));
    if (!result.Error.empty()) AppendMember(out, "error", result.Error);
  }
  AppendDkimJson(out, result);
  return out + "}";
}

std::string ResultsJsonLines(const std::vector<TqmMessageResult>& results) {
  std::string out;
  for (const TqmMessageResult& result : results) out += MessageJson(result) + '\n';
  return out;
}

}  // namespace qm
