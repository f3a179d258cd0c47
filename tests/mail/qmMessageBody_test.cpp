/*
 * Tests how TqmMailMessage splits loaded source lines into message bodies: which file name an
 * attachment gets, which body class is chosen, how decoding errors follow the error-processing
 * mode, how line breaks end up in stored data, what save handlers may change, how bodies are
 * copied, and how odd or deeply nested sources load. Most tests build lines with Lines or
 * PartMessage, call LoadFromLines, then inspect Bodies() or the data SavedAttachments collected.
 */
#include "mail/qmMessageBody.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "mail/qmMailMessage.h"
#include "qmMailTestSupport.h"

namespace qm {
namespace {

using test::BodyAs;
using test::Lines;
using test::SavedAttachments;

// A two-part message whose second part has the given header and data.
TqmStrings PartMessage(const std::string& partHeader, const std::string& data = "data") {
  // The first part is plain text "first", so the part under test is always body 1, and its data is
  // followed directly by the closing boundary.
  return Lines(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
      "first\n--b\n" +
      partHeader + "\n\n" + data + "\n--b--");
}

TEST(AttachmentBody, FileNameRules) {
  // The expected names show the rules: filename* beats filename, filename beats name, an
  // image-free part with only Content-Description gets it plus ".dat" unless it already has an
  // extension, "/", ":" and "?" become "_", a trailing dot is dropped, and no name at all gives
  // "".
  struct Case {
    const char* name;
    std::string header;
    std::string fileName;
  } cases[] = {
      {"RFC 2231 filename*",
       "Content-Type: application/octet-stream\n"
       "Content-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9.txt",
       "été.txt"},
      {"RFC 2231 pieces",
       "Content-Disposition: attachment;\n filename*0*=iso-8859-1''r%E9sum;\n"
       " filename*1*=%E9.doc",
       "résumé.doc"},
      {"filename* before filename",
       "Content-Disposition: attachment; filename=\"plain.txt\"; filename*=utf-8''x%C3%A9.txt",
       "xé.txt"},
      {"filename before name",
       "Content-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: attachment; "
       "filename=\"b.pdf\"",
       "b.pdf"},
      {"filename in Content-Type", "Content-Type: application/pdf; filename=c.pdf", "c.pdf"},
      {"encoded-word filename",
       "Content-Type: application/octet-stream\n"
       "Content-Disposition: attachment; filename=\"=?utf-8?B?w6l0w6kudHh0?=\"",
       "été.txt"},
      {"description of seven letters",
       "Content-Type: application/octet-stream\n"
       "Content-Description: invoice",
       "invoice.dat"},
      {"description with an extension",
       "Content-Type: application/octet-stream\n"
       "Content-Description: scan.pdf",
       "scan.pdf"},
      {"description made valid",
       "Content-Type: application/octet-stream\n"
       "Content-Description: a/b: c",
       "a_b_ c.dat"},
      {"name with colon and question mark",
       "Content-Type: application/octet-stream; name=\"what?: now.txt\"", "what__ now.txt"},
      {"name* extended", "Content-Type: application/octet-stream; name*=utf-8''na%C3%AFve.txt",
       "naïve.txt"},
      {"name ending in a dot", "Content-Type: application/octet-stream; name=\"odd.\"", "odd"},
      {"no name at all", "Content-Type: application/zip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    // A fresh message per case, so no body or name carries over.
    message.LoadFromLines(PartMessage(c.header));
    // ASSERT rather than EXPECT, so BodyAs never reads a body 1 that is absent.
    ASSERT_EQ(message.Bodies().Count(), 2u);
    EXPECT_EQ(BodyAs<TqmAttachmentBody>(message.Bodies(), 1).FileName(), c.fileName);
  }
}

TEST(AttachmentBody, ContentIdAndImageNames) {
  TqmMailMessage message;
  message.LoadFromLines(
      PartMessage("Content-Type: application/octet-stream; name=x.bin\n"
                  "Content-ID: <part1@example.com>"));
  // The angle brackets around the Content-ID are stripped.
  EXPECT_EQ(BodyAs<TqmAttachmentBody>(message.Bodies(), 1).ContentID(), "part1@example.com");

  // An image takes its name from "name" only, even when filename says otherwise.
  message.LoadFromLines(
      PartMessage("Content-Type: image/jpeg; name=photo.jpg\n"
                  "Content-Disposition: inline; filename=other.jpg\n"
                  "Content-ID: <img>"));
  // An image part with an inline disposition gets the image body class.
  auto& image = BodyAs<TqmImageBody>(message.Bodies(), 1);
  EXPECT_EQ(image.FileName(), "photo.jpg");
  EXPECT_EQ(image.ContentID(), "img");
  EXPECT_EQ(image.ContentType(), "image/jpeg");
}

TEST(MessageBodies, FactoriesChooseTheBodyClass) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string disposition;
    // Class expected when the type sits inside a multipart message; outside one, multipart,
    // non-attached images and unknown types fall back to a text body, while type names compare in
    // any letter case.
    const std::type_info& part;    // as a part of a multipart message
    const std::type_info& single;  // as the whole message
  } cases[] = {
      {"multipart", "multipart/related", "", typeid(TqmMultipartBody), typeid(TqmTextBody)},
      {"image inline", "image/gif", "inline", typeid(TqmImageBody), typeid(TqmTextBody)},
      {"image without disposition", "image/gif", "", typeid(TqmImageBody), typeid(TqmTextBody)},
      {"image attached", "image/gif", "attachment", typeid(TqmAttachmentBody),
       typeid(TqmAttachmentBody)},
      {"text attached", "text/plain", "attachment", typeid(TqmAttachmentBody),
       typeid(TqmAttachmentBody)},
      {"application", "application/json", "", typeid(TqmAttachmentBody), typeid(TqmAttachmentBody)},
      {"audio", "audio/ogg", "", typeid(TqmAttachmentBody), typeid(TqmAttachmentBody)},
      {"video", "Video/MP4", "", typeid(TqmAttachmentBody), typeid(TqmAttachmentBody)},
      {"message", "message/delivery-status", "", typeid(TqmAttachmentBody),
       typeid(TqmAttachmentBody)},
      {"text in any case", "TEXT/Calendar", "", typeid(TqmTextBody), typeid(TqmTextBody)},
      {"unknown type", "x-unknown/thing", "", typeid(TqmAttachmentBody), typeid(TqmTextBody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every header carries boundary=inner; only the multipart case uses it, and the data given
    // below is a valid inner part for it.
    std::string header = "Content-Type: " + c.contentType + "; boundary=inner";
    if (!c.disposition.empty()) header += "\nContent-Disposition: " + c.disposition;
    TqmMailMessage message;
    message.LoadFromLines(PartMessage(header, "--inner\nContent-Type: text/plain\n\nx\n--inner--"));
    ASSERT_EQ(message.Bodies().Count(), 2u);
    EXPECT_EQ(typeid(message.Bodies()[1]), c.part);

    // The same message object is reloaded, and the count of 1 shows the earlier bodies are
    // replaced, not added to.
    message.LoadFromLines(Lines(header + "\n\nsome data"));
    ASSERT_EQ(message.Bodies().Count(), 1u);
    EXPECT_EQ(typeid(message.Bodies()[0]), c.single);
  }

  TqmMailMessage message;
  // A part with no header lines at all still becomes a single attachment body.
  message.LoadFromLines(
      Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nno header\n--b--"));
  ASSERT_EQ(message.Bodies().Count(), 1u);
  EXPECT_EQ(typeid(message.Bodies()[0]), typeid(TqmAttachmentBody));
}

TEST(MessageBody, DecodingErrorsFollowErrorProcessing) {
  // The middle data line is not valid base64, so each error mode is tried on the same source.
  const TqmStrings source = PartMessage(
      "Content-Type: application/octet-stream; name=x.bin\nContent-Transfer-Encoding: base64",
      "QUJD\n!!!!\nREVG");
  struct Case {
    const char* name;
    TqmMessageErrorProcessing mode;
    std::string data;
  } cases[] = {
      {"extract maximum data", TqmMessageErrorProcessing::meExtractMaximumData, "ABC"},
      {"ignore keeps the raw text", TqmMessageErrorProcessing::meIgnore, "QUJD\r\n!!!!\r\nREVG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    SavedAttachments saved(message);
    message.SetErrorProcessing(c.mode);
    message.LoadFromLines(source);
    EXPECT_EQ(saved.files["x.bin"], c.data);
  }

  TqmMailMessage message;
  SavedAttachments saved(message);
  message.SetErrorProcessing(TqmMessageErrorProcessing::meStop);
  // meStop throws EqmEncoderError out of LoadFromLines, yet bodies already built stay, including
  // the failing part with its header values.
  EXPECT_THROW(message.LoadFromLines(source), EqmEncoderError);
  // The part that failed is there with its header values.
  ASSERT_EQ(message.Bodies().Count(), 2u);
  EXPECT_EQ(BodyAs<TqmAttachmentBody>(message.Bodies(), 1).FileName(), "x.bin");

  // A text part under meIgnore keeps its raw lines as text.
  TqmMailMessage text;
  text.SetErrorProcessing(TqmMessageErrorProcessing::meIgnore);
  // With no Content-Type the whole message is a text body, and meIgnore leaves its undecoded lines
  // as they came.
  text.LoadFromLines(Lines("Content-Transfer-Encoding: base64\n\nQUJD\n!!!!"));
  EXPECT_EQ(BodyAs<TqmTextBody>(text.Bodies(), 0).Strings(), (TqmStrings{"QUJD", "!!!!"}));
}

TEST(MessageBody, DataLosesExactlyOneLineBreak) {
  // The break before the boundary line belongs to the boundary: data "line\n" ends with an empty
  // line, so only one CRLF survives, as "line\r\n"; stored breaks are CRLF.
  struct Case {
    const char* name;
    std::string data;
    std::string stored;
  } cases[] = {
      {"one line", "line", "line"},
      {"ends in an empty line", "line\n", "line\r\n"},
      {"ends in two empty lines", "line\n\n", "line\r\n\r\n"},
      {"only an empty line", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    SavedAttachments saved(message);
    message.LoadFromLines(PartMessage("Content-Type: application/octet-stream; name=f", c.data));
    EXPECT_EQ(saved.files["f"], c.stored);
  }
}

// Without an OnSaveAttachment handler nothing sets handled, so OnAttachmentSaved never fires and
// the body keeps only its header values and sizes.
TEST(MessageBody, AttachmentWithoutHandlerKeepsHeaderAndSizesOnly) {
  TqmMailMessage message;
  int saved = 0;
  int added = 0;
  message.OnAttachmentSaved = [&](TqmMailMessage&, TqmAttachmentBody&, const std::string&,
                                  TqmStream&) { ++saved; };
  message.OnDataAdded = [&](TqmMailMessage&, TqmMessageBody& body, TqmStream&) {
    // OnDataAdded fires for the text part "first" only, never for the undecoded attachment.
    EXPECT_NE(dynamic_cast<TqmTextBody*>(&body), nullptr);
    ++added;
  };
  message.LoadFromLines(
      PartMessage("Content-Type: application/pdf; name=r.pdf\nContent-Transfer-Encoding: base64",
                  "JVBERi0xLjQgZmFrZSByZXBv\ncnQA/xA="));
  auto& pdf = BodyAs<TqmAttachmentBody>(message.Bodies(), 1);
  EXPECT_EQ(pdf.FileName(), "r.pdf");
  EXPECT_EQ(pdf.Encoding(), TqmEncodeMethod::cmBase64);
  // 36 matches the encoded lines of 24 and 8 characters plus two for each of the two lines.
  EXPECT_EQ(pdf.EncodedSize(), 36);
  EXPECT_EQ(pdf.EncodedLines(), 2);
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(added, 1);
}

TEST(MessageBody, SaveHandlerMayRenameTheFile) {
  TqmMailMessage message;
  message.OnSaveAttachment = [](TqmMailMessage&, TqmAttachmentBody&, std::string& fileName,
                                std::unique_ptr<TqmStream>& data, bool& handled) {
    EXPECT_EQ(fileName, "a.txt");
    // The handler may rename the file; both the body's FileName and the name passed to
    // OnAttachmentSaved take the new one.
    fileName = "renamed.txt";
    data = std::make_unique<TqmMemoryStream>();
    handled = true;
  };
  std::string savedAs;
  message.OnAttachmentSaved = [&](TqmMailMessage&, TqmAttachmentBody&, const std::string& name,
                                  TqmStream&) { savedAs = name; };
  message.LoadFromLines(PartMessage("Content-Type: application/octet-stream; name=a.txt"));
  EXPECT_EQ(BodyAs<TqmAttachmentBody>(message.Bodies(), 1).FileName(), "renamed.txt");
  EXPECT_EQ(savedAs, "renamed.txt");
}

TEST(MessageBodies, AssignCopiesEveryBodyAsItsOwnClass) {
  TqmMailMessage source;
  source.LoadFromLines(PartMessage("Content-Type: multipart/alternative; boundary=i",
                                   "--i\nContent-Type: text/html\n\n<p>x</p>\n--i--"));
  TqmMailMessage copy;
  int changes = 0;
  copy.OnChanged = [&](TqmMailMessage&) { ++changes; };
  // SetBodies copies each body as its own class, nested ones included, keeps DataStart, and fires
  // OnChanged once for the whole assignment.
  copy.SetBodies(source.Bodies());
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(copy.Bodies().Count(), 2u);
  EXPECT_EQ(BodyAs<TqmTextBody>(copy.Bodies(), 0).Strings(), TqmStrings{"first"});
  auto& nested = BodyAs<TqmMultipartBody>(copy.Bodies(), 1);
  EXPECT_EQ(nested.ContentType(), "multipart/alternative");
  EXPECT_EQ(nested.Boundary(), "i");
  ASSERT_EQ(nested.Bodies().Count(), 1u);
  EXPECT_EQ(BodyAs<TqmTextBody>(nested.Bodies(), 0).Strings(), TqmStrings{"<p>x</p>"});
  EXPECT_EQ(nested.Bodies()[0].DataStart(),
            BodyAs<TqmMultipartBody>(source.Bodies(), 1).Bodies()[0].DataStart());

  // Delete fires OnChanged once more and moves the multipart body up to index 0.
  copy.Bodies().Delete(0);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(typeid(copy.Bodies()[0]), typeid(TqmMultipartBody));
}

TEST(MailMessageLoad, OddSourcesLoadWithoutError) {
  std::string deep = "Content-Type: multipart/mixed; boundary=b0\n\n";
  // Level n opens boundary b(n) inside b(n-1), giving 3000 nested multipart parts with one text
  // part at the bottom.
  for (int level = 1; level <= 3000; ++level)
    deep += "--b" + std::to_string(level - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(level) + "\n\n";
  deep += "--b3000\nContent-Type: text/plain\n\ninnermost";
  struct Case {
    const char* name;
    TqmStrings lines;
  } cases[] = {
      {"no lines", {}},
      {"one empty line", {""}},
      {"header without end", Lines("Subject: x\nFrom: y")},
      {"boundary on the last line", Lines("Content-Type: multipart/mixed; boundary=b\n\n--b")},
      {"part header to the end",
       Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain")},
      {"closing boundary only", Lines("Content-Type: multipart/mixed; boundary=b\n\n--b--")},
      {"empty boundary", Lines("Content-Type: multipart/mixed; boundary=\"\"\n\n--\n\nx\n----")},
      {"uuencode begin at the end", Lines("Subject: x\n\nbegin 644 a.bin")},
      {"bad uuencode data", Lines("Subject: x\n\nbegin 644 a.bin\n\xff\xfe\x01\nend")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    SavedAttachments saved(message);
    // Only the absence of a throw is checked; SavedAttachments is installed so attachment data
    // paths run too.
    EXPECT_NO_THROW(message.LoadFromLines(c.lines));
  }

  // Nesting stops at a fixed depth: each level copies its content, so
  // parsing them all would cost time and memory by the square of the depth.
  TqmMailMessage message;
  message.LoadFromLines(Lines(deep));
  int levels = 0;
  // Counts nested multipart bodies along the first-body chain, stopping at a non-multipart body or
  // an empty list.
  for (const TqmMessageBodies* bodies = &message.Bodies(); bodies->Count() > 0; ++levels) {
    auto* multipart = dynamic_cast<TqmMultipartBody*>(&(*bodies)[0]);
    if (multipart == nullptr) break;
    bodies = &multipart->Bodies();
  }
  // 21 levels shows the nesting is cut off long before the 3000 in the source.
  EXPECT_EQ(levels, 21);
}

}  // namespace
}  // namespace qm
