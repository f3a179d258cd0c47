#pragma once

#include "text/qmLink.h"
#include "text/qmMessageSource.h"

namespace qm {

// What checks a message as it is loaded: a mail message links to one
// without knowing what it checks (the DKIM verifier implements it), so the
// mail layer needs no layer above the text one.
class TqmMessageVerifier : public TqmLinkTarget {
 public:
  // Checks source; raises what the check finds fatal to the message.
  virtual void Verify(const TqmMessageSource& source) = 0;

 protected:
  ~TqmMessageVerifier() override = default;
};

}  // namespace qm
