#include "core/qmCheckResult.h"

#include "crypto/qmCryptUtils.h"
#include "dkim/qmDkimSignature.h"
#include "dkim/qmDkimUtils.h"

namespace qm {

const char* StatusText(TqmDkimCheckStatus status) {
  switch (status) {
    case TqmDkimCheckStatus::csOk:
      return "( DKIM OK ) ";
    case TqmDkimCheckStatus::csNoDkim:
      return "( NO DKIM ) ";
    case TqmDkimCheckStatus::csFail:
      return "( DKIM FAIL ) ";
  }
  return "";
}

const char* StatusWord(TqmDkimCheckStatus status) {
  switch (status) {
    case TqmDkimCheckStatus::csOk:
      return "ok";
    case TqmDkimCheckStatus::csNoDkim:
      return "none";
    case TqmDkimCheckStatus::csFail:
      return "fail";
  }
  return "";
}

const char* OutcomeWord(TqmSignatureOutcome outcome) {
  switch (outcome) {
    case TqmSignatureOutcome::soVerified:
      return "verified";
    case TqmSignatureOutcome::soFailed:
      return "failed";
    case TqmSignatureOutcome::soUnchecked:
      return "unchecked";
  }
  return "";
}

std::string TqmMessageResult::Line() const { return StatusText(Status) + Subject; }

TqmDkimCheckStatus ClassifyVerification(const TqmDkimSignatureList& signatures,
                                        const std::exception_ptr& error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const EqmDkimError&) {
      return TqmDkimCheckStatus::csFail;
    } catch (const EqmCryptError&) {
      return TqmDkimCheckStatus::csFail;
    }
  }
  if (signatures.Count() <= 0) return TqmDkimCheckStatus::csNoDkim;
  // Verification that raised nothing has verified every signature; one left
  // unverified would be no proof, so it is not shown as OK.
  for (int i = 0; i < signatures.Count(); ++i) {
    if (signatures.Items(i).VerifyStatus().Status() != TqmDkimSignatureStatus::dvsVerified)
      return TqmDkimCheckStatus::csFail;
  }
  return TqmDkimCheckStatus::csOk;
}

std::vector<TqmSignatureResult> SignatureResults(const TqmDkimSignatureList& signatures,
                                                 std::string_view failureText) {
  std::vector<TqmSignatureResult> results;
  for (int i = 0; i < signatures.Count(); ++i) {
    const TqmDkimSignature& signature = signatures.Items(i);
    const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
    TqmSignatureResult& result = results.emplace_back();
    result.Domain = signature.Domain();
    result.Selector = signature.Selector();
    result.Algorithm = signature.SignatureAlgorithm();
    result.Canonicalization = signature.Canonicalization();
    if (status.Status() == TqmDkimSignatureStatus::dvsVerified) {
      result.Outcome = TqmSignatureOutcome::soVerified;
    } else if (status.Status() == TqmDkimSignatureStatus::dvsFailed) {
      result.Outcome = TqmSignatureOutcome::soFailed;
      result.FailureText =
          status.ErrorText().empty() ? std::string(failureText) : status.ErrorText();
    }
  }
  return results;
}

std::string PrintableText(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return result;
}

}  // namespace qm
