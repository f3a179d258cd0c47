/*
 * Round-trip tests for composing mail. Each test builds a TqmMailMessage with bodies, turns it
 * into source lines with the Compose helper, loads those lines into a second message and compares
 * the parts, file names and attachment bytes. Attachment data reaches the composer only through
 * the OnLoadAttachment handler that ServeAttachments installs. It comes back through
 * SavedAttachments, which records what the loader hands over for each name. TempDir supplies real
 * files for the tests that compose from a path on disk, and the last two tests check
 * WriteContentType on its own and the boundary it names, which ComposeBodies must then reuse.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "qmMailTestSupport.h"
#include "text/qmMailHeader.h"

namespace qm {
namespace {

using test::BodyAs;
using test::Joined;
using test::SavedAttachments;

// The length is given because the literal holds a NUL; built from the pointer alone, the string
// would stop there. With NUL, control and high bytes in it, the data comes back intact only
// through an encoding that keeps every byte.
const std::string kPdf("%PDF-1.4\0\x01\x02\xff binary", 18);
// Sixteen bytes are counted out for the same reason: the literal contains NULs, and also a CR LF
// pair that must come back as bytes, not as a line break.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Serves attachment data by file name, as an application would.
void ServeAttachments(TqmMailMessage& message, std::map<std::string, std::string> files) {
  // The map is captured by value, so the handler keeps the data after this function returns, and
  // the caller's map may go away.
  message.OnLoadAttachment = [files](TqmMailMessage&, TqmAttachmentBody&, std::string& fileName,
                                     std::unique_ptr<TqmStream>& data, bool& handled) {
    const auto found = files.find(fileName);
    // An unknown name returns with handled left as the caller passed it and data untouched.
    if (found == files.end()) return;
    // The whole content is copied into a memory stream, which the message takes over through the
    // unique_ptr.
    data = std::make_unique<TqmMemoryStream>(found->second);
    handled = true;
  };
}

// Header (Content-Type and MIME-Version) and composed bodies: a whole source.
// The bodies go first: composing them fixes the boundary the header names.
TqmStrings Compose(TqmMailMessage& message) {
  TqmStrings bodies;
  message.ComposeBodies(bodies);
  TqmStrings lines;
  // The field list takes the message's charset, line width and header encoding, so the fields are
  // written as the message itself would write them.
  TqmMailHeaderFieldList header(message.CharSet(), message.CharsPerLine(),
                                message.GetHeaderEncoding());
  // Parsing the empty vector ties the field list to lines, so the fields added below are written
  // into it. That is why lines already holds the header when the bodies are appended after it.
  header.Parse(0, &lines);
  header.AddField("MIME-Version", "1.0");
  message.WriteContentType(header);
  // The empty line that ends the header separates it from the bodies in the composed source.
  header.AddEndOfHeader();
  lines.insert(lines.end(), bodies.begin(), bodies.end());
  return lines;
}

// A temporary directory of the test's own, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The process id and a per-process counter keep the names apart between test programs running
    // at once and between TempDirs in one run.
    path_ = std::filesystem::temp_directory_path() /
            ("qm-mail-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // create_directories throws std::filesystem::filesystem_error if the directory cannot be made,
    // which fails the test before any file is written.
    std::filesystem::create_directories(path_);
  }
  // remove_all deletes the files written into the directory as well. It also runs when an ASSERT
  // ends the test early, since the object leaves scope.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) const {
    const auto file = path_ / name;
    // Binary mode writes the bytes exactly as given. The temporary stream is flushed and closed at
    // the end of the statement, before the path is returned.
    std::ofstream(file, std::ios::binary) << data;
    return file.string();
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The message gets four top-level bodies: a text, a nested alternative holding plain and HTML, a
// PDF attachment and an inline image. The alternative counts as one body of the outer message.
TEST(MailCompose, MultipartRoundTrip) {
  TqmMailMessage message;
  message.SetContentType("multipart/mixed");
  ServeAttachments(message, {{"report.pdf", kPdf}, {"logo.png", kPng}});

  auto& text = message.Bodies().Add<TqmTextBody>();
  // The umlauts and a line wider than the line width make this text need quoted-printable. The
  // check right after shows the encoding is settled as soon as the strings are set, before any
  // composing.
  text.SetStrings({"Grüße aus Köln,", "",
                   "a line that is long enough to need a soft break in "
                   "quoted-printable because it runs past the width"});
  EXPECT_EQ(text.Encoding(), TqmEncodeMethod::cmQuotedPrintable);

  auto& alternative = message.Bodies().Add<TqmMultipartBody>();
  alternative.SetContentType("multipart/alternative");
  alternative.Bodies().Add<TqmTextBody>().SetStrings({"plain"});
  auto& html = alternative.Bodies().Add<TqmTextBody>();
  html.SetContentType("text/html");
  html.SetStrings({"<b>bold</b>"});

  auto& pdf = message.Bodies().Add<TqmAttachmentBody>();
  pdf.SetContentType("application/pdf");
  pdf.SetFileName("report.pdf");
  // Base64 is chosen before any data has been served, so it follows from what was set on the body,
  // not from the bytes.
  EXPECT_EQ(pdf.Encoding(), TqmEncodeMethod::cmBase64);
  auto& logo = message.Bodies().Add<TqmImageBody>();
  logo.SetFileName("logo.png");
  // No content type was set on the image body; image/png is derived by the body itself.
  EXPECT_EQ(logo.ContentType(), "image/png");
  // rfind with position 0 can only match at the start, so this is a prefix test: the Content-ID
  // begins with the file name and an at sign.
  EXPECT_EQ(logo.ContentID().rfind("logo.png@", 0), 0u);

  const TqmStrings lines = Compose(message);
  // The last composed line must be the closing delimiter, built from the same boundary the header
  // names.
  EXPECT_EQ(lines.back(), "--" + message.Boundary() + "--");

  TqmMailMessage loaded;
  SavedAttachments saved(loaded);
  loaded.LoadFromLines(lines);
  ASSERT_EQ(loaded.Bodies().Count(), 4u) << Joined(lines);
  auto& text2 = BodyAs<TqmTextBody>(loaded.Bodies(), 0);
  EXPECT_EQ(text2.Strings(), text.Strings());
  // The message charset was never set, so the text comes back in the default charset, the one the
  // WriteContentType test also shows.
  EXPECT_EQ(text2.CharSet(), "iso-8859-1");
  auto& alternative2 = BodyAs<TqmMultipartBody>(loaded.Bodies(), 1);
  EXPECT_EQ(alternative2.ContentType(), "multipart/alternative");
  ASSERT_EQ(alternative2.Bodies().Count(), 2u);
  // Index 1 is the HTML alternative; both its text and its content type survive the nesting.
  EXPECT_EQ(BodyAs<TqmTextBody>(alternative2.Bodies(), 1).Strings(), TqmStrings{"<b>bold</b>"});
  EXPECT_EQ(BodyAs<TqmTextBody>(alternative2.Bodies(), 1).ContentType(), "text/html");
  auto& pdf2 = BodyAs<TqmAttachmentBody>(loaded.Bodies(), 2);
  EXPECT_EQ(pdf2.FileName(), "report.pdf");
  EXPECT_EQ(pdf2.ContentType(), "application/pdf");
  // saved.files holds what the loader handed to the handler under each name. The comparison covers
  // the NUL and high bytes.
  EXPECT_EQ(saved.files["report.pdf"], kPdf);
  auto& logo2 = BodyAs<TqmImageBody>(loaded.Bodies(), 3);
  EXPECT_EQ(logo2.ContentID(), logo.ContentID());
  EXPECT_EQ(saved.files["logo.png"], kPng);
}

TEST(MailCompose, NonAsciiAttachmentNamesRoundTrip) {
  // Both ways of writing a non-ASCII file name into a header are tried: extended parameter items
  // and encoded words.
  for (const bool extensions : {false, true}) {
    SCOPED_TRACE(extensions ? "with extended items" : "encoded words");
    TqmMailMessage message;
    message.SetContentType("multipart/mixed");
    // With utf-8, the name's umlauts can be written in either form.
    message.SetCharSet("utf-8");
    message.SetUseHeaderEncodingExtensions(extensions);
    const std::string name = "Übersicht über die Änderungen im Jahr 2026 und danach.txt";
    ServeAttachments(message, {{name, "data"}});
    message.Bodies().Add<TqmAttachmentBody>().SetFileName(name);

    TqmMailMessage loaded;
    SavedAttachments saved(loaded);
    loaded.LoadFromLines(Compose(message));
    ASSERT_EQ(loaded.Bodies().Count(), 1u);
    // The whole name must come back intact, however the header parameter was folded or split.
    EXPECT_EQ(BodyAs<TqmAttachmentBody>(loaded.Bodies(), 0).FileName(), name);
    EXPECT_EQ(saved.files[name], "data");
  }
}

// Mended: an attachment added before OnLoadAttachment was set kept an
// undecided encoding and went out as "7bit" with its raw bytes. Data ending
// in line breaks lost one on reload, whatever the encoding. Data with a bare
// CR or LF (at its end too) set to go out as 8bit came back with CR LF there.
TEST(MailCompose, AttachmentDataComesBackExactly) {
  // The first case's literal is split after the \x02 escape because a hex escape takes every
  // following hex digit; unsplit, "\x02da" would read as one escape. Its length of 12 is given
  // because the data starts with a NUL.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"NUL, controls and trailing line breaks", std::string("\0\x01\x02"
                                                             "data\x7F\r\n\r\n",
                                                             12)},
      {"text ending in a line break", "line one\r\nline two\r\n"},
      {"text ending in two line breaks", "line\r\n\r\n"},
      {"text without a final line break", "line one\r\nline two"},
      {"only a line break", "\r\n"},
      {"8-bit text ending in a line break", "caf\xE9 na\xEFve\r\n"},
      {"long line", std::string(300, 'x') + "\r\n"},
      {"bare LF line ends", "one\ntwo\n"},
      {"bare CR", "one\rtwo"},
      {"ending in a lone CR", "one\r"},
      {"only a CR", "\r"},
      {"ending in CR CR", "one\r\r"},
      {"ending in LF CR", "one\n\r"},
      {"ending in CR CR LF", "one\r\r\n"},
      {"ending in a lone LF", "one\n"},
      {"only an LF", "\n"},
      {"binary ending in a lone CR", std::string("\0\x01\xFF\r", 4)},
      {"binary ending in CR LF", std::string("\0\x01\xFF\r\n", 5)},
      {"binary ending in a lone LF", std::string("\0\x01\xFF\n", 4)},
  };
  // The encoding as the caller set it; none leaves it to the data.
  const TqmEncodeMethod presets[] = {TqmEncodeMethod::cmNone, TqmEncodeMethod::cmBase64,
                                     TqmEncodeMethod::cmQuotedPrintable, TqmEncodeMethod::cm8Bit};
  // This runs 2 handler orders times 4 presets times 19 cases, 152 compose-and-load runs. With the
  // handler set later, the body's encoding can only be settled at compose time, once the data is
  // served.
  for (const bool handlerFirst : {false, true}) {
    for (const TqmEncodeMethod preset : presets) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (handlerFirst ? ", handler first" : ", handler later") +
                     ", preset " + TransferEncodingName(preset));
        TqmMailMessage message;
        message.SetContentType("multipart/mixed");
        if (handlerFirst) ServeAttachments(message, {{"data.bin", c.data}});
        auto& body = message.Bodies().Add<TqmAttachmentBody>();
        body.SetFileName("data.bin");
        // cmNone is never set explicitly, so that preset leaves the choice to the body.
        if (preset != TqmEncodeMethod::cmNone) body.SetEncoding(preset);
        // A text body follows the attachment, so the check on it shows the attachment's last line
        // break neither ran into the next part nor swallowed it.
        message.Bodies().Add<TqmTextBody>().SetStrings({"after"});
        if (!handlerFirst) ServeAttachments(message, {{"data.bin", c.data}});

        const TqmStrings lines = Compose(message);
        const std::string composed = Joined(lines);
        // With no preset, data holding a NUL or a \x01 byte must go out as base64. The explicit
        // length 2 keeps the NUL in the set of bytes searched for.
        if (preset == TqmEncodeMethod::cmNone &&
            c.data.find_first_of(std::string("\0\x01", 2)) != std::string::npos) {
          EXPECT_NE(composed.find("Content-Transfer-Encoding: base64"), std::string::npos)
              << composed;
        }
        TqmMailMessage loaded;
        SavedAttachments saved(loaded);
        loaded.LoadFromLines(lines);
        ASSERT_EQ(loaded.Bodies().Count(), 2u) << composed;
        // Equality is byte for byte, with trailing line breaks and lone CRs included.
        EXPECT_EQ(saved.files["data.bin"], c.data) << composed;
        EXPECT_EQ(BodyAs<TqmTextBody>(loaded.Bodies(), 1).Strings(), TqmStrings{"after"});
      }
    }
  }
}

// Each text comes back line for line; texts ending in empty lines lost the
// last of them.
TEST(MailCompose, TextBodiesComeBackLineForLine) {
  // The cases include lines that look like transfer syntax (a lone dot, a leading double hyphen,
  // an escaped equals sign), trailing blanks, a 300-character line, UTF-8 bytes and trailing empty
  // lines.
  const TqmStrings cases[] = {
      {"one line"},         {"", "after an empty line"},
      {"a", "", "b"},       {"trailing blanks  "},
      {"caf\xC3\xA9"},      {"."},
      {"--not-a-boundary"}, {std::string(300, 'x')},
      {"=3D", "a\tb"},      {"a", ""},
      {"a", "", ""},        {"", ""},
  };
  for (const TqmStrings& strings : cases) {
    TqmMailMessage message;
    message.SetCharSet("utf-8");
    message.SetContentType("multipart/mixed");
    message.Bodies().Add<TqmTextBody>().SetStrings(strings);
    // A second body follows, so the first one ends at a delimiter rather than at the end of the
    // message.
    message.Bodies().Add<TqmTextBody>().SetStrings({"second"});
    const TqmStrings lines = Compose(message);
    TqmMailMessage loaded;
    loaded.LoadFromLines(lines);
    ASSERT_EQ(loaded.Bodies().Count(), 2u) << Joined(lines);
    EXPECT_EQ(BodyAs<TqmTextBody>(loaded.Bodies(), 0).Strings(), strings) << Joined(lines);
    EXPECT_EQ(BodyAs<TqmTextBody>(loaded.Bodies(), 1).Strings(), TqmStrings{"second"});
  }
}

TEST(MailCompose, UuencodedRoundTrip) {
  TqmMailMessage message;
  // Without MIME, the bodies are written in line, and an attachment becomes a begin/end block.
  message.SetMessageFormat(TqmMessageFormat::mfUUencode);
  ServeAttachments(message, {{"dir/prog.bin", kPdf}});
  message.Bodies().Add<TqmTextBody>().SetStrings({"See the file."});
  message.Bodies().Add<TqmAttachmentBody>().SetFileName("dir/prog.bin");

  TqmStrings lines;
  message.ComposeBodies(lines);
  // The begin line carries mode 644 and only the last part of the name; the directory is left out.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "begin 644 prog.bin"), lines.end());
  EXPECT_EQ(lines.back(), "end");

  // A minimal header with no MIME fields, plus its empty line, goes in front of the bodies, so the
  // loader has to find the uuencoded block inside plain text.
  TqmStrings source{"Subject: uu", ""};
  source.insert(source.end(), lines.begin(), lines.end());
  TqmMailMessage loaded;
  SavedAttachments saved(loaded);
  loaded.LoadFromLines(source);
  ASSERT_EQ(loaded.Bodies().Count(), 2u) << Joined(source);
  EXPECT_EQ(BodyAs<TqmTextBody>(loaded.Bodies(), 0).Strings(), TqmStrings{"See the file."});
  // The data is saved under the bare name the begin line carried.
  EXPECT_EQ(saved.files["prog.bin"], kPdf);
}

TEST(MailCompose, AttachmentFilesAreReadByTheCallersPath) {
  TempDir dir;
  const std::string path = dir.Write("notes.bin", kPdf);
  TqmMailMessage message;
  message.SetContentType("multipart/mixed");
  // AddAttachment takes a local path. After loading, the body's file name is only the last part of
  // that path.
  auto& body = message.Bodies().AddAttachment(path);
  // Base64 is already chosen here, before Compose reads the file.
  EXPECT_EQ(body.Encoding(), TqmEncodeMethod::cmBase64);

  const TqmStrings lines = Compose(message);
  // Only the name leaves the machine, not the local path.
  EXPECT_EQ(Joined(lines).find(path), std::string::npos);
  TqmMailMessage loaded;
  SavedAttachments saved(loaded);
  loaded.LoadFromLines(lines);
  EXPECT_EQ(BodyAs<TqmAttachmentBody>(loaded.Bodies(), 0).FileName(), "notes.bin");
  EXPECT_EQ(saved.files["notes.bin"], kPdf);
}

TEST(MailCompose, MissingAttachmentFileIsReportedWhenComposing) {
  TempDir dir;
  // The directory and a sibling file exist, but the path with .missing appended names no file.
  const std::string path = dir.Write("gone.txt", "") + ".missing";
  TqmMailMessage message;
  message.SetContentType("multipart/mixed");
  message.Bodies().AddAttachment(path);  // detection does not need the file
  try {
    // The error arises only here, when the data is read, and its message names the full path.
    Compose(message);
    // This is reached only if Compose returns. Any other exception type is not caught and fails
    // the test as well.
    FAIL() << "no error";
  } catch (const EqmMailError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
}

TEST(MailCompose, NameReadFromAMessageNeverOpensALocalFile) {
  TempDir dir;
  const std::string path = dir.Write("secret.txt", "top secret");
  TqmMailMessage message;
  // The filename parameter of this loaded part is the path of a real local file with known
  // contents.
  message.LoadFromLines(
      test::Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                  "Content-Type: text/plain\nContent-Disposition: attachment; "
                  "filename=\"" +
                  path + "\"\n\nharmless\n--b--"));
  auto& body = BodyAs<TqmAttachmentBody>(message.Bodies(), 0);
  EXPECT_EQ(body.FileName(), path);
  const std::string composed = Joined(Compose(message));
  // Composing a body whose name came from a loaded message must not read the file of that name, so
  // the file's text does not appear in the output.
  EXPECT_EQ(composed.find("top secret"), std::string::npos);
  EXPECT_EQ(composed.find("dG9wIHNlY3JldA"), std::string::npos);

  // Set by the caller, the same name is read.
  body.SetFileName(path);
  // Once the same name is set through SetFileName it counts as the caller's choice: the file is
  // read and its text appears.
  EXPECT_NE(Joined(Compose(message)).find("top secret"), std::string::npos);
}

TEST(MailCompose, WriteContentType) {
  // subType ends up as the type= parameter; an empty field means no Content-Type is expected at
  // all.
  struct Case {
    const char* name;
    std::string contentType;
    std::string subType;
    TqmMessageFormat format;
    std::string field;
  } cases[] = {
      {"plain", "", "", TqmMessageFormat::mfMIME, "Content-Type: text/plain; charset=iso-8859-1"},
      {"multipart", "multipart/related", "text/html", TqmMessageFormat::mfMIME,
       "Content-Type: multipart/related; type=text/html; boundary=\"B1\""},
      {"uuencode writes nothing", "", "", TqmMessageFormat::mfUUencode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    message.SetContentType(c.contentType);
    message.SetContentSubType(c.subType);
    // A fixed boundary makes the expected field exact.
    message.SetBoundary("B1");
    message.SetMessageFormat(c.format);
    TqmStrings lines;
    // The field list is built with no charset, width 0 and no header encoding.
    TqmMailHeaderFieldList header("", 0, TqmEncodeMethod::cmNone);
    header.Parse(0, &lines);
    message.WriteContentType(header);
    // Parsing the same vector again reads back what WriteContentType wrote; the first parse only
    // bound the empty list.
    header.Parse(0, &lines);
    // With no such field, GetFieldValue gives an empty value, and the expected string is then
    // empty too.
    EXPECT_EQ(header.GetFieldValue("Content-Type").empty()
                  ? ""
                  : "Content-Type: " + header.GetFieldValue("Content-Type"),
              c.field);
  }
}

// Mended: with no boundary yet, the field said boundary="" and nobody could
// split the parts; the boundary is made there, and composing keeps it.
TEST(MailCompose, WriteContentTypeMakesAMissingBoundary) {
  TqmMailMessage message;
  message.SetContentType("multipart/mixed");
  message.Bodies().Add<TqmTextBody>().SetStrings({"one"});
  message.Bodies().Add<TqmTextBody>().SetStrings({"two"});
  TqmStrings lines;
  TqmMailHeaderFieldList header("", 0, TqmEncodeMethod::cmNone);
  header.Parse(0, &lines);
  // WriteContentType runs before ComposeBodies here, so the boundary has to be made at this point.
  message.WriteContentType(header);
  header.AddEndOfHeader();
  ASSERT_FALSE(message.Boundary().empty());
  header.Parse(0, &lines);
  // GetFieldValueItem pulls the boundary parameter out of the field value.
  EXPECT_EQ(header.GetFieldValueItem(header.GetFieldValue("Content-Type"), "boundary"),
            message.Boundary());
  // The bodies are appended after the header lines. The reload below finds two parts only if
  // composing kept the boundary just written.
  message.ComposeBodies(lines);

  TqmMailMessage loaded;
  loaded.LoadFromLines(lines);
  ASSERT_EQ(loaded.Bodies().Count(), 2u) << Joined(lines);
  EXPECT_EQ(BodyAs<TqmTextBody>(loaded.Bodies(), 1).Strings(), TqmStrings{"two"});
}

}  // namespace
}  // namespace qm
