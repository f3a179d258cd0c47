// The verifier's key cache against NSD: each query the resolver sends is
// counted, and the cache's clock is the test's own.

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "dkim/qmDkim.h"
#include "dns/qmDnsQuery.h"
#include "dnsPeer.h"
#include "text/qmEncoder.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::TqmNsdPeer;

// Key records with the TTLs under test; "plain" has an A record only.
std::string CacheZone() {
  const std::string record = "\"" + TqmNsdPeer::KeyRecord("rsa1024") + "\"";
  return "$ORIGIN example.test.\n"
         "$TTL 300\n"
         "@ IN SOA ns hostmaster 1 3600 600 86400 120\n"
         "@ IN NS ns\n"
         "ns IN A 127.0.0.1\n"
         "short._domainkey 30 IN TXT " +
         record + "\n" + "long._domainkey 86400 IN TXT " + record + "\n" +
         "zero._domainkey 0 IN TXT " + record + "\n" + "plain._domainkey IN A 127.0.0.1\n";
}

TqmStrings SignedMessage(const std::string& selector) {
  static const std::string der = test::PrivateKeyDer("rsa1024");
  TqmDkim signer;
  signer.PrivateKey().SetRsaPrivateKey(TqmByteArray(der.begin(), der.end()));
  signer.SetDomain(test::cZone);
  signer.SetSelector(selector);
  signer.SetCanonicalization("relaxed/relaxed");
  TqmStrings lines = {"From: ann@example.test", "Subject: cached", "", "Body."};
  signer.Sign(lines);
  return lines;
}

class DkimKeyCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nsd_ = new TqmNsdPeer(CacheZone()); }
  static void TearDownTestSuite() {
    delete nsd_;
    nsd_ = nullptr;
  }

  DkimKeyCache() {
    dkim_.DnsQuery().SetServer("127.0.0.1");
    dkim_.DnsQuery().SetPort(nsd_->Port());
    dkim_.DnsQuery().OnSendPacket = [this](TqmDnsQuery&, TqmMemoryStream&) { ++queries_; };
    dkim_.KeyCache().SetClock([this] { return now_; });
  }

  // The verdict's code: 0 for a verified message.
  int Verify(const TqmStrings& message) {
    try {
      dkim_.Verify(message);
      return 0;
    } catch (const EqmDkimError& error) {
      return error.ErrorCode();
    } catch (const EqmCryptError&) {
      return 1;
    }
  }

  static TqmNsdPeer* nsd_;
  TqmDkim dkim_;
  int queries_ = 0;
  std::chrono::steady_clock::time_point now_{};
};

TqmNsdPeer* DkimKeyCache::nsd_ = nullptr;

TEST_F(DkimKeyCache, RecordIsKeptForItsCappedTtl) {
  struct Row {
    const char* selector;
    std::chrono::seconds kept;  // 0: never kept
  } rows[] = {{"short", 30s}, {"long", 3600s}, {"zero", 0s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    dkim_.KeyCache().Clear();
    queries_ = 0;
    const TqmStrings message = SignedMessage(row.selector);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify(message), 0);
    EXPECT_EQ(queries_, row.kept == 0s ? 3 : 1);
    // The key was imported once, whatever the number of lookups.
    EXPECT_EQ(dkim_.KeyCache().KeyCount(), 1);
    if (row.kept == 0s) continue;
    now_ += row.kept - 1s;
    EXPECT_EQ(Verify(message), 0);
    EXPECT_EQ(queries_, 1);
    now_ += 1s;
    EXPECT_EQ(Verify(message), 0);
    EXPECT_EQ(queries_, 2);
  }
}

TEST_F(DkimKeyCache, MissingRecordIsKeptForTheNegativeTime) {
  // No such name, and a name without TXT records: no key (-15) each time.
  for (const char* selector : {"gone", "plain"}) {
    SCOPED_TRACE(selector);
    queries_ = 0;
    const TqmStrings message = SignedMessage(selector);
    EXPECT_EQ(Verify(message), kDkimKeyRequired);
    EXPECT_EQ(Verify(message), kDkimKeyRequired);
    EXPECT_EQ(queries_, 1);
    now_ += 60s;
    EXPECT_EQ(Verify(message), kDkimKeyRequired);
    EXPECT_EQ(queries_, 2);
  }
  // The zone's SOA allows 120 s; a shorter own limit wins, a longer one not.
  dkim_.KeyCache().SetNegativeTtl(600);
  queries_ = 0;
  const TqmStrings message = SignedMessage("missing");
  EXPECT_EQ(Verify(message), kDkimKeyRequired);
  now_ += 119s;
  EXPECT_EQ(Verify(message), kDkimKeyRequired);
  EXPECT_EQ(queries_, 1);
  now_ += 1s;
  EXPECT_EQ(Verify(message), kDkimKeyRequired);
  EXPECT_EQ(queries_, 2);
}

TEST_F(DkimKeyCache, FailedLookupIsKeptUntilCleared) {
  const TqmStrings message = SignedMessage("short");
  // A port where nobody answers: one wait for the run, not one a message.
  dkim_.DnsQuery().SetPort(testsupport::FreeUdpPort());
  dkim_.DnsQuery().SetTimeOut(200);
  EXPECT_EQ(Verify(message), kDkimKeyLookupFailed);
  EXPECT_EQ(Verify(message), kDkimKeyLookupFailed);
  EXPECT_EQ(queries_, 1);
  EXPECT_EQ(dkim_.KeyCache().RecordCount(), 1);
  dkim_.DnsQuery().SetPort(nsd_->Port());
  EXPECT_EQ(Verify(message), kDkimKeyLookupFailed);
  EXPECT_EQ(queries_, 1);
  dkim_.KeyCache().Clear();
  EXPECT_EQ(Verify(message), 0);
  EXPECT_EQ(queries_, 2);
}

TEST_F(DkimKeyCache, SwitchedOffEveryMessageIsLookedUp) {
  const TqmStrings message = SignedMessage("long");
  EXPECT_EQ(Verify(message), 0);
  dkim_.SetUseKeyCache(false);
  EXPECT_EQ(dkim_.KeyCache().RecordCount(), 0);
  EXPECT_EQ(Verify(message), 0);
  EXPECT_EQ(Verify(message), 0);
  EXPECT_EQ(queries_, 3);
  EXPECT_EQ(dkim_.KeyCache().KeyCount(), 0);
}

TEST_F(DkimKeyCache, KeyHandlerComesBeforeTheCache) {
  const TqmStrings message = SignedMessage("long");
  EXPECT_EQ(Verify(message), 0);
  // A handler's key (here the wrong one) is used although the right record
  // is kept; no query is sent for it.
  const std::string other = TqmNsdPeer::KeyRecord("rsa2048");
  const TqmByteArray otherKey =
      TqmEncoder::DecodeBytes(other.substr(other.find("p=") + 2), TqmEncodeMethod::cmBase64);
  dkim_.OnGetPublicKey = [&otherKey](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) {
    key = otherKey;
  };
  EXPECT_EQ(Verify(message), 1);
  EXPECT_EQ(queries_, 1);
  // A handler that hands back nothing leaves the key to the cache.
  dkim_.OnGetPublicKey = [](TqmDkim&, TqmDkimSignature&, TqmByteArray&) {};
  EXPECT_EQ(Verify(message), 0);
  EXPECT_EQ(queries_, 1);
}

// Verifiers on several threads sharing their key records: one query per
// record between them, even when they all ask at the same moment, and a
// lookup that fails is asked again by the next verifier that needs it.
TEST_F(DkimKeyCache, SharedRecordsAreLookedUpOnceAcrossThreads) {
  constexpr int kThreads = 6;
  for (const char* selector : {"long", "missing"}) {
    SCOPED_TRACE(selector);
    TqmDkimKeyCache shared;
    std::atomic<int> queries = 0;
    std::atomic<int> verified = 0;
    const TqmStrings message = SignedMessage(selector);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        TqmDkim dkim;
        dkim.SetSharedKeyRecords(&shared);
        dkim.DnsQuery().SetServer("127.0.0.1");
        dkim.DnsQuery().SetPort(nsd_->Port());
        dkim.DnsQuery().OnSendPacket = [&](TqmDnsQuery&, TqmMemoryStream&) { ++queries; };
        start.arrive_and_wait();
        try {
          dkim.Verify(message);
          ++verified;
        } catch (const EqmDkimError&) {
        }
        // The record is not this verifier's: the second message asks nobody.
        EXPECT_EQ(dkim.KeyCache().RecordCount(), 0);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(shared.RecordCount(), 1);
    EXPECT_EQ(verified, std::string_view(selector) == "long" ? kThreads : 0);
  }

  TqmDkimKeyCache shared;
  TqmDkim first, second;
  for (TqmDkim* dkim : {&first, &second}) {
    dkim->SetSharedKeyRecords(&shared);
    dkim->DnsQuery().SetServer("127.0.0.1");
    dkim->DnsQuery().SetPort(testsupport::FreeUdpPort());
    dkim->DnsQuery().SetTimeOut(200);
  }
  const TqmStrings message = SignedMessage("short");
  EXPECT_THROW(first.Verify(message), EqmDkimError);
  second.DnsQuery().SetPort(nsd_->Port());
  EXPECT_NO_THROW(second.Verify(message));
  EXPECT_EQ(shared.RecordCount(), 1);
}

}  // namespace
}  // namespace qm
