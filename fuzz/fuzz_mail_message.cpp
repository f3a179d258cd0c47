// A whole message loaded into parts and composed back into lines. Attachments
// are decoded into memory and never read from or written to files. The
// input's length picks the error processing, so that every mode is reached.

#include "fuzzSupport.h"
#include "mail/qmMailMessage.h"
#include "mail/qmMessageBody.h"

using namespace qm;

namespace {

const TqmMessageErrorProcessing kModes[] = {TqmMessageErrorProcessing::meExtractMaximumData,
                                            TqmMessageErrorProcessing::meIgnore,
                                            TqmMessageErrorProcessing::meStop};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TqmStrings lines = fuzz::SplitLines(fuzz::AsText(data, size));
  TqmMailMessage message;
  message.SetErrorProcessing(kModes[size % 3]);
  message.OnSaveAttachment = [](TqmMailMessage&, TqmAttachmentBody&, std::string&,
                                std::unique_ptr<TqmStream>& stream, bool& handled) {
    stream = std::make_unique<TqmMemoryStream>();
    handled = true;
  };
  message.OnLoadAttachment = [](TqmMailMessage&, TqmAttachmentBody&, std::string&,
                                std::unique_ptr<TqmStream>& stream, bool& handled) {
    stream = std::make_unique<TqmMemoryStream>("attachment");
    handled = true;
  };
  fuzz::Tolerate([&] { message.LoadFromLines(lines); });
  (void)message.Attachments();
  (void)message.Images();
  fuzz::Tolerate([&] {
    TqmStrings composed;
    message.ComposeBodies(composed);
  });
  return 0;
}
