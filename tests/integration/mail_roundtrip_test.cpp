// Mail we write against a parser we did not write: Python's standard email
// package reads every message our classes compose, and what it decodes must
// be what we put in; Python composes the same messages and our loader must
// get the same values back. Our signatures over the composed messages
// verify with dkimpy, so what we write is also what we sign.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dkim/qmDkim.h"
#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "support/qmTestSupport.h"
#include "text/qmEncoder.h"
#include "text/qmMailHeader.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testsupport::TqmTempDir;
using M = TqmEncodeMethod;

// Root of the peer scripts and key files: the Python helper, the dkimpy verifier script and the
// RSA key used for signing are all found below it.
const std::string kPeers = QM_PEERS_DIR;
const std::string kPython = "/usr/bin/python3";  // Debian's, which has the dkim module
// Command prefix for the Python helper. PythonReads appends "read" and its file arguments, and
// WeReadWhatPythonComposes appends "write" and the plan file.
const std::string kPyEmail = kPython + " " + kPeers + "/mail_roundtrip/pyemail.py";

// ---- The table -------------------------------------------------------------

struct Address {
  std::string name;
  std::string email;
};

// One node of a message body tree. The kind decides which fields count: a text uses content,
// charSet and encoding; a file uses content as its raw data plus fileName; a nested part uses
// contentType and its child parts.
struct Part {
  enum Kind { kText, kFile, kNested } kind;
  std::string contentType;  // a nested part: its multipart type
  std::string content;      // text (UTF-8, "\n" line ends) or file data
  std::string fileName;
  std::string charSet;      // text: empty takes the message's
  M encoding = M::cmNone;   // text: cmNone leaves the choice to the composer
  std::vector<Part> parts;  // nested
};

// Builds a text part. Left at their defaults, the charset is taken from the message and the
// transfer encoding is chosen by the composer.
Part Text(std::string type, std::string content, std::string charSet = "", M encoding = M::cmNone) {
  return {Part::kText, std::move(type), std::move(content), "", std::move(charSet), encoding, {}};
}
// The file's octets are stored in content; charSet and encoding are never read for a file.
Part File(std::string type, std::string fileName, std::string data) {
  return {Part::kFile, std::move(type), std::move(data), std::move(fileName), "", M::cmNone, {}};
}
// Builds a nested part, whose contentType is the multipart type and whose children are listed in
// order.
Part Nested(std::string type, std::vector<Part> parts) {
  return {Part::kNested, std::move(type), "", "", "", M::cmNone, std::move(parts)};
}

// One message, described once and used in both directions. Our classes compose it, WritePlanParts
// turns it into a plan for Python, and AddExpectedLeaves derives from it what both readers must
// report.
struct Case {
  const char* name;
  std::string charSet;  // header words, and the text of a single part
  M headerEncoding;     // cmNone: chosen from the text
  std::string subject;
  Address from;
  std::vector<Address> to;
  std::vector<Part> parts;  // one text part makes a message that is not multipart
  bool uuencode = false;    // the files follow the text as uuencoded blocks
  // Passed to SetUseHeaderEncodingExtensions in Compose. The cases that set it write their
  // attachment names as extended parameters.
  bool extendedNames = false;
  bool handlerLater = false;  // files are served only after the bodies were added
  // False drops the case from WeReadWhatPythonComposes only; our side still composes it.
  bool pythonComposes = true;
};

// The explicit length is needed because the literal holds zero octets: a string built from the
// pointer alone would stop at the first one. The data mixes zero, high and CR LF octets that an
// attachment must keep exactly.
const std::string kBinary("\0\x01\x02\x7F\xFF data\r\n\r\n", 14);
// Given a length for the same reason as kBinary; it is the data of the inline image in the nested
// case.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
// Long enough that its encoded form has to be split over several encoded words in the base64 case.
const std::string kLongGerman =
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6ln: der Bericht \xC3\xBC"
    "ber das dritte Quartal, mit allen \xC3\x84nderungen, Zahlen und Anh\xC3\xA4ngen "
    "\xE2\x80\x93 bitte bis Freitag lesen und mit \xE2\x80\x9EOK\xE2\x80\x9C beantworten";
// Multi-octet text held in UTF-8 like every string in the table. The case that uses it names the
// charset the message is written in.
const std::string kRussian =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB8\xD0\xB7 "
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD1\x8B: \xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 "
    "\xD0\xB7\xD0\xB0 \xD0\xBA\xD0\xB2\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0\xD0\xBB, "
    "\xD0\xBE\xD1\x87\xD0\xB5\xD0\xBD\xD1\x8C \xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xB0"
    "\xD1\x8F \xD1\x82\xD0\xB5\xD0\xBC\xD0\xB0";
// Used as a subject and as a long display name, so the ISO-2022-JP case needs more than one
// encoded word.
const std::string kJapanese =
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D\xE3\x81\xA7"
    "\xE3\x81\x99\xE3\x80\x82\xE9\x95\xB7\xE3\x81\x84\xE4\xBB\xB6\xE5\x90\x8D\xE3\x81\xAF"
    "\xE3\x81\x84\xE3\x81\x8F\xE3\x81\xA4\xE3\x81\x8B\xE3\x81\xAE\xE5\x8D\x98\xE8\xAA\x9E"
    "\xE3\x81\xAB\xE5\x88\x86\xE3\x81\x91\xE3\x82\x89\xE3\x82\x8C\xE3\x81\xBE\xE3\x81\x99";

// Builds a fresh table on each call. The order matters: the index picks the file name and, in
// Sign, the DKIM canonicalization (index modulo 3).
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // The To list covers a name containing a comma, which must survive quoting, and an empty name,
  // which EncodedAddress writes as a bare address.
  cases.push_back(
      {"utf-8 words, a comma in a bare name, quoted-printable text",
       "utf-8",
       M::cmNone,
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       {"J\xC3\xB6rg M\xC3\xBCller", "j@example.de"},
       {{"Doe,John", "john@example.com"}, {"Ann", "ann@example.com"}, {"", "bob@example.com"}},
       {Text("text/plain", "Hallo J\xC3\xB6rg,\nwie geht's?\n", "", M::cmQuotedPrintable)}});
  // Header words and the text body are both base64, and the long name and subject each need
  // several encoded words.
  cases.push_back({"long utf-8 subject and name split into several words, base64 text",
                   "utf-8",
                   M::cmBase64,
                   kLongGerman,
                   {"Maximilian M\xC3\xBCller-L\xC3\xBC"
                    "denscheidt von und zu Gro\xC3\x9Fherzogtum \xC3\x84\xC3\x84\xC3\x84",
                    "max@example.de"},
                   {{"Dr. Who", "who@example.com"}},
                   {Text("text/plain", kLongGerman + "\n\nZweiter Absatz.\n", "", M::cmBase64)}});
  // The text part leaves its charset empty, so it takes iso-8859-1 from the message.
  // WritePlanParts passes that same charset to Python.
  cases.push_back({"ISO-8859-1 words and text",
                   "iso-8859-1",
                   M::cmQuotedPrintable,
                   "Caf\xC3\xA9 cr\xC3\xA8me \xC3\xA0 la carte, na\xC3\xAFve",
                   {"Fran\xC3\xA7oise Dupont", "f@example.fr"},
                   {{"L\xC3\xA9on", "leon@example.fr"}},
                   {Text("text/plain", "Tr\xC3\xA8s bien, merci.\n")}});
  // The two trailing flags are uuencode = false and extendedNames = true, so the non-ASCII PDF
  // name goes out as an extended parameter.
  cases.push_back(
      {"KOI8-R words, text and attachment names",
       "koi8-r",
       M::cmNone,
       kRussian,
       {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2",
        "ivan@example.ru"},
       {{"\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", "anna@example.ru"}},
       {Text("text/plain", kRussian + "\n", "koi8-r", M::cmBase64),
        File("application/pdf", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 2026.pdf", kBinary)},
       false,
       true});
  // The second recipient's name is the long Japanese text, which EncodedName splits into several
  // words. That is why oneWordNames skips it when checking Python's header-registry reading.
  cases.push_back({"ISO-2022-JP words and text",
                   "iso-2022-jp",
                   M::cmBase64,
                   kJapanese,
                   {"\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E", "taro@example.jp"},
                   {{"", "hanako@example.jp"}, {kJapanese, "long@example.jp"}},
                   {Text("text/plain", kJapanese + "\n" + kJapanese + "\n")}});
  // extendedNames is set. The names hold characters that such parameters must percent-escape, and
  // one name is long enough to be continued. The text/plain file keeps its lone 8-bit octets and
  // trailing blanks, because file leaves are compared without NormalText.
  cases.push_back(
      {"RFC 2231 file names with %, *, ', blanks and 8-bit characters, short and long",
       "utf-8",
       M::cmNone,
       "names",
       {"", "a@example.org"},
       {{"", "b@example.org"}},
       {Text("text/plain", "See the files.\n", "utf-8"),
        File("application/octet-stream", "100%41 it's*.txt", "line one\r\nline two\r\n"),
        File("application/pdf",
             "\xC3\x9C"
             "bersicht \xC3\xBC"
             "ber 100% der \xC3\x84nderungen im Jahr 2026 (Teil 2) 'final' * v3.pdf",
             kBinary),
        File("application/octet-stream", "plain.bin", std::string(3, '\0')),
        File("text/plain", "notes.txt", "caf\xE9 na\xEFve\r\nblanks at the end  \r\n")},
       false,
       true});
  // The flags are uuencode = false, extendedNames = false and handlerLater = true. The names
  // therefore go out as encoded words, and Compose installs ServeFiles only after AddBodies.
  cases.push_back({"file names as encoded words, files served only after adding them",
                   "utf-8",
                   M::cmNone,
                   "late handler",
                   {"Support Team", "support@example.org"},
                   {{"", "c@example.org"}},
                   {Text("text/plain", "Two files.\n", "utf-8"),
                    File("application/pdf", "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x93 final.pdf", kBinary),
                    File("application/octet-stream", "100%41 it's*.txt", "trailing\r\n\r\n")},
                   false,
                   false,
                   true});
  // Python writes a double quote in a parameter as a quoted-pair, which our
  // parameter reader does not take apart: one direction only.
  cases.push_back({"double quotes in file names",
                   "utf-8",
                   M::cmNone,
                   "quotes",
                   {"", "a@example.org"},
                   {{"", "b@example.org"}},
                   {Text("text/plain", "Quoted.\n", "utf-8"),
                    File("application/octet-stream", "say \"hi\".txt", "hi"),
                    File("application/octet-stream", "\"R\xC3\xA9sum\xC3\xA9\".txt", "cv")},
                   false,
                   false,
                   false,
                   false});
  // The inline image goes through the image branch of AddBodies. AddExpectedLeaves flattens the
  // alternative part, so the expected leaves are Intro, plain, html and the image, in that order.
  cases.push_back(
      {"nested multipart and an inline image",
       "utf-8",
       M::cmNone,
       "nested",
       {"", "a@example.org"},
       {{"", "b@example.org"}},
       {Text("text/plain", "Intro.\n", "utf-8"),
        Nested("multipart/alternative",
               {Text("text/plain", "Plain \xE2\x82\xAC.\n", "utf-8"),
                Text("text/html", "<p>HTML \xE2\x82\xAC.</p>\n", "utf-8", M::cmQuotedPrintable)}),
        File("image/png", "logo.png", kPng)}});
  // Compose switches to mfUUencode and leaves out MIME-Version and Content-Transfer-Encoding.
  // WritePlanParts writes the file as a "uu" record with no content type.
  cases.push_back({"uuencoded file after the text",
                   "us-ascii",
                   M::cmNone,
                   "uu",
                   {"", "a@example.org"},
                   {{"", "b@example.org"}},
                   {Text("text/plain", "See the file.\n"),
                    File("application/octet-stream", "prog.bin", kBinary)},
                   true});
  return cases;
}

// ---- What a message holds, as both sides report it -------------------------

struct Leaf {
  // One leaf of the MIME tree: a text has an empty fileName, and a file has its name and raw data.
  // The defaulted operator== lets EXPECT_EQ compare whole vectors of leaves.
  std::string type;
  std::string fileName;
  std::string content;
  bool operator==(const Leaf&) const = default;
};

// What one reader reports about a message. fromRfc2047 and toRfc2047 are filled only by
// PythonReads (its second address field); Load leaves them empty.
struct Summary {
  std::string subject;
  std::vector<Address> from;
  std::vector<Address> fromRfc2047;  // the Python side's email.header reading
  std::vector<Address> to;
  std::vector<Address> toRfc2047;
  std::vector<Leaf> leaves;
};

// Lets gtest print a Leaf when a vector comparison fails.
std::ostream& operator<<(std::ostream& out, const Leaf& leaf) {
  return out << "{" << leaf.type << ", \"" << leaf.fileName << "\", \"" << leaf.content << "\"}";
}

// Text compares without its final line breaks: where a text ends and the
// boundary's line break begins is each side's convention.
std::string NormalText(std::string text) {
  // Each pass removes the CR of the first CR LF pair, so every pair becomes a single LF before the
  // trailing LFs are stripped. Example: "a\r\nb\r\n\r\n" becomes "a\nb\n\n" and then "a\nb".
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Walks the tree depth first. A nested part adds only its children, so the order matches a
// depth-first walk of the MIME structure, which is how both readers report leaves.
void AddExpectedLeaves(const std::vector<Part>& parts, std::vector<Leaf>& leaves) {
  for (const Part& part : parts) {
    if (part.kind == Part::kNested) {
      AddExpectedLeaves(part.parts, leaves);
    } else if (part.kind == Part::kText) {
      // A text leaf has no file name and normalized content; a file keeps its octets untouched.
      leaves.push_back({part.contentType, "", NormalText(part.content)});
    } else {
      leaves.push_back({part.contentType, part.fileName, part.content});
    }
  }
}

// ---- Our side ----------------------------------------------------------------

std::string Join(const TqmStrings& lines, std::string_view separator) {
  // Puts the separator only between elements, so an empty list gives "" and a single element comes
  // back unchanged.
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? std::string(separator) : "") + lines[i];
  return text;
}

// Always returns at least one element, and text ending in CR LF yields a final empty element.
// Examples: "" gives {""}, and "a\r\nb\r\n" gives {"a", "b", ""}.
TqmStrings SplitCrlf(std::string_view text) {
  TqmStrings lines;
  for (size_t start = 0;;) {
    const size_t end = text.find("\r\n", start);
    // On the last piece the count is npos, so substr takes the rest of the text.
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 2;
  }
}

// The lambda copies the map, so it outlives the caller's map. A file is found by the name passed
// to the handler, and an unknown name returns with handled left false.
void ServeFiles(TqmMailMessage& message, const std::map<std::string, std::string>& files) {
  message.OnLoadAttachment = [files](TqmMailMessage&, TqmAttachmentBody&, std::string& fileName,
                                     std::unique_ptr<TqmStream>& data, bool& handled) {
    const auto found = files.find(fileName);
    if (found == files.end()) return;
    data = std::make_unique<TqmMemoryStream>(found->second);
    handled = true;
  };
}

// Keyed by file name, so two files with the same name keep only the last data. The recursion is
// run on every part; files and texts simply have no children.
void CollectFiles(const std::vector<Part>& parts, std::map<std::string, std::string>& files) {
  for (const Part& part : parts) {
    if (part.kind == Part::kFile) files[part.fileName] = part.content;
    CollectFiles(part.parts, files);
  }
}

// Mirrors the Part tree onto the message's bodies in table order. Attachment data is not set here:
// it comes later through OnLoadAttachment by file name.
void AddBodies(TqmMessageBodies& bodies, const std::vector<Part>& parts) {
  for (const Part& part : parts) {
    if (part.kind == Part::kText) {
      auto& text = bodies.Add<TqmTextBody>();
      text.SetContentType(part.contentType);
      if (!part.charSet.empty()) text.SetCharSet(part.charSet);
      if (part.encoding != M::cmNone) text.SetEncoding(part.encoding);
      TqmStrings lines;
      std::istringstream in(part.content);
      // getline splits on "\n" and yields no element after a final line break, so "a\nb\n" becomes
      // {"a", "b"}. The dropped break is one that NormalText ignores on comparison anyway.
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      text.SetStrings(lines);
    } else if (part.kind == Part::kFile) {
      // image/ types become inline image bodies, and every other file becomes an attachment body.
      if (part.contentType.starts_with("image/")) {
        auto& image = bodies.Add<TqmImageBody>();
        image.SetContentType(part.contentType);
        image.SetContentDisposition("inline");
        image.SetFileName(part.fileName);
      } else {
        auto& file = bodies.Add<TqmAttachmentBody>();
        file.SetContentType(part.contentType);
        file.SetFileName(part.fileName);
      }
    } else {
      auto& nested = bodies.Add<TqmMultipartBody>();
      nested.SetContentType(part.contentType);
      // Nested bodies are filled recursively from the nested part's children.
      AddBodies(nested.Bodies(), part.parts);
    }
  }
}

// A header field of encoded words, each word on a line of its own.
void AddEncodedField(TqmMailHeaderFieldList& header, const std::string& name,
                     const std::string& value) {
  // The value may hold several CR LF separated lines. The first gets the field name, and each
  // later line is indented with a tab as a folded continuation line. The list is re-parsed over
  // its source after inserting, before the next field is added.
  TqmStrings lines = SplitCrlf(value);
  lines[0] = name + ": " + lines[0];
  for (size_t i = 1; i < lines.size(); ++i) lines[i].insert(0, 1, '\t');
  header.InsertFieldLines(header.HeaderEnd(), lines);
  header.Parse(header.HeaderStart(), header.Source());
}

// The display name as encoded words, split where it is too long for one.
TqmStrings EncodedName(const TqmMailMessage& message, const std::string& name) {
  // The line length given to the encoder is the message's CharsPerLine minus 10. The output is
  // split at CR LF into one encoded word per line.
  return SplitCrlf(TqmMailHeaderFieldList::EncodeHeaderValue(
      name, message.CharSet(), message.CharsPerLine() - 10, message.GetHeaderEncoding()));
}

std::string EncodedAddress(const TqmMailMessage& message, const Address& address) {
  // An empty name gives the bare address, with no angle brackets.
  if (address.name.empty()) return address.email;
  const TqmStrings words = EncodedName(message, address.name);
  // A single word goes through the library's address formatter. Several words are joined with CR
  // LF so that AddEncodedField folds each onto its own line, followed by the address in angle
  // brackets.
  if (words.size() == 1)
    return TqmEmailAddressItem::GetCompleteEmailAddress(words[0], address.email);
  return Join(words, "\r\n") + " <" + address.email + ">";
}

// The whole message as an application writes it with our classes: its own
// header fields, then the Content-Type field and the composed bodies.
TqmStrings Compose(const Case& c) {
  TqmMailMessage message;
  message.SetCharSet(c.charSet);
  message.SetHeaderEncoding(c.headerEncoding);
  message.SetUseHeaderEncodingExtensions(c.extendedNames);
  if (c.uuencode) message.SetMessageFormat(TqmMessageFormat::mfUUencode);
  // A message is multipart only with more than one top-level part; a single text part is written
  // as a simple message.
  const bool multipart = c.parts.size() > 1;
  if (multipart) message.SetContentType("multipart/mixed");
  std::map<std::string, std::string> files;
  CollectFiles(c.parts, files);
  // Served from the start, each file's encoding is chosen when it is added;
  // served later, only when the message is composed.
  if (!c.handlerLater) ServeFiles(message, files);
  AddBodies(message.Bodies(), c.parts);
  if (c.handlerLater) ServeFiles(message, files);

  TqmStrings bodies;
  // The bodies are composed before the header is built and are appended after it at the end.
  message.ComposeBodies(bodies);
  TqmStrings lines;
  // Parsed over the still-empty lines, the field list writes each added field into lines, which
  // are then followed by the bodies.
  TqmMailHeaderFieldList header(message.CharSet(), message.CharsPerLine(),
                                message.GetHeaderEncoding());
  header.Parse(0, &lines);
  AddEncodedField(header, "From", EncodedAddress(message, c.from));
  TqmStrings to;
  for (const Address& address : c.to) to.push_back(EncodedAddress(message, address));
  // Addresses are separated by comma and CR LF, so each recipient starts a folded line of its own.
  AddEncodedField(header, "To", Join(to, ",\r\n"));
  AddEncodedField(
      header, "Subject",
      TqmMailHeaderFieldList::EncodeHeaderValue(
          c.subject, message.CharSet(), message.CharsPerLine() - 10, message.GetHeaderEncoding()));
  // A fixed Date and Message-ID make every run compose the same messages.
  header.AddField("Date", "Mon, 6 May 2024 10:00:00 +0000");
  header.AddField("Message-ID", "<roundtrip@example.org>");
  if (!c.uuencode) header.AddField("MIME-Version", "1.0");
  message.WriteContentType(header);
  // A simple MIME message carries the transfer encoding of its only body at the top level.
  if (!multipart && !c.uuencode)
    header.AddField("Content-Transfer-Encoding",
                    TransferEncodingName(message.Bodies()[0].GetEncoding()));
  // Ends the header with the blank line that separates it from the bodies.
  header.AddEndOfHeader();
  lines.insert(lines.end(), bodies.begin(), bodies.end());
  return lines;
}

// Types are tried in order: multipart, then text, then attachment; a body of any other type adds
// no leaf. A file's data is looked up by name in what Load saved, and "(no data)" makes the
// comparison fail visibly when nothing was saved for that name.
void AddLeaves(const TqmMessageBodies& bodies, const std::map<std::string, std::string>& files,
               std::vector<Leaf>& leaves) {
  for (size_t i = 0; i < bodies.Count(); ++i) {
    TqmMessageBody& body = bodies[i];
    if (auto* nested = dynamic_cast<TqmMultipartBody*>(&body)) {
      AddLeaves(nested->Bodies(), files, leaves);
    } else if (auto* text = dynamic_cast<TqmTextBody*>(&body)) {
      // A text without a Content-Type field is text/plain (RFC 2045).
      const std::string type = body.ContentType().empty() ? "text/plain" : body.ContentType();
      leaves.push_back({type, "", NormalText(Join(text->Strings(), "\n"))});
    } else if (auto* file = dynamic_cast<TqmAttachmentBody*>(&body)) {
      const auto found = files.find(file->FileName());
      leaves.push_back({body.ContentType(), file->FileName(),
                        found == files.end() ? "(no data)" : found->second});
    }
  }
}

// Every attachment is saved into a fresh memory stream, which OnAttachmentSaved rewinds and
// appends to files under its name. dkim defaults to null because the messages Python composes are
// unsigned.
Summary Load(const TqmStrings& lines, TqmDkim* dkim = nullptr) {
  TqmMailMessage message;
  std::map<std::string, std::string> files;
  message.OnSaveAttachment = [](TqmMailMessage&, TqmAttachmentBody&, std::string&,
                                std::unique_ptr<TqmStream>& data, bool& handled) {
    data = std::make_unique<TqmMemoryStream>();
    handled = true;
  };
  message.OnAttachmentSaved = [&files](TqmMailMessage&, TqmAttachmentBody&,
                                       const std::string& fileName, TqmStream& data) {
    data.SetPosition(0);
    // The += joins the data of attachments that share a name.
    files[fileName] += data.ReadRest();
  };
  message.SetDkim(dkim);
  message.LoadFromLines(lines);
  Summary summary;
  summary.subject = message.Subject();
  // From holds one address, so the summary's from list always has exactly one entry on our side.
  summary.from.push_back({message.From().Name(), message.From().Email()});
  for (size_t i = 0; i < message.ToList().Count(); ++i)
    summary.to.push_back({message.ToList()[i].Name(), message.ToList()[i].Email()});
  AddLeaves(message.Bodies(), files, summary.leaves);
  return summary;
}

// ---- Files shared with Python ------------------------------------------------

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes each octet as two hex digits after an "x", so every value, even "", becomes one non-empty
// token with no blanks for the line-based plan and result files. Example: "Ab" becomes "x4162".
std::string Field(std::string_view value) {
  std::string field = "x";
  for (const char c : value) {
    field += kHexDigits[static_cast<uint8_t>(c) >> 4];
    field += kHexDigits[static_cast<uint8_t>(c) & 15];
  }
  return field;
}

// Skips the leading "x" and reads the digits in pairs; an unpaired trailing digit is ignored.
// Example: "x4162" becomes "Ab".
std::string Unfield(std::string_view token) {
  std::string value;
  for (size_t i = 1; i + 1 < token.size(); i += 2)
    value += static_cast<char>(HexDigitValue(token[i]) * 16 + HexDigitValue(token[i + 1]));
  return value;
}

bool RunCommand(const std::string& command, const TqmTempDir& dir) {
  const fs::path log = dir / "command.log";
  // timeout stops a hung peer after 120 s, and its non-zero exit status counts as a failure. All
  // output goes to command.log, which is printed with the failure.
  const int status =
      std::system(("timeout 120 " + command + " > '" + log.string() + "' 2>&1").c_str());
  if (status != 0) ADD_FAILURE() << command << "\n" << ReadFile(log);
  return status == 0;
}

// Python's reading of each file, in order.
std::vector<Summary> PythonReads(const std::vector<fs::path>& files, const TqmTempDir& dir) {
  // One Python run reads all files and writes read.txt. Each line there is a record name followed
  // by Field-encoded fields, and a "message" record starts the next summary.
  std::string command = kPyEmail + " read '" + (dir / "read.txt").string() + "'";
  for (const fs::path& file : files) command += " '" + file.string() + "'";
  std::vector<Summary> summaries;
  // An empty result makes the callers' size assertion fail.
  if (!RunCommand(command, dir)) return summaries;
  std::istringstream in(ReadFile(dir / "read.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string record;
    std::vector<std::string> fields;
    words >> record;
    for (std::string word; words >> word;) fields.push_back(Unfield(word));
    if (record == "message") summaries.emplace_back();
    // Records that come before any "message" record are ignored.
    if (summaries.empty()) continue;
    Summary& summary = summaries.back();
    if (record == "subject") summary.subject = fields.at(0);
    // The fields are the name as parsed, the name as decoded by email.header, and the address.
    // fields.at throws if a record is short.
    if (record == "from" || record == "to") {
      (record == "from" ? summary.from : summary.to).push_back({fields.at(0), fields.at(2)});
      (record == "from" ? summary.fromRfc2047 : summary.toRfc2047)
          .push_back({fields.at(1), fields.at(2)});
    }
    if (record == "leaf") {
      // Only leaves of a text type without a file name are normalized, matching AddExpectedLeaves,
      // where text parts never have a name.
      const bool text = fields.at(0).starts_with("text/") && fields.at(1).empty();
      summary.leaves.push_back(
          {fields.at(0), fields.at(1), text ? NormalText(fields.at(2)) : fields.at(2)});
    }
  }
  return summaries;
}

// Turns parts into plan records for Python's writer. substr(5) and substr(10) strip "text/" and
// "multipart/", so "text/html" becomes "html" and "multipart/alternative" becomes "alternative".
// An empty encoding field leaves the choice to Python, a text without a charset takes the case's
// charset, and uu records carry no content type.
void WritePlanParts(const std::vector<Part>& parts, const std::string& charSet, bool uuencode,
                    std::string& plan) {
  for (const Part& part : parts) {
    if (part.kind == Part::kText) {
      const std::string cte = part.encoding == M::cmBase64            ? "base64"
                              : part.encoding == M::cmQuotedPrintable ? "quoted-printable"
                                                                      : "";
      plan += "text " + Field(part.contentType.substr(5)) + " " +
              Field(part.charSet.empty() ? charSet : part.charSet) + " " + Field(cte) + " " +
              Field(part.content) + "\n";
    } else if (part.kind == Part::kFile) {
      plan += (uuencode ? "uu " : "file " + Field(part.contentType) + " ") + Field(part.fileName) +
              " " + Field(part.content) + "\n";
    } else {
      plan += "nested " + Field(part.contentType.substr(10)) + "\n";
      WritePlanParts(part.parts, charSet, uuencode, plan);
      plan += "endnested\n";
    }
  }
}

// ---- The tests -------------------------------------------------------------

bool SameExceptBlanks(std::string a, std::string b) {
  // Removes only spaces; tabs and line breaks still count.
  std::erase(a, ' ');
  std::erase(b, ' ');
  return a == b;
}

void ExpectAddresses(const std::vector<Address>& expected, const std::vector<Address>& got,
                     const char* what) {
  // On a size mismatch the assertion returns from this helper only, and the caller goes on with
  // its next check.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name) << what << " " << i;
    EXPECT_EQ(got[i].email, expected[i].email) << what << " " << i;
  }
}

// All tests in the suite share one temporary directory, created in SetUpTestSuite and removed in
// TearDownTestSuite.
class MailRoundTrip : public testing::Test {
 protected:
  // Converts the PEM key into three forms: a traditional DER private key for our signer, a DER
  // public key for our verifier, and that public key in base64 for the dkimpy script.
  static void SetUpTestSuite() {
    dir_ = new TqmTempDir;
    const std::string key = kPeers + "/dkim/rsa2048.pem";
    ASSERT_TRUE(RunCommand("openssl rsa -in '" + key + "' -traditional -outform DER -out '" +
                               (Dir() / "private.der").string() + "'",
                           Dir()));
    ASSERT_TRUE(RunCommand("openssl rsa -in '" + key + "' -pubout -outform DER -out '" +
                               (Dir() / "public.der").string() + "'",
                           Dir()));
    const std::string der = ReadFile(Dir() / "public.der");
    Dir().WriteFile("public.b64",
                    TqmEncoder::EncodeBytesNoCrlf(TqmByteArray(der.begin(), der.end()),
                                                  TqmEncodeMethod::cmBase64));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite.
  static const TqmTempDir& Dir() { return *dir_; }

  static TqmByteArray Bytes(const fs::path& path) {
    const std::string data = ReadFile(path);
    return TqmByteArray(data.begin(), data.end());
  }

  static TqmStrings ReadMessage(const fs::path& path) {
    TqmStrings lines = SplitCrlf(ReadFile(path));
    // Drops the empty element that the file's final CR LF leaves, so this gives back exactly what
    // WriteMessage was given.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  static void WriteMessage(const fs::path& path, const TqmStrings& lines) {
    // A CR LF follows the last line too, as a mail file ends.
    std::ofstream(path, std::ios::binary) << Join(lines, "\r\n") << "\r\n";
  }

  // Works on its copy of the lines and returns the signed copy. The canonicalization cycles with
  // the case index: 0 relaxed/relaxed, 1 simple/simple, 2 relaxed/simple, 3 relaxed/relaxed again.
  static TqmStrings Sign(TqmStrings lines, unsigned i) {
    TqmDkim signer;
    signer.PrivateKey().SetRsaPrivateKey(Bytes(Dir() / "private.der"));
    signer.SetDomain("example.org");
    signer.SetSelector("sel");
    const char* canonicalizations[] = {"relaxed/relaxed", "simple/simple", "relaxed/simple"};
    signer.SetCanonicalization(canonicalizations[i % 3]);
    signer.Sign(lines);
    return lines;
  }

  static TqmTempDir* dir_;
};

TqmTempDir* MailRoundTrip::dir_ = nullptr;

// Ours composes and signs; Python reads, we read back (verifying the
// signature on the way), and dkimpy verifies.
TEST_F(MailRoundTrip, PythonReadsWhatWeCompose) {
  const std::vector<Case> cases = Cases();
  std::vector<fs::path> files;
  std::vector<TqmStrings> composed;
  for (unsigned i = 0; i < cases.size(); ++i) {
    // Each case is composed, signed and written as ours<i>.eml.
    composed.push_back(Sign(Compose(cases[i]), i));
    files.push_back(Dir() / ("ours" + std::to_string(i) + ".eml"));
    WriteMessage(files.back(), composed.back());
  }
  // One Python run reads every file, so the summaries line up with the cases by index.
  const std::vector<Summary> python = PythonReads(files, Dir());
  ASSERT_EQ(python.size(), cases.size());

  TqmDkim verifier;
  // Every signature is checked against the one test key read from disk, with no key lookup.
  verifier.OnGetPublicKey = [](TqmDkim&, TqmDkimSignature&, TqmByteArray& key) {
    key = Bytes(Dir() / "public.der");
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The trace includes the whole composed message, so a failure shows what was written.
    SCOPED_TRACE(std::string(c.name) + "\n" + Join(composed[i], "\n"));
    std::vector<Leaf> expected;
    AddExpectedLeaves(c.parts, expected);

    const Summary& py = python[i];
    EXPECT_EQ(py.subject, c.subject);
    // Python's email.header reading must return every name exactly, however many words it was
    // split into.
    ExpectAddresses({c.from}, py.fromRfc2047, "From, RFC 2047");
    ExpectAddresses(c.to, py.toRfc2047, "To, RFC 2047");
    // The header registry keeps a blank between adjacent encoded words of a
    // display name, against RFC 2047: only names in one word must match it.
    TqmMailMessage probe;
    probe.SetCharSet(c.charSet);
    probe.SetHeaderEncoding(c.headerEncoding);
    // For each name that EncodedName splits into several words, Python's reading is replaced by
    // the expected name, so only one-word names are checked. The probe holds the case's charset
    // and header encoding so the split matches what Compose did.
    auto oneWordNames = [&probe](std::vector<Address> addresses, std::vector<Address> names) {
      for (size_t k = 0; k < addresses.size() && k < names.size(); ++k) {
        if (EncodedName(probe, addresses[k].name).size() > 1) names[k].name = addresses[k].name;
      }
      return names;
    };
    ExpectAddresses({c.from}, oneWordNames({c.from}, py.from), "From");
    ExpectAddresses(c.to, oneWordNames(c.to, py.to), "To");
    EXPECT_EQ(py.leaves, expected);

    Summary ours;
    ASSERT_NO_THROW(ours = Load(composed[i], &verifier));
    // Each composed message must carry exactly one signature: the one Sign added.
    EXPECT_EQ(verifier.Signatures().Count(), 1);
    EXPECT_EQ(ours.subject, c.subject);
    ExpectAddresses({c.from}, ours.from, "our From");
    ExpectAddresses(c.to, ours.to, "our To");
    EXPECT_EQ(ours.leaves, expected);
  }

  // dkimpy verifies all signed files in one run, given the public key in base64.
  std::string command = kPython + " " + kPeers + "/dkim_interop/dkimpy_verify.py '" +
                        (Dir() / "public.b64").string() + "'";
  for (const fs::path& file : files) command += " '" + file.string() + "'";
  EXPECT_TRUE(RunCommand(command, Dir()));
}

// Python composes the same messages; our loader gets the values back.
TEST_F(MailRoundTrip, WeReadWhatPythonComposes) {
  std::vector<Case> cases = Cases();
  // Cases that only we can compose are removed first, so the indexes of files and summaries count
  // the remaining cases.
  std::erase_if(cases, [](const Case& c) { return !c.pythonComposes; });
  std::string plan;
  std::vector<fs::path> files;
  for (unsigned i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    files.push_back(Dir() / ("python" + std::to_string(i) + ".eml"));
    // The plan lists, for each message, the output path, subject, From and To records, the parts,
    // and "end".
    plan += "message " + Field(files.back().string()) + "\nsubject " + Field(c.subject) +
            "\nfrom " + Field(c.from.name) + " " + Field(c.from.email) + "\n";
    for (const Address& to : c.to) plan += "to " + Field(to.name) + " " + Field(to.email) + "\n";
    WritePlanParts(c.parts, c.charSet, c.uuencode, plan);
    plan += "end\n";
  }
  ASSERT_TRUE(
      RunCommand(kPyEmail + " write '" + Dir().WriteFile("plan.txt", plan).string() + "'", Dir()));
  const std::vector<Summary> python = PythonReads(files, Dir());
  ASSERT_EQ(python.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const TqmStrings lines = ReadMessage(files[i]);
    SCOPED_TRACE(std::string(c.name) + "\n" + Join(lines, "\n"));
    std::vector<Leaf> expected;
    AddExpectedLeaves(c.parts, expected);
    Summary ours;
    ASSERT_NO_THROW(ours = Load(lines));
    // Python's folder drops the blank between words that it splits over two
    // encoded words, and its own parser reads the subject back without it:
    // what the field says is what Python reads, not what Python was given.
    EXPECT_EQ(ours.subject, python[i].subject);
    // The subject may differ from the table only in spaces.
    EXPECT_TRUE(SameExceptBlanks(python[i].subject, c.subject)) << python[i].subject;
    ExpectAddresses({c.from}, ours.from, "From");
    ExpectAddresses(c.to, ours.to, "To");
    EXPECT_EQ(ours.leaves, expected);
  }
}

}  // namespace
}  // namespace qm
