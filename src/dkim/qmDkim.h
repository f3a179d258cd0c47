#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/qmCryptSignature.h"
#include "crypto/qmCryptUtils.h"
#include "dkim/qmDkimCanonicalizer.h"
#include "dkim/qmDkimConfig.h"
#include "dkim/qmDkimKey.h"
#include "dkim/qmDkimKeyCache.h"
#include "dkim/qmDkimSignature.h"
#include "dkim/qmDkimUtils.h"
#include "dkim/qmMessageCheck.h"
#include "text/qmByteUtils.h"
#include "text/qmLink.h"
#include "text/qmMessageSource.h"
#include "text/qmMessageVerifier.h"
#include "text/qmStringUtils.h"

namespace qm {

// The resolver is only linked here: users of the verifier need not see the
// DNS, TCP and SOCKS headers.
class TqmDnsQuery;

enum class TqmDkimVerifyMode {
  dvmVerifyUntilFail,     // every signature in order; the first failure is raised
  dvmVerifyUntilSuccess,  // in order until one verifies; failures only recorded
  dvmVerifyAll            // every signature; failures only recorded
};

inline constexpr int kDkimDefaultMaxSignatures = 10;
inline constexpr int kDkimDefaultKeyLookupTimeLimit = 15000;

class TqmDkim;
// The handler may hand back a DER SubjectPublicKeyInfo; left empty, the key
// record is looked up in DNS.
using TqmDkimGetPublicKeyEvent =
    std::function<void(TqmDkim& sender, TqmDkimSignature& signature, TqmByteArray& key)>;
using TqmDkimVerifyEvent =
    std::function<void(TqmDkim& sender, TqmDkimSignature& signature,
                       const TqmMessageSource& message, TqmDkimSignatureVerifyStatus& status)>;
using TqmDkimSignEvent =
    std::function<void(TqmDkim& sender, TqmDkimSignature& signature, TqmStrings& message)>;
using TqmDkimKeyEvent =
    std::function<void(TqmDkim& sender, TqmDkimSignature& signature, TqmDkimKey& key)>;

// Verifies the DKIM signatures of a message and signs messages. A message
// is its source lines: header, empty line, body, without line breaks.
// Components link to a verifier without owning it (TqmLinkTarget clears
// their links when it is destroyed); a mail message runs it as the
// TqmMessageVerifier it links to.
class TqmDkim : public TqmMessageVerifier {
 public:
  TqmDkim();
  ~TqmDkim() override;
  TqmDkim(const TqmDkim&) = delete;
  TqmDkim& operator=(const TqmDkim&) = delete;

  // Checks every DKIM-Signature field and records the outcome in
  // Signatures; under dvmVerifyUntilFail the first failure is raised
  // (EqmDkimError or EqmCryptError for anything the message causes).
  void Verify(const TqmMessageSource& source) override;
  // The same for a line list (copied into a source first).
  void Verify(const TqmStrings& lines);
  // The same for a message already begun: its header and its lookup
  // deadline are the check's, shared with ARC and DMARC.
  void Verify(TqmMessageCheck& check);

  // Starts the check of one message (Verify(source) does so itself): the
  // header read once, the lookup deadline of KeyLookupTimeLimit from now.
  // It stays the verifier's current message until the next one, or
  // EndMessage; source must outlive it.
  TqmMessageCheck& BeginMessage(const TqmMessageSource& source);
  // The current message; nullptr when there is none.
  TqmMessageCheck* Message() { return message_.get(); }
  void EndMessage();

  // What ARC asks of the verifier, within check's deadline and with its
  // body hashes. A signature over the message as DKIM-Signature signs it,
  // the field at fieldIndex signed last; raises when it does not verify.
  void VerifyFieldSignature(TqmMessageCheck& check, TqmDkimSignature& signature, int fieldIndex);
  // A signature over data alone (the signer's key from its d= and s=).
  void VerifySignedData(TqmMessageCheck& check, TqmDkimSignature& signature, std::string_view data);
  // The body hash of signature's hash, body canonicalization and l=.
  TqmByteArray ComputeBodyHash(const TqmMessageSource& source, const TqmDkimSignature& signature);
  // The signature object for SignatureAlgorithm with its private key set.
  std::unique_ptr<TqmSignature> CreateSigner();
  // Base64 of signer's signature over the fields names of lines and, last,
  // the signature field on top of lines with b= empty (RFC 6376, 3.7).
  std::string SignTopField(TqmSignature& signer, TqmStrings& lines,
                           std::string_view canonicalization, const TqmStrings& names);
  // Signs lines in place with PrivateKey: a new DKIM-Signature field on top.
  virtual void Sign(TqmStrings& lines);

  // The signatures of the last Verify or Sign.
  TqmDkimSignatureList& Signatures() { return signatures_; }
  TqmDkimConfig& Config();
  // The signing key, made ready on first use; load it with its own
  // operations (SetRsaPrivateKey for a PKCS #1 DER key).
  TqmRsaKey& PrivateKey();
  // The signing key when SignatureAlgorithm is "ed25519-sha256", made ready
  // on first use; load it with SetRawPrivateKey (the 32-octet seed) or
  // SetPrivateKeyInfo (PKCS #8 DER).
  TqmEd25519Key& Ed25519PrivateKey();
  // The resolver of the key records: point it at a server and port with
  // SetServer and SetPort; left empty, the system's name servers are asked.
  TqmDnsQuery& DnsQuery() { return *dnsQuery_; }

  // "selector._domainkey.domain": where a signature's key record is found.
  static std::string KeyRecordName(const TqmDkimSignature& signature);

  TqmDkimDnsSettings& DnsSettings() { return dnsSettings_; }
  const std::string& SignatureAlgorithm() const { return signatureAlgorithm_; }
  void SetSignatureAlgorithm(std::string_view value) { signatureAlgorithm_ = value; }
  const std::string& Canonicalization() const { return canonicalization_; }
  void SetCanonicalization(std::string_view value) { canonicalization_ = value; }
  const std::string& Domain() const { return domain_; }
  void SetDomain(std::string_view value) { domain_ = value; }
  const std::string& Selector() const { return selector_; }
  void SetSelector(std::string_view value) { selector_ = value; }
  const TqmStrings& SignedHeaderFields() const { return signedHeaderFields_; }
  void SetSignedHeaderFields(const TqmStrings& value) { signedHeaderFields_ = value; }
  // l= of new signatures; kDkimWholeBody (the default) writes no l= tag.
  int64_t BodyLength() const { return bodyLength_; }
  void SetBodyLength(int64_t value) { bodyLength_ = value; }
  const std::string& UserIdentity() const { return userIdentity_; }
  void SetUserIdentity(std::string_view value) { userIdentity_ = value; }
  const std::string& PublicKeyLocation() const { return publicKeyLocation_; }
  void SetPublicKeyLocation(std::string_view value) { publicKeyLocation_ = value; }
  TqmDkimTime SignatureTimestamp() const { return signatureTimestamp_; }
  void SetSignatureTimestamp(TqmDkimTime value) { signatureTimestamp_ = value; }
  TqmDkimTime SignatureExpiration() const { return signatureExpiration_; }
  void SetSignatureExpiration(TqmDkimTime value) { signatureExpiration_ = value; }
  const TqmStrings& CopiedHeaderFields() const { return copiedHeaderFields_; }
  void SetCopiedHeaderFields(const TqmStrings& value) { copiedHeaderFields_ = value; }
  int CharsPerLine() const { return charsPerLine_; }
  void SetCharsPerLine(int value) { charsPerLine_ = value; }
  TqmDkimVerifyMode VerifyMode() const { return verifyMode_; }
  void SetVerifyMode(TqmDkimVerifyMode value) { verifyMode_ = value; }
  // Bounds on the work one message can cause. A message with more
  // DKIM-Signature fields than MaxSignatures fails as a whole (-21) before
  // any is examined (negative: no limit); the lookups of one message (its
  // DKIM keys, its ARC keys, its policy record) share one deadline of
  // KeyLookupTimeLimit milliseconds from BeginMessage (negative: none), and
  // a lookup that would start or wait beyond it fails (-17).
  int MaxSignatures() const { return maxSignatures_; }
  void SetMaxSignatures(int value) { maxSignatures_ = value; }
  int KeyLookupTimeLimit() const { return keyLookupTimeLimit_; }
  void SetKeyLookupTimeLimit(int value) { keyLookupTimeLimit_ = value; }
  // Key records and decoded keys kept for the life of the verifier (on by
  // default); switching it off empties it and looks up every key anew.
  bool UseKeyCache() const { return useKeyCache_; }
  void SetUseKeyCache(bool value);
  TqmDkimKeyCache& KeyCache() { return keyCache_; }
  // The TXT records at name (a policy record, RFC 7489) through the same
  // resolver, cache and lookup deadline as the keys of check (of the
  // current message when none is given): empty when the name has none; a
  // failed lookup raises EqmDkimError (-17).
  std::vector<std::string> LookUpTxtRecords(TqmMessageCheck& check, const std::string& name);
  std::vector<std::string> LookUpTxtRecords(const std::string& name);
  // Key records kept in a cache shared with verifiers on other threads, so
  // each record is looked up once between them (the decoded keys stay this
  // verifier's own); nullptr: this verifier's KeyCache. The shared cache
  // must outlive the verifier.
  void SetSharedKeyRecords(TqmDkimKeyCache* cache) { recordCache_ = cache ? cache : &keyCache_; }

  TqmDkimGetPublicKeyEvent OnGetPublicKey;
  TqmDkimVerifyEvent OnVerify;
  TqmDkimSignEvent OnSign;
  TqmDkimKeyEvent OnKeyReceived;
  TqmDkimKeyEvent OnKeyRevoked;

 protected:
  virtual std::unique_ptr<TqmDkimConfig> CreateConfig();
  virtual void InitSignedHeaderFields();
  // A new signature in Signatures, filled from the signing properties.
  virtual TqmDkimSignature& CreateSignature();
  virtual void DoGetPublicKey(TqmDkimSignature& signature, TqmByteArray& key);
  virtual void DoVerify(TqmDkimSignature& signature, const TqmMessageSource& message,
                        TqmDkimSignatureVerifyStatus& status);
  virtual void DoSign(TqmDkimSignature& signature, TqmStrings& message);
  virtual void DoKeyReceived(TqmDkimSignature& signature, TqmDkimKey& key);
  virtual void DoKeyRevoked(TqmDkimSignature& signature, TqmDkimKey& key);

  // The key records published for the signature (the TXT records at
  // KeyRecordName), one candidate key each, in the order answered. A missing
  // record leaves keys empty (-15 follows); a failed lookup raises -17.
  virtual void QueryDnsKeys(const TqmDkimSignature& signature, TqmDkimKeyList& keys);

 private:
  // The check whose deadline the lookups made inside it keep, for the time
  // of one call.
  class TqmLookupScope {
   public:
    TqmLookupScope(TqmDkim& dkim, TqmMessageCheck& check)
        : dkim_(dkim), previous_(dkim.lookupCheck_) {
      dkim.lookupCheck_ = &check;
    }
    ~TqmLookupScope() { dkim_.lookupCheck_ = previous_; }
    TqmLookupScope(const TqmLookupScope&) = delete;
    TqmLookupScope& operator=(const TqmLookupScope&) = delete;

   private:
    TqmDkim& dkim_;
    TqmMessageCheck* previous_;
  };

  void VerifySignature(TqmMessageCheck& check, int fieldIndex);
  void CheckRequiredTags(const TqmDkimSignature& signature) const;
  void VerifyBodyHash(TqmMessageCheck& check, const TqmDkimSignature& signature);
  const TqmByteArray& SharedBodyHash(TqmMessageCheck& check, const TqmDkimSignature& signature);
  void VerifyHeaderSignature(TqmDkimSignature& signature, TqmMessageCheck& check, int fieldIndex);
  // Tries the signature's candidate keys in turn with check (which raises
  // when the signature does not verify with a key's SubjectPublicKeyInfo);
  // raises the failure of the last key tried when none verifies.
  void VerifyWithKeys(TqmDkimSignature& signature,
                      const std::function<void(const TqmByteArray& keyInfo)>& check);
  void CheckSignature(const TqmDkimSignature& signature, const TqmByteArray& keyInfo,
                      TqmMessageCheck& check, int fieldIndex);
  std::unique_ptr<TqmDkimKeyList> GetPublicKeys(TqmDkimSignature& signature);
  // The octets of a key record's p= text.
  const TqmByteArray& DecodedPublicKey(const std::string& text);
  // The signature object for a= with the key of a record's p= imported: an
  // RSA SubjectPublicKeyInfo, or a raw Ed25519 key (RFC 8463). The RSA one
  // is the verifier's own, reused; an Ed25519 one is handed over in owned.
  TqmSignature& PrepareVerifier(const TqmDkimSignature& signature, const TqmByteArray& keyData,
                                std::unique_ptr<TqmSignature>& owned);
  void LookUpKeys(const TqmDkimSignature& signature, TqmDkimKeyList& keys);
  void StoreLookedUpKeys(const std::string& name, const TqmDkimKeyList& keys);
  void StoreLookedUpRecords(const std::string& name);
  // Asks for the TXT records at name within the message's lookup deadline;
  // false when the name does not exist. what names the record in errors.
  bool ResolveTxtRecords(const std::string& name, std::string_view what);
  // Raises the failed lookup's EqmDkimError; keep also remembers it.
  [[noreturn]] void RaiseLookupFailed(const std::string& name, std::string_view what,
                                      const std::exception& error, bool keep);
  const TqmRsaKey& ImportRsaKey(const TqmByteArray& keyInfo, std::unique_ptr<TqmRsaKey>& owned);

  TqmDkimDnsSettings dnsSettings_;
  std::string signatureAlgorithm_ = "rsa-sha256";
  std::string canonicalization_;
  std::string domain_;
  std::string selector_;
  TqmStrings signedHeaderFields_;
  int64_t bodyLength_ = kDkimWholeBody;
  std::string userIdentity_;
  std::string publicKeyLocation_ = "dns/txt";
  TqmDkimTime signatureTimestamp_{};
  TqmDkimTime signatureExpiration_{};
  TqmStrings copiedHeaderFields_;
  int charsPerLine_ = 76;
  TqmDkimVerifyMode verifyMode_ = TqmDkimVerifyMode::dvmVerifyUntilFail;
  int maxSignatures_ = kDkimDefaultMaxSignatures;
  int keyLookupTimeLimit_ = kDkimDefaultKeyLookupTimeLimit;

  TqmDkimSignatureList signatures_;
  // The source of a message given as lines, kept while it is the current one.
  std::unique_ptr<TqmMessageSource> ownSource_;
  std::unique_ptr<TqmMessageCheck> message_;
  // The check whose deadline a lookup keeps; nullptr: no deadline.
  TqmMessageCheck* lookupCheck_ = nullptr;
  std::string decodedKeyText_;
  TqmByteArray decodedKey_;
  std::unique_ptr<TqmSignatureRsa> rsaVerifier_;
  std::string rsaVerifierAlgorithm_;
  std::unique_ptr<TqmDkimConfig> config_;
  std::unique_ptr<TqmRsaKey> privateKey_;
  std::unique_ptr<TqmEd25519Key> ed25519PrivateKey_;
  std::unique_ptr<TqmDnsQuery> dnsQuery_;
  bool useKeyCache_ = true;
  TqmDkimKeyCache keyCache_;
  TqmDkimKeyCache* recordCache_ = &keyCache_;
};

}  // namespace qm
