/*
 * Verifies a message's DKIM-Signature fields and signs messages with a new one. Verify starts or
 * takes a TqmMessageCheck, which holds the parsed header, the body hashes already computed and the
 * lookup deadline; TqmLookupScope points lookupCheck_ at that check for the length of a call, so
 * key lookups made deep inside keep its deadline. Each signature goes from parsing, through tag
 * checks and the body hash, to a header signature checked against each candidate key in turn. A
 * key comes either from OnGetPublicKey or from DNS. Signing builds the field from the verifier's
 * own properties, then fills in b= over the header and that field.
 */
#include "dkim/qmDkim.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "crypto/qmCryptUtils.h"
#include "dns/qmDnsQuery.h"
#include "text/qmByteUtils.h"
#include "text/qmEncoder.h"
#include "text/qmStringUtils.h"

namespace qm {

namespace {

// Base64 text of a tag; white space inside is ignored (RFC 6376, 3.5). A
// malformed text fails the signature with errorCode instead of an encoder
// error, so that it stays a DKIM failure of this one message.
TqmByteArray DecodeBase64Tag(std::string_view text, int errorCode) {
  std::string compact;
  compact.reserve(text.size());
  // Folded b= and bh= values carry spaces and line breaks, which the base64 decoder would reject.
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  try {
    return TqmEncoder::DecodeBytes(compact, TqmEncodeMethod::cmBase64);
  } catch (const EqmEncoderError&) {
    // Turns an encoder error into a DKIM error with the caller's code, e.g. kDkimFormatError for
    // b= and kDkimInvalidKey for a key record's p=.
    RaiseDkimError(errorCode);
  }
}

// Example: "mail.example.com" against "example.com": 16 > 12, the character at index 4 is '.', and
// the last 11 characters match, so it is true. For "badexample.com" the character before the
// suffix is 'd', so it is false. The size test demands at least one character before the dot.
bool IsSameOrSubdomain(std::string_view domain, std::string_view parent) {
  if (SameText(domain, parent)) return true;
  return domain.size() > parent.size() + 1 && domain[domain.size() - parent.size() - 1] == '.' &&
         SameText(domain.substr(domain.size() - parent.size()), parent);
}

// The key record's k= (empty means "rsa", letter case counts) must name
// the key type of the signature's a=.
bool KeyTypeFits(const TqmDkimKey& key, const TqmDkimSignature& signature) {
  const std::string& keyType = key.KeyType().empty() ? std::string("rsa") : key.KeyType();
  return keyType == DkimKeyTypeOf(signature.SignatureAlgorithm());
}

// Records why a signature failed: DKIM and crypto errors with their code,
// anything else with -1.
void RecordFailure(TqmDkimSignatureVerifyStatus& status, const std::exception_ptr& error) {
  // The pending exception is rethrown only so that its type can be told apart; the most specific
  // handler comes first.
  try {
    std::rethrow_exception(error);
  } catch (const EqmDkimError& e) {
    status.SetFailed(e.what(), e.ErrorCode());
  } catch (const EqmCryptError& e) {
    status.SetFailed(e.what(), e.ErrorCode());
  } catch (const std::exception& e) {
    status.SetFailed(e.what(), -1);
  } catch (...) {
    status.SetFailed("Unknown error", -1);
  }
}

}  // namespace

// The resolver is owned here but declared only as a forward type in the header, which is why the
// destructor is defined in this file.
TqmDkim::TqmDkim() : dnsQuery_(std::make_unique<TqmDnsQuery>()) { InitSignedHeaderFields(); }

TqmDkim::~TqmDkim() = default;

TqmDkimConfig& TqmDkim::Config() {
  // Created on first use through the virtual CreateConfig, so a subclass can supply its own
  // hashes, canonicalizers and keys.
  if (!config_) config_ = CreateConfig();
  return *config_;
}

TqmRsaKey& TqmDkim::PrivateKey() {
  if (!privateKey_) {
    // Init runs once, when the key is first made; the caller loads the key material afterwards.
    privateKey_ = Config().CreateRsaKey();
    privateKey_->Init();
  }
  return *privateKey_;
}

// Example: s=sel and d=example.com give "sel._domainkey.example.com".
std::string TqmDkim::KeyRecordName(const TqmDkimSignature& signature) {
  return signature.Selector() + "._domainkey." + signature.Domain();
}

std::unique_ptr<TqmDkimConfig> TqmDkim::CreateConfig() { return std::make_unique<TqmDkimConfig>(); }

void TqmDkim::InitSignedHeaderFields() {
  signedHeaderFields_ = {"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"};
}

TqmDkimSignature& TqmDkim::CreateSignature() {
  // The new signature is owned by signatures_, and the returned reference holds until the next
  // Clear.
  TqmDkimSignature& signature = signatures_.Add(std::make_unique<TqmDkimSignature>());
  signature.SetVersion(1);
  signature.SetSignatureAlgorithm(signatureAlgorithm_);
  signature.SetCanonicalization(canonicalization_);
  signature.SetDomain(domain_);
  signature.SetSelector(selector_);
  signature.AssignSignedHeaderFields(signedHeaderFields_);
  signature.SetBodyLength(bodyLength_);
  signature.SetUserIdentity(userIdentity_);
  signature.SetPublicKeyLocation(publicKeyLocation_);
  signature.SetSignatureTimestamp(signatureTimestamp_);
  signature.SetSignatureExpiration(signatureExpiration_);
  return signature;
}

void TqmDkim::DoGetPublicKey(TqmDkimSignature& signature, TqmByteArray& key) {
  if (OnGetPublicKey) OnGetPublicKey(*this, signature, key);
}

void TqmDkim::DoVerify(TqmDkimSignature& signature, const TqmMessageSource& message,
                       TqmDkimSignatureVerifyStatus& status) {
  if (OnVerify) OnVerify(*this, signature, message, status);
}

void TqmDkim::DoSign(TqmDkimSignature& signature, TqmStrings& message) {
  if (OnSign) OnSign(*this, signature, message);
}

void TqmDkim::DoKeyReceived(TqmDkimSignature& signature, TqmDkimKey& key) {
  if (OnKeyReceived) OnKeyReceived(*this, signature, key);
}

void TqmDkim::DoKeyRevoked(TqmDkimSignature& signature, TqmDkimKey& key) {
  if (OnKeyRevoked) OnKeyRevoked(*this, signature, key);
}

TqmMessageCheck& TqmDkim::BeginMessage(const TqmMessageSource& source) {
  // The deadline is KeyLookupTimeLimit from this moment. Replacing message_ destroys the previous
  // check before any source it read is dropped.
  message_ = std::make_unique<TqmMessageCheck>(*this, source, keyLookupTimeLimit_);
  // The owned source is kept only when it is the one being checked (Verify(lines) passes it in). A
  // caller's own source makes the old copy useless.
  if (&source != ownSource_.get()) ownSource_.reset();
  return *message_;
}

void TqmDkim::EndMessage() {
  // The check refers to the source, so it goes first.
  message_.reset();
  ownSource_.reset();
}

void TqmDkim::Verify(const TqmStrings& lines) {
  // Ends the old check before ownSource_ is replaced, so no check outlives the source it reads.
  EndMessage();
  ownSource_ = std::make_unique<TqmMessageSource>(lines);
  Verify(*ownSource_);
}

void TqmDkim::Verify(const TqmMessageSource& source) { Verify(BeginMessage(source)); }

void TqmDkim::Verify(TqmMessageCheck& check) {
  signatures_.Clear();
  // Restored when the call returns or raises, so nested calls from ARC keep their own check.
  const TqmLookupScope scope(*this, check);
  const TqmMessageSource& source = check.Source();
  const TqmDkimHeaderFieldList& list = check.Header();
  const int count = static_cast<int>(list.FieldList().size());

  // A sender can add signatures without end, each costing a body hash and a
  // key lookup; past the limit the message fails before any of that work.
  int signatureCount = 0;
  // Only counting here: no parsing, hashing or lookup is done before the limit is judged.
  for (int i = 0; i < count; ++i) {
    if (SameText(list.GetFieldName(i), "DKIM-Signature")) ++signatureCount;
  }
  // Example: with the default of 10, a message carrying 11 DKIM-Signature fields fails at once.
  // One placeholder signature records the failure and is reported through OnVerify. The failure is
  // raised only under dvmVerifyUntilFail.
  if (maxSignatures_ >= 0 && signatureCount > maxSignatures_) {
    TqmDkimSignature& signature = signatures_.Add(std::make_unique<TqmDkimSignature>());
    const EqmDkimError error("The message has " + std::to_string(signatureCount) +
                                 " DKIM-Signature fields, more than the " +
                                 std::to_string(maxSignatures_) + " that are checked",
                             kDkimTooManySignatures);
    signature.VerifyStatus().SetFailed(error.what(), error.ErrorCode());
    DoVerify(signature, source, signature.VerifyStatus());
    if (verifyMode_ == TqmDkimVerifyMode::dvmVerifyUntilFail) throw error;
    return;
  }

  // dvmVerifyUntilSuccess stops at the first signature that verifies. dvmVerifyAll records every
  // failure and goes on. dvmVerifyUntilFail rethrows the first one.
  for (int i = 0; i < count; ++i) {
    if (!SameText(list.GetFieldName(i), "DKIM-Signature")) continue;
    try {
      VerifySignature(check, i);
      if (verifyMode_ == TqmDkimVerifyMode::dvmVerifyUntilSuccess) break;
    } catch (...) {
      if (verifyMode_ == TqmDkimVerifyMode::dvmVerifyUntilFail) throw;
    }
  }
}

void TqmDkim::VerifySignature(TqmMessageCheck& check, int fieldIndex) {
  const TqmMessageSource& source = check.Source();
  // Added before parsing, so a field that fails to parse still shows up in Signatures with its
  // failure.
  TqmDkimSignature& signature = signatures_.Add(std::make_unique<TqmDkimSignature>());
  try {
    signature.Parse(check.Header().GetFieldValue(fieldIndex));
    // Cheap tag checks come before the body hash, and the body hash before any key lookup, so a
    // changed body costs no DNS query.
    if (signature.Version() != 1) RaiseDkimError(kDkimUnknownVersion);
    CheckRequiredTags(signature);
    VerifyBodyHash(check, signature);
    VerifyHeaderSignature(signature, check, fieldIndex);
    signature.VerifyStatus().SetVerified();
  } catch (...) {
    // The failure is recorded and reported, then rethrown for Verify to handle by mode.
    RecordFailure(signature.VerifyStatus(), std::current_exception());
    DoVerify(signature, source, signature.VerifyStatus());
    throw;
  }
  // Outside the try: an exception from the OnVerify handler after success propagates without being
  // recorded as a failure of the signature.
  DoVerify(signature, source, signature.VerifyStatus());
}

void TqmDkim::VerifyFieldSignature(TqmMessageCheck& check, TqmDkimSignature& signature,
                                   int fieldIndex) {
  // ARC calls this directly, not through Verify, so it sets the lookup scope itself.
  const TqmLookupScope scope(*this, check);
  VerifyBodyHash(check, signature);
  VerifyHeaderSignature(signature, check, fieldIndex);
}

void TqmDkim::VerifySignedData(TqmMessageCheck& check, TqmDkimSignature& signature,
                               std::string_view data) {
  const TqmLookupScope scope(*this, check);
  VerifyWithKeys(signature, [&](const TqmByteArray& keyInfo) {
    std::unique_ptr<TqmSignature> owned;
    // owned keeps an Ed25519 verifier alive for this key's attempt; the RSA verifier is the
    // TqmDkim's own, reused.
    TqmSignature& verifier = PrepareVerifier(signature, keyInfo, owned);
    verifier.Update(data);
    verifier.Verify(DecodeBase64Tag(signature.Signature(), kDkimFormatError));
  });
}

// What RFC 6376 6.1.1 requires of a signature before any hashing.
void TqmDkim::CheckRequiredTags(const TqmDkimSignature& signature) const {
  bool signsFrom = false;
  // h= must name From; names are trimmed and compared without regard to letter case.
  for (const std::string& name : signature.SignedHeaderFields()) {
    signsFrom = signsFrom || SameText(TrimView(name), "From");
  }
  if (!signsFrom) RaiseDkimError(kDkimFormatError);

  const std::string& identity = signature.UserIdentity();
  if (!identity.empty()) {
    // The domain after the last '@' of i= must be d= itself or a subdomain of it.
    const size_t at = identity.rfind('@');
    if (at == std::string::npos ||
        !IsSameOrSubdomain(std::string_view(identity).substr(at + 1), signature.Domain())) {
      RaiseDkimError(kDkimFormatError);
    }
  }

  const TqmDkimTime expiration = signature.SignatureExpiration();
  // A zero TqmDkimTime means no x= tag; the current time is truncated to seconds, like the tag.
  if (expiration > TqmDkimTime{} &&
      expiration < std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {
    RaiseDkimError(kDkimSignatureExpired);
  }
}

void TqmDkim::VerifyBodyHash(TqmMessageCheck& check, const TqmDkimSignature& signature) {
  // Decoded first, so a malformed bh= fails as a format error before the body is read.
  const TqmByteArray expected = DecodeBase64Tag(signature.BodyHash(), kDkimFormatError);
  if (SharedBodyHash(check, signature) != expected) RaiseDkimError(kDkimBodyHashDiffers);
}

// Signatures sharing a hash, body canonicalization and l= read the body once
// between them.
const TqmByteArray& TqmDkim::SharedBodyHash(TqmMessageCheck& check,
                                            const TqmDkimSignature& signature) {
  // Lower-cased so that names differing only in case share one cached hash. l= is part of the key
  // because different lengths hash different body octets.
  std::string hashName = LowerCase(signature.GetHashAlgorithm());
  std::string canonicalization = LowerCase(signature.GetBodyCanonicalization());
  const int64_t length = signature.BodyLength();
  if (const TqmByteArray* known = check.FindBodyHash(hashName, canonicalization, length))
    return *known;
  return check.AddBodyHash(std::move(hashName), std::move(canonicalization), length,
                           ComputeBodyHash(check.Source(), signature));
}

TqmByteArray TqmDkim::ComputeBodyHash(const TqmMessageSource& source,
                                      const TqmDkimSignature& signature) {
  auto hash = Config().CreateHash(signature.GetHashAlgorithm());
  hash->Init();
  auto canonicalizer = Config().CreateCanonicalizer(signature.GetBodyCanonicalization());
  // Streams the canonical body from its first line, up to l= octets, into the hash piece by piece.
  canonicalizer->WriteBody(source, TqmDkimCanonicalizer::BodyStart(source), signature.BodyLength(),
                           [&hash](std::string_view piece) { hash->Update(piece); });
  return hash->Digest();
}

void TqmDkim::VerifyHeaderSignature(TqmDkimSignature& signature, TqmMessageCheck& check,
                                    int fieldIndex) {
  VerifyWithKeys(signature, [&](const TqmByteArray& keyInfo) {
    CheckSignature(signature, keyInfo, check, fieldIndex);
  });
}

void TqmDkim::VerifyWithKeys(TqmDkimSignature& signature,
                             const std::function<void(const TqmByteArray& keyInfo)>& check) {
  auto keys = GetPublicKeys(signature);
  // No key record at all gives kDkimKeyRequired, not a key failure.
  if (keys->Count() == 0) RaiseDkimError(kDkimKeyRequired);
  auto invalidKey = [] {
    return std::make_exception_ptr(EqmDkimError(kDkimInvalidKeyText, kDkimInvalidKey));
  };
  const std::string hashName = signature.GetHashAlgorithm();
  auto acceptsHash = [&hashName](const TqmDkimKey& key) {
    // A key without h= accepts every hash.
    if (key.HashAlgorithms().empty()) return true;
    for (const std::string& name : key.HashAlgorithms()) {
      if (SameText(TrimView(name), hashName)) return true;
    }
    return false;
  };

  // t=s: the key signs for its own domain only, not for subdomains in i=.
  auto acceptsIdentity = [&signature](const TqmDkimKey& key) {
    const std::string& identity = signature.UserIdentity();
    if (identity.empty() || !key.Flags().contains(TqmDkimKeyFlag::ddfCheckUserIdentityDomain)) {
      return true;
    }
    const size_t at = identity.rfind('@');
    return at != std::string::npos &&
           SameText(std::string_view(identity).substr(at + 1), signature.Domain());
  };

  // Each key record is a candidate; only the failure of the last one tried
  // is reported.
  std::exception_ptr pending;
  for (int k = 0; k < keys->Count(); ++k) {
    TqmDkimKey& key = keys->Items(k);
    // Reset on each key, so after the loop it holds only the failure of the last key tried.
    pending = nullptr;
    // A key is skipped as invalid when its v= is present but not DKIM1, or its h= lacks the
    // signature's hash, or its k= does not fit a=. The same holds when it is malformed, is not for
    // email, or has t=s while i= names a subdomain.
    if ((!key.Version().empty() && key.Version() != "DKIM1") || !acceptsHash(key) ||
        !KeyTypeFits(key, signature) || !key.IsWellFormed() || !key.ServesEmail() ||
        !acceptsIdentity(key)) {
      pending = invalidKey();
      continue;
    }
    // An empty p= marks a revoked key: OnKeyRevoked fires and the next candidate is tried.
    if (key.PublicKey().empty()) {
      DoKeyRevoked(signature, key);
      pending = std::make_exception_ptr(EqmDkimError(kDkimKeyRevokedText, kDkimKeyRevoked));
      continue;
    }
    try {
      check(DecodedPublicKey(key.PublicKey()));
    } catch (const std::exception&) {
      pending = std::current_exception();
      continue;
    }
    // The first key that verifies ends the search; OnKeyReceived fires for it alone.
    DoKeyReceived(signature, key);
    return;
  }
  // Every path that reaches here has set pending, since keys is not empty.
  if (pending) std::rethrow_exception(pending);
}

void TqmDkim::CheckSignature(const TqmDkimSignature& signature, const TqmByteArray& keyInfo,
                             TqmMessageCheck& check, int fieldIndex) {
  const TqmMessageSource& source = check.Source();
  const TqmDkimHeaderFieldList& list = check.Header();
  std::unique_ptr<TqmSignature> owned;
  TqmSignature& verifier = PrepareVerifier(signature, keyInfo, owned);
  auto canonicalizer = Config().CreateCanonicalizer(signature.GetHeaderCanonicalization());
  // The signed fields go in first and the signature field itself last, the order the signer hashed
  // them in.
  verifier.Update(canonicalizer->CanonicalizeHeaders(source, signature.SignedHeaderFields()));
  TqmStrings fieldLines;
  list.GetFieldLines(fieldIndex, fieldLines);
  verifier.Update(CanonicalizeSignatureField(*canonicalizer, std::move(fieldLines)));
  // Raises when the decoded b= does not match, which VerifyWithKeys records as this key's failure.
  verifier.Verify(DecodeBase64Tag(signature.Signature(), kDkimFormatError));
}

// A mailbox is mostly mail of a few signers: the octets of the last key are
// kept instead of being decoded from the same record text for every message.
const TqmByteArray& TqmDkim::DecodedPublicKey(const std::string& text) {
  // A single-entry cache: the returned reference stays valid only until a call with different
  // text.
  if (text != decodedKeyText_) {
    decodedKey_ = DecodeBase64Tag(text, kDkimInvalidKey);
    decodedKeyText_ = text;
  }
  return decodedKey_;
}

std::unique_ptr<TqmDkimKeyList> TqmDkim::GetPublicKeys(TqmDkimSignature& signature) {
  auto keys = std::make_unique<TqmDkimKeyList>();
  TqmByteArray keyInfo;
  // The handler is asked first; only when it leaves keyInfo empty is DNS queried.
  DoGetPublicKey(signature, keyInfo);
  if (!keyInfo.empty()) {
    auto key = std::make_unique<TqmDkimKey>();
    // Re-encoded to base64 so handler keys take the same path as DNS records, through
    // DecodedPublicKey.
    key->SetPublicKey(TqmEncoder::EncodeBytesNoCrlf(keyInfo, TqmEncodeMethod::cmBase64));
    // The handler hands over key octets only: they are of the signature's type.
    if (DkimKeyTypeOf(signature.SignatureAlgorithm()) == kDkimKeyTypeEd25519)
      key->SetKeyType(kDkimKeyTypeEd25519);
    keys->Add(std::move(key));
  } else {
    LookUpKeys(signature, *keys);
  }
  return keys;
}

std::string TqmDkim::SignTopField(TqmSignature& signer, TqmStrings& lines,
                                  std::string_view canonicalization, const TqmStrings& names) {
  auto canonicalizer = Config().CreateCanonicalizer(canonicalization);
  signer.Update(canonicalizer->CanonicalizeHeaders(lines, names));
  TqmDkimHeaderFieldList list;
  // The new signature field must already be the top field of lines, index 0.
  list.Parse(0, &lines);
  TqmStrings fieldLines;
  list.GetFieldLines(0, fieldLines);
  signer.Update(CanonicalizeSignatureField(*canonicalizer, std::move(fieldLines)));
  return TqmEncoder::EncodeBytesNoCrlf(signer.Sign(), TqmEncodeMethod::cmBase64);
}

void TqmDkim::Sign(TqmStrings& lines) {
  // Made first, so a failure to create the signer leaves Signatures and lines untouched.
  auto rsa = CreateSigner();

  signatures_.Clear();
  TqmDkimSignature& signature = CreateSignature();
  {
    TqmDkimHeaderFieldList list;
    list.Parse(0, &lines);
    for (const std::string& name : copiedHeaderFields_) {
      TqmStrings fieldLines;
      list.GetFieldLines(list.GetFieldIndex(name), fieldLines);
      // The z= copies are taken from the header as it is before the new field is added.
      signature.CopiedHeaderFields().insert(signature.CopiedHeaderFields().end(),
                                            fieldLines.begin(), fieldLines.end());
    }
  }
  // The body does not change when the field is added, so hashing before Build gives the same
  // result.
  signature.SetBodyHash(TqmEncoder::EncodeBytesNoCrlf(
      ComputeBodyHash(TqmMessageSource(lines), signature), TqmEncodeMethod::cmBase64));
  // Build puts the field on top with b= still empty, folded at charsPerLine_.
  signature.Build(lines, charsPerLine_);

  signature.SetSignature(SignTopField(*rsa, lines, signature.GetHeaderCanonicalization(),
                                      signature.SignedHeaderFields()));
  // Writes the base64 signature into b= of the top field; OnSign then sees the finished lines.
  signature.UpdateSignature(lines, charsPerLine_);
  DoSign(signature, lines);
}

}  // namespace qm
