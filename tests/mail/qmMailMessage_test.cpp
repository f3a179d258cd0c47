/*
 * Tests for loading mail sources into TqmMailMessage and for its properties. Sample sources go
 * through LoadFromLines, LoadHeader or LoadSummary, and the checks read back header properties,
 * the tree of bodies, the positions parts keep into the original lines, and saved attachment
 * bytes. Further groups cover header-field rules, change notification around BeginUpdate and
 * EndUpdate, and the size, field-count and part-count limits that refuse a load. The last group
 * covers a linked TqmDkim verifier: RecordingDkim captures what the message holds when Verify is
 * called, showing that verification sees a fully parsed message and that its error reaches the
 * caller after loading ends.
 */
#include "mail/qmMailMessage.h"

#include <gtest/gtest.h>

#include "dkim/qmDkim.h"
#include "dns/qmDnsQuery.h"
#include "mail/qmMailUtils.h"
#include "qmMailTestSupport.h"

namespace qm {
namespace {

using test::BodyAs;
using test::Lines;
using test::SavedAttachments;

// An Outlook-style alternative message: a plain and a quoted-printable HTML
// part, priority fields and a UTF-8 encoded subject.
constexpr std::string_view kAlternative = R"(Return-Path: <ann@example.com>
From: =?utf-8?B?QW5uIE3DvGxsZXI=?= <ann@example.com>
To: "Bob Stone" <bob@example.org>, carl@example.net
Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=
Date: Tue, 1 Dec 2026 10:00:00 +0100
Message-ID: <123@example.com>
MIME-Version: 1.0
Content-Type: multipart/alternative;
	boundary="----=_NextPart_000_0001"
X-Priority: 1
X-MSMail-Priority: High
X-Mailer: Microsoft Office Outlook 12.0
X-MimeOLE: Produced By Microsoft MimeOLE V6.00
Thread-Index: AcXyz

This is a multi-part message in MIME format.

------=_NextPart_000_0001
Content-Type: text/plain;
	charset="iso-8859-1"
Content-Transfer-Encoding: quoted-printable

Caf=E9 at noon.
------=_NextPart_000_0001
Content-Type: text/html;
	charset="iso-8859-1"
Content-Transfer-Encoding: quoted-printable

<html><body><p>Caf=E9 at =
noon.</p></body></html>

------=_NextPart_000_0001--
)";

TEST(MailMessageLoad, AlternativeWithQuotedPrintableHtml) {
  const TqmStrings lines = Lines(kAlternative);
  TqmMailMessage message;
  message.LoadFromLines(lines);

  EXPECT_EQ(message.Subject(), "Grüße aus Köln");
  EXPECT_EQ(message.From().Name(), "Ann Müller");
  EXPECT_EQ(message.From().Email(), "ann@example.com");
  ASSERT_EQ(message.ToList().Count(), 2u);
  EXPECT_EQ(message.ToList()[0].Name(), "Bob Stone");
  EXPECT_EQ(message.ToList()[1].Email(), "carl@example.net");
  // X-Priority 1 gives high.
  EXPECT_EQ(message.Priority(), TqmMessagePriority::mpHigh);
  EXPECT_EQ(message.Mailer(), "Microsoft Office Outlook 12.0");
  EXPECT_EQ(message.MimeOLE(), "Produced By Microsoft MimeOLE V6.00");
  EXPECT_EQ(message.MessageID(), "<123@example.com>");
  EXPECT_EQ(message.ContentType(), "multipart/alternative");
  EXPECT_EQ(message.Boundary(), "----=_NextPart_000_0001");
  EXPECT_EQ(message.MessageFormat(), TqmMessageFormat::mfMIME);
  // RawHeader counts physical lines, so its fourteen include the folded boundary line. The body
  // starts at index 15, after the empty line at 14.
  EXPECT_EQ(message.RawHeader().size(), 14u);
  EXPECT_EQ(message.BodyStart(), 15);
  // Return-Path and Thread-Index are the only fields left over. The priority and mailer fields
  // feed Priority, Mailer and MimeOLE instead.
  EXPECT_EQ(message.ExtraFields(),
            (TqmStrings{"Return-Path: <ann@example.com>", "Thread-Index: AcXyz"}));

  ASSERT_EQ(message.Bodies().Count(), 2u);
  auto& plain = BodyAs<TqmTextBody>(message.Bodies(), 0);
  EXPECT_EQ(plain.ContentType(), "text/plain");
  EXPECT_EQ(plain.CharSet(), "iso-8859-1");
  EXPECT_EQ(plain.Encoding(), TqmEncodeMethod::cmQuotedPrintable);
  EXPECT_EQ(plain.Strings(), TqmStrings{"Café at noon."});
  // Both values are indexes into the whole source. The part's header begins at 18, after the
  // preamble, an empty line and the boundary. Its data begins at 22, after the Content-Type field,
  // its folded line, the encoding field and the empty line.
  EXPECT_EQ(plain.HeaderStart(), 18);
  EXPECT_EQ(plain.DataStart(), 22);
  EXPECT_EQ(lines[plain.DataStart()], "Caf=E9 at noon.");
  EXPECT_EQ(plain.EncodedLines(), 1);
  // The size is 17 because the encoded line's 15 characters are counted with a CR LF.
  EXPECT_EQ(plain.EncodedSize(), 17);

  auto& html = BodyAs<TqmTextBody>(message.Bodies(), 1);
  EXPECT_EQ(html.ContentType(), "text/html");
  // The trailing = is a soft line break, so the two HTML lines join into one.
  EXPECT_EQ(html.Strings(), TqmStrings{"<html><body><p>Café at noon.</p></body></html>"});
  EXPECT_EQ(html.EncodedLines(), 3);
}

// A Thunderbird-style mixed message: an alternative part nested inside,
// then a PDF attachment and an inline image.
constexpr std::string_view kNestedMixed = R"(From: Ann <ann@example.com>
To: bob@example.org
Subject: Report
Date: Wed, 02 Dec 2026 08:15:30 -0500
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"
User-Agent: Mozilla Thunderbird

--outer
Content-Type: multipart/alternative; boundary="inner"

--inner
Content-Type: text/plain; charset=UTF-8
Content-Transfer-Encoding: 8bit

See the report.
--inner
Content-Type: text/html; charset=UTF-8
Content-Transfer-Encoding: 7bit

<p>See the report.</p>
--inner--

--outer
Content-Type: application/pdf; name="report.pdf"
Content-Disposition: attachment; filename="report.pdf"
Content-Transfer-Encoding: base64

JVBERi0xLjQgZmFrZSByZXBv
cnQA/xA=
--outer
Content-Type: image/png; name="logo.png"
Content-Disposition: inline; filename="logo.png"
Content-ID: <logo@example.com>
Content-Transfer-Encoding: base64

iVBORw0KGgoAAA==
--outer--
)";

TEST(MailMessageLoad, NestedMixedWithAttachments) {
  const TqmStrings lines = Lines(kNestedMixed);
  TqmMailMessage message;
  SavedAttachments saved(message);
  message.LoadFromLines(lines);

  ASSERT_EQ(message.Bodies().Count(), 3u);
  auto& alternative = BodyAs<TqmMultipartBody>(message.Bodies(), 0);
  EXPECT_EQ(alternative.ContentType(), "multipart/alternative");
  EXPECT_EQ(alternative.Boundary(), "inner");
  ASSERT_EQ(alternative.Bodies().Count(), 2u);
  auto& plain = BodyAs<TqmTextBody>(alternative.Bodies(), 0);
  auto& html = BodyAs<TqmTextBody>(alternative.Bodies(), 1);
  EXPECT_EQ(plain.Strings(), TqmStrings{"See the report."});
  EXPECT_EQ(plain.CharSet(), "UTF-8");
  EXPECT_EQ(html.Strings(), (TqmStrings{"<p>See the report.</p>"}));
  // Nested parts point into the outermost source.
  EXPECT_EQ(lines[plain.DataStart()], "See the report.");
  // HeaderStart likewise points into the outermost lines, not into the nested part's own text.
  EXPECT_EQ(lines[plain.HeaderStart()], "Content-Type: text/plain; charset=UTF-8");
  EXPECT_EQ(lines[html.DataStart()], "<p>See the report.</p>");
  EXPECT_EQ(alternative.EncodedLines(), 11);

  auto& pdf = BodyAs<TqmAttachmentBody>(message.Bodies(), 1);
  // typeid compares dynamic types, so a body of any type derived from TqmAttachmentBody would not
  // pass.
  EXPECT_EQ(typeid(pdf), typeid(TqmAttachmentBody));
  EXPECT_EQ(pdf.FileName(), "report.pdf");
  EXPECT_EQ(pdf.ContentType(), "application/pdf");
  EXPECT_EQ(pdf.ContentDisposition(), "attachment");
  EXPECT_EQ(pdf.EncodedLines(), 2);
  // The explicit length of 23 keeps the NUL inside the expected bytes.
  EXPECT_EQ(saved.files["report.pdf"], std::string("%PDF-1.4 fake report\0\xff\x10", 23));

  auto& logo = BodyAs<TqmImageBody>(message.Bodies(), 2);
  EXPECT_EQ(logo.FileName(), "logo.png");
  // The angle brackets of the Content-ID field are stripped.
  EXPECT_EQ(logo.ContentID(), "logo@example.com");
  EXPECT_EQ(logo.ContentType(), "image/png");
  EXPECT_EQ(saved.files["logo.png"], std::string("\x89PNG\r\n\x1a\n\0\0", 10));

  // The inline image is listed under Images, not Attachments, so the PDF is the only attachment.
  ASSERT_EQ(message.Attachments().size(), 1u);
  EXPECT_EQ(message.Attachments()[0], &pdf);
  ASSERT_EQ(message.Images().size(), 1u);
  // All other fields map to properties; only User-Agent is left as an extra.
  EXPECT_EQ(message.ExtraFields(), TqmStrings{"User-Agent: Mozilla Thunderbird"});
}

// An Apple Mail-style forward: the forwarded message travels as a
// message/rfc822 part without a name.
constexpr std::string_view kForward = R"(From: ann@example.com
Subject: Fwd: lunch
Mime-Version: 1.0 (Mac OS X Mail 16.0)
Content-Type: multipart/mixed; boundary=Apple-Mail-1

--Apple-Mail-1
Content-Transfer-Encoding: 7bit
Content-Type: text/plain; charset=us-ascii

Forwarding this.
--Apple-Mail-1
Content-Type: message/rfc822
Content-Disposition: inline

From: carl@example.net
Subject: Re: lunch? 12:30
Date: Mon, 30 Nov 2026 12:00:00 +0000

Fine by me.
--Apple-Mail-1--)";

TEST(MailMessageLoad, ForwardedMessagePart) {
  TqmMailMessage message;
  SavedAttachments saved(message);
  message.LoadFromLines(Lines(kForward));

  ASSERT_EQ(message.Bodies().Count(), 2u);
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(), TqmStrings{"Forwarding this."});
  auto& forwarded = BodyAs<TqmAttachmentBody>(message.Bodies(), 1);
  EXPECT_EQ(forwarded.ContentType(), "message/rfc822");
  // With no name given, the file name comes from the forwarded Subject, with ':' and '?' replaced
  // by '_' and .eml appended; the spaces stay.
  EXPECT_EQ(forwarded.FileName(), "Re_ lunch_ 12_30.eml");
  // The saved data is the forwarded lines joined with CR LF. There is no break after the last
  // line, because the closing delimiter follows it.
  EXPECT_EQ(saved.files[forwarded.FileName()],
            "From: carl@example.net\r\nSubject: Re: lunch? 12:30\r\n"
            "Date: Mon, 30 Nov 2026 12:00:00 +0000\r\n\r\nFine by me.");
}

TEST(MailMessageLoad, EncodedWordSubjects) {
  struct Case {
    const char* name;
    std::string header;
    std::string subject;
  } cases[] = {
      {"UTF-8 base64", "Subject: =?UTF-8?B?w4TDpMOf?=", "Ääß"},
      {"UTF-8 Q across a fold",
       "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\n =?utf-8?Q?_aus_K=C3=B6ln?=", "Grüße aus Köln"},
      {"ISO-8859-1 Q", "Subject: =?ISO-8859-1?Q?Andr=E9_est_l=E0?=", "André est là"},
      {"words between plain text", "Subject: Re: =?iso-8859-1?q?caf=E9?= ok", "Re: café ok"},
      {"raw 8-bit text in the message charset",
       "Content-Type: text/plain; charset=iso-8859-1\nSubject: caf\xE9", "café"},
      {"trailing blanks kept", "Subject: spaced  ", "spaced  "},
  };
  // Encoded words next to each other are joined with the blank between them dropped, so the space
  // before "aus" comes from the underscore inside the second word. The raw 8-bit case is read in
  // the charset named by the Content-Type line before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    message.LoadFromLines(Lines(c.header + "\n\nbody"));
    EXPECT_EQ(message.Subject(), c.subject);
  }
}

TEST(MailMessageLoad, UuencodedBlockInPlainMessage) {
  const TqmStrings lines = Lines(R"(From: dave@example.com
Subject: files

Here it comes:
begin 644 data.bin
:0FEN87)Y(  ! B!P87EL;V%D(&9O<B!U=0H 
`
end
Bye.)");
  TqmMailMessage message;
  SavedAttachments saved(message);
  message.LoadFromLines(lines);

  // The message has no MIME-Version, so the format reads as uuencode.
  EXPECT_EQ(message.MessageFormat(), TqmMessageFormat::mfUUencode);
  ASSERT_EQ(message.Bodies().Count(), 2u);
  // The text before the block and the text after it form one text body, in order.
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(),
            (TqmStrings{"Here it comes:", "Bye."}));
  auto& file = BodyAs<TqmAttachmentBody>(message.Bodies(), 1);
  EXPECT_EQ(file.FileName(), "data.bin");
  EXPECT_EQ(file.Encoding(), TqmEncodeMethod::cmUUEncode);
  // The explicit length of 26 keeps the NULs in the expected bytes.
  EXPECT_EQ(saved.files["data.bin"], std::string("Binary \0\1\2 payload for uu\n", 26));
}

TEST(MailMessageLoad, UuencodeEdgeLines) {
  struct Case {
    const char* name;
    std::string body;
    TqmStrings text;
    size_t bodies;
  } cases[] = {
      {"end without begin is dropped", "one\n  END \ntwo", {"one", "two"}, 1},
      {"begin without end leaves its lines to the text",
       "one\nbegin 600 x.txt\n#86)C\n",
       {"one", "#86)C"},
       2},
      {"begin with a word for a mode is text", "begin here now\nend", {"begin here now"}, 1},
  };
  // An end line without a begin, here in capitals with blanks around it, is dropped. A begin line
  // with a numeric mode still makes an attachment body, but with no end its data line goes back to
  // the text. A begin line with a word for a mode stays text, and the end after it is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    message.LoadFromLines(Lines("Subject: x\n\n" + c.body));
    ASSERT_EQ(message.Bodies().Count(), c.bodies);
    EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(), c.text);
  }
}

TEST(MailMessageLoad, MessageWithoutMimeHeaders) {
  TqmMailMessage message;
  // The charset set before loading stays, because the header names none; in windows-1252 it
  // decodes 0x80 to the euro sign.
  message.SetCharSet("windows-1252");
  message.LoadFromLines(
      Lines("From: old@example.com\nSubject: plain\n\nLine \x80 one\n\nLine two"));

  // Without MIME fields the format reads as uuencode, even with no block present.
  EXPECT_EQ(message.MessageFormat(), TqmMessageFormat::mfUUencode);
  EXPECT_EQ(message.ContentType(), "");
  EXPECT_EQ(message.CharSet(), "windows-1252");
  ASSERT_EQ(message.Bodies().Count(), 1u);
  auto& text = BodyAs<TqmTextBody>(message.Bodies(), 0);
  EXPECT_EQ(text.Strings(), (TqmStrings{"Line € one", "", "Line two"}));
  // From is at index 0, Subject at 1 and the empty line at 2, so the data starts at 3.
  EXPECT_EQ(text.DataStart(), 3);
  EXPECT_EQ(text.EncodedLines(), 3);
}

// A text body keeps its text as one piece, read in place when it needs no
// decoding; its lines are made from that piece on demand, every kind of line
// break ending a line.
TEST(MailMessageLoad, TextBodyTextAndLinesAgree) {
  struct Case {
    const char* name;
    std::string encoding;
    std::string data;
    TqmStrings lines;
  } cases[] = {
      {"7bit, read in place", "7bit", "one\n\nthree", {"one", "", "three"}},
      {"8bit, blank lines kept", "8bit", "  \none", {"  ", "one"}},
      {"decoded breaks of every kind",
       "quoted-printable",
       "a=0Ab=0D=0Ac=0Dd",
       {"a", "b", "c", "d"}},
      {"decoded text ending in a break", "base64", "eAp5DQo=", {"x", "y"}},
  };
  // The quoted-printable case decodes to an LF, a CR LF and a lone CR, each of which ends a line,
  // giving four lines. Text() must equal those lines joined the way JoinTextLines joins them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    message.LoadFromLines(
        Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
              "Content-Type: text/plain\nContent-Transfer-Encoding: " +
              c.encoding + "\n\n" + c.data + "\n--b--"));
    ASSERT_EQ(message.Bodies().Count(), 1u);
    const auto& text = BodyAs<TqmTextBody>(message.Bodies(), 0);
    EXPECT_EQ(text.Text(), JoinTextLines(c.lines));
    EXPECT_EQ(text.Strings(), c.lines);
  }
}

TEST(MailMessageLoad, BoundaryThatNeverOccursGivesOneBody) {
  TqmMailMessage message;
  message.LoadFromLines(
      Lines("Content-Type: multipart/mixed; boundary=zzz\n\npreamble\n--other\npart text"));
  // No line matches the declared boundary, so everything after the header stays one text body, the
  // preamble and the other delimiter included.
  ASSERT_EQ(message.Bodies().Count(), 1u);
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(),
            (TqmStrings{"preamble", "--other", "part text"}));
}

// A part without the empty line after its header: the header ends at the
// next boundary instead of taking in the parts after it. The many-part case
// used to read the rest of the message for every part.
TEST(MailMessageLoad, PartHeaderWithoutEmptyLineEndsAtTheNextBoundary) {
  TqmMailMessage message;
  message.LoadFromLines(
      Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n"
            "X-One: 1\n--b\nContent-Type: text/plain\nX-Two: 2\n\nsecond\n--b--"));
  // The first part has no empty line after its fields, so its header stops at the next --b and its
  // text is empty; the second part is read normally.
  ASSERT_EQ(message.Bodies().Count(), 2u);
  EXPECT_EQ(message.Bodies()[0].ContentType(), "text/html");
  EXPECT_EQ(message.Bodies()[0].RawHeader(), (TqmStrings{"Content-Type: text/html", "X-One: 1"}));
  EXPECT_EQ(message.Bodies()[0].ExtraFields(), TqmStrings{"X-One: 1"});
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(), TqmStrings{});
  EXPECT_EQ(message.Bodies()[1].ExtraFields(), TqmStrings{"X-Two: 2"});
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 1).Strings(), TqmStrings{"second"});

  // Twenty thousand parts, each only a delimiter and one field line with no empty line after it.
  // The check at the middle part shows each header took only its own field.
  constexpr int kParts = 20000;
  TqmStrings lines{"Content-Type: multipart/mixed; boundary=b", ""};
  for (int i = 0; i < kParts; ++i) {
    lines.push_back("--b");
    lines.push_back("X-Part: " + std::to_string(i));
  }
  lines.push_back("--b--");
  message.SetMaxParts(kParts);  // above the default, which bounds hostile mail
  message.LoadFromLines(lines);
  ASSERT_EQ(message.Bodies().Count(), static_cast<size_t>(kParts));
  EXPECT_EQ(message.Bodies()[kParts / 2].ExtraFields(),
            TqmStrings{"X-Part: " + std::to_string(kParts / 2)});
}

TEST(MailMessageLoad, EmptyTextBodiesGoOnlyInSingleBodyParse) {
  TqmMailMessage message;
  message.LoadFromLines(Lines("Subject: x\n\n  \n\t\n"));
  // A single-body message made only of blank and TAB lines yields no body at all.
  EXPECT_EQ(message.Bodies().Count(), 0u);

  message.LoadFromLines(Lines(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n   \n--b--"));
  ASSERT_EQ(message.Bodies().Count(), 1u);
  // In a multipart, a part holding only blanks is kept with its line.
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(), TqmStrings{"   "});
}

TEST(MailMessageLoad, LoadingReplacesEverythingButTheKeptProperties) {
  TqmMailMessage message;
  message.LoadFromLines(Lines(kNestedMixed));
  message.SetEncoding(TqmEncodeMethod::cmBase64);
  message.SetCharSet("koi8-r");
  message.LoadFromLines(Lines("Subject: second\n\nhi"));
  EXPECT_EQ(message.Subject(), "second");
  // The To list of the first message is gone.
  EXPECT_EQ(message.ToList().Count(), 0u);
  // After a load with no Content-Type field the content type is empty, whereas Clear sets
  // text/plain.
  EXPECT_EQ(message.ContentType(), "");
  EXPECT_EQ(message.Boundary(), "");
  // CharSet was set between the loads and the second header names none, so it stays.
  EXPECT_EQ(message.CharSet(), "koi8-r");
  // The message's Encoding stays, but the header says nothing: cmNone.
  EXPECT_EQ(message.Encoding(), TqmEncodeMethod::cmNone);
  ASSERT_EQ(message.Bodies().Count(), 1u);
}

// ---- Header rules ---------------------------------------------------------

TEST(MailMessageHeader, Priority) {
  struct Case {
    const char* name;
    std::string fields;
    TqmMessagePriority priority;
  } cases[] = {
      {"none", "Subject: x", TqmMessagePriority::mpNormal},
      {"X-Priority 1", "X-Priority: 1", TqmMessagePriority::mpHigh},
      {"X-Priority 5", "X-Priority: 5", TqmMessagePriority::mpLow},
      {"X-Priority 1 with a comment", "X-Priority: 1 (Highest)", TqmMessagePriority::mpNormal},
      {"Importance first", "X-Priority: 1\nImportance: low", TqmMessagePriority::mpLow},
      {"Importance any case", "Importance: HIGH", TqmMessagePriority::mpHigh},
      {"unknown Importance falls through", "Importance: normal\nX-MSMail-Priority: Low",
       TqmMessagePriority::mpLow},
      {"X-Priority 3 then MSMail", "X-Priority: 3\nX-MSMail-Priority: High",
       TqmMessagePriority::mpHigh},
  };
  // Importance, in any letter case, decides when it says high or low. An X-Priority of 1 or 5
  // gives high or low, but one with a trailing comment does not count. X-MSMail-Priority decides
  // when the others leave the priority open, as with Importance normal or X-Priority 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    message.LoadFromLines(Lines(c.fields + "\n\nbody"));
    EXPECT_EQ(message.Priority(), c.priority);
  }
}

TEST(MailMessageHeader, Date) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::string fields;
    sys_seconds date;
    minutes zone;
  } cases[] = {
      {"Date field", "Date: Tue, 1 Dec 2026 10:00:00 +0100", sys_days{2026y / December / 1} + 9h,
       60min},
      {"last Received when there is no Date",
       "Received: from a by b; Wed, 2 Dec 2026 08:00:00 -0500\n"
       "Received: from c by d; Tue, 1 Dec 2026 08:00:00 +0000",
       sys_days{2026y / December / 2} + 13h, -300min},
  };
  // Date holds UTC and DateZone the offset: 10:00 at +0100 is 09:00 UTC with a zone of 60 minutes.
  // Without a Date field the expected value is the topmost Received field's time: 08:00 at -0500
  // is 13:00 UTC on 2 December, with a zone of -300 minutes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqmMailMessage message;
    message.LoadFromLines(Lines(c.fields + "\n\nbody"));
    EXPECT_EQ(message.Date(), c.date);
    EXPECT_EQ(message.DateZone(), c.zone);
  }

  // An unreadable Date gives the current time, so the check brackets it between clock readings
  // taken before and after the load, both floored to whole seconds.
  const auto before = floor<seconds>(system_clock::now());
  TqmMailMessage message;
  message.LoadFromLines(Lines("Date: the day after tomorrow\n\nbody"));
  EXPECT_GE(message.Date(), before);
  EXPECT_LE(message.Date(), floor<seconds>(system_clock::now()));
}

TEST(MailMessageHeader, AddressesAndLists) {
  TqmMailMessage message;
  message.LoadFromLines(
      Lines("From: \"Ann Smith\" <ann@example.com>\n"
            "To: Bob <bob@example.org>\n <carl@example.net>\n"
            "Cc: =?iso-8859-1?Q?J=F6rg?= <joerg@example.de>\n"
            "Bcc: hidden@example.com\n"
            "Reply-To: =?utf-8?Q?Ann_S.?= <reply@example.com>\n"
            "Disposition-Notification-To: ann@example.com\n"
            "List-Unsubscribe: <mailto:leave@example.com>\n"
            "In-Reply-To: <1@example.com>\n"
            "References: <1@example.com>  <2@example.com>\n"
            "Newsgroups: comp.lang.c++, alt.test\n"
            "\nbody"));
  EXPECT_EQ(message.From().Name(), "Ann Smith");
  ASSERT_EQ(message.ToList().Count(), 2u);
  EXPECT_EQ(message.ToList()[1].Email(), "carl@example.net");
  ASSERT_EQ(message.CCList().Count(), 1u);
  EXPECT_EQ(message.CCList()[0].Name(), "Jörg");
  EXPECT_EQ(message.BCCList()[0].Email(), "hidden@example.com");
  // ReplyTo is kept as one string, with the decoded name put in quotes.
  EXPECT_EQ(message.ReplyTo(), "\"Ann S.\" <reply@example.com>");
  EXPECT_EQ(message.ReadReceiptTo(), "ann@example.com");
  EXPECT_EQ(message.ListUnsubscribe(), "<mailto:leave@example.com>");
  EXPECT_EQ(message.InReplyTo(), "<1@example.com>");
  // The run of two blanks between the references gives no empty entry; Newsgroups splits at the
  // comma and drops the blank after it.
  EXPECT_EQ(message.References(), (TqmStrings{"<1@example.com>", "<2@example.com>"}));
  EXPECT_EQ(message.NewsGroups(), (TqmStrings{"comp.lang.c++", "alt.test"}));
  // Not a known field: it shows up among the extras too.
  EXPECT_EQ(message.ExtraFields(), TqmStrings{"List-Unsubscribe: <mailto:leave@example.com>"});
}

// References split at blanks and TABs, runs of them included. The long list
// took minutes while each word was looked up from the start of the field.
TEST(MailMessageHeader, ReferencesOfALongThread) {
  TqmMailMessage message;
  message.LoadFromLines(Lines("References: \t<a@x> \t <b@x>\tc \n\nbody"));
  // Blanks and TABs mix freely, and the trailing blank adds no empty entry.
  EXPECT_EQ(message.References(), (TqmStrings{"<a@x>", "<b@x>", "c"}));

  constexpr int kCount = 100000;
  std::string references = "References:";
  for (int i = 0; i < kCount; ++i) references += " <" + std::to_string(i) + "@x>";
  message.LoadFromLines(TqmStrings{references, "", "body"});
  // Every one of the 100000 entries is kept, the last one intact.
  ASSERT_EQ(message.References().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(message.References().back(), "<" + std::to_string(kCount - 1) + "@x>");
}

TEST(MailMessageHeader, ExtraFieldsKeepSpellingOrderAndUnfoldedValues) {
  TqmMailMessage message;
  message.LoadFromLines(
      Lines("X-Spam-Score: 0.1\n"
            "subject: known in any case\n"
            "x-custom: first\n\tsecond\n"
            "MIME-Version: 1.0\n"
            "DKIM-Signature: v=1; a=rsa-sha256;\n d=example.com\n"
            "\nbody"));
  // Unknown fields keep their spelling and their order. A fold starting with a TAB is joined with
  // nothing between the parts, while one starting with a blank keeps the blank. The lower-case
  // subject and MIME-Version are known, so they are not extras.
  EXPECT_EQ(message.ExtraFields(),
            (TqmStrings{"X-Spam-Score: 0.1", "x-custom: firstsecond",
                        "DKIM-Signature: v=1; a=rsa-sha256; d=example.com"}));
  // The known list is expected to hold twenty-one field names.
  EXPECT_EQ(message.KnownFields().size(), 21u);
}

TEST(MailMessageHeader, ContentCharsetDecodesLaterFields) {
  TqmMailMessage message;
  message.LoadFromLines(
      Lines("Content-Type: text/plain; charset=koi8-r\nSubject: \xF0\xD2\xC9\xD7\xC5\xD4\n\n"
            "\xF0\xD2\xC9\xD7\xC5\xD4"));
  EXPECT_EQ(message.CharSet(), "koi8-r");
  // The Content-Type field comes first, so its koi8-r charset decodes the raw Subject bytes and
  // the body alike.
  EXPECT_EQ(message.Subject(), "Привет");
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(), TqmStrings{"Привет"});
}

TEST(MailMessageProperties, SettersNotifyOnlyOnChange) {
  TqmMailMessage message;
  int changes = 0;
  message.OnChanged = [&](TqmMailMessage&) { ++changes; };
  message.SetSubject("a");
  message.SetSubject("a");
  message.SetPriority(TqmMessagePriority::mpHigh);
  message.SetReferences({"<x>"});
  message.SetReferences({"<x>"});
  // Two of the five calls repeat the current value and notify nothing, which leaves 3 changes.
  EXPECT_EQ(changes, 3);

  message.SetCharSet("ISO-2022-JP");
  EXPECT_EQ(message.CharSet(), "iso-2022-jp");
  EXPECT_EQ(message.Encoding(), TqmEncodeMethod::cm8Bit);
  EXPECT_TRUE(message.AllowESC());
  // The charset is stored in lower case. ISO-2022-JP also sets 8bit and AllowESC, and all of that
  // counts as a single change.
  EXPECT_EQ(changes, 4);

  message.BeginUpdate();
  message.SetSubject("b");
  message.SetMailer("m");
  // Between BeginUpdate and EndUpdate the changes are held back; EndUpdate then notifies once for
  // both.
  EXPECT_EQ(changes, 4);
  message.EndUpdate();
  EXPECT_EQ(changes, 5);
  message.EndUpdate();  // never below zero
  EXPECT_EQ(message.UpdateCount(), 0);
  // EndParse outside a parse leaves IsParsing false.
  message.EndParse();
  EXPECT_FALSE(message.IsParsing());
}

TEST(MailMessageProperties, ClearKeepsCharsetAndEncodings) {
  TqmMailMessage message;
  message.LoadFromLines(Lines(kAlternative));
  message.SetHeaderEncoding(TqmEncodeMethod::cmBase64);
  message.SetEncoding(TqmEncodeMethod::cmQuotedPrintable);
  message.SetCharSet("utf-8");
  message.SetErrorProcessing(TqmMessageErrorProcessing::meStop);
  message.Clear();
  EXPECT_EQ(message.Subject(), "");
  EXPECT_EQ(message.Bodies().Count(), 0u);
  EXPECT_EQ(message.Priority(), TqmMessagePriority::mpNormal);
  // Clear resets the content type to text/plain but keeps the charset, both encodings and
  // ErrorProcessing set before it.
  EXPECT_EQ(message.ContentType(), "text/plain");
  EXPECT_EQ(message.CharSet(), "utf-8");
  EXPECT_EQ(message.Encoding(), TqmEncodeMethod::cmQuotedPrintable);
  EXPECT_EQ(message.HeaderEncoding(), TqmEncodeMethod::cmBase64);
  // GetHeaderEncoding agrees with the header encoding that was set.
  EXPECT_EQ(message.GetHeaderEncoding(), TqmEncodeMethod::cmBase64);
  EXPECT_EQ(message.ErrorProcessing(), TqmMessageErrorProcessing::meStop);
}

// ---- The linked verifier ----------------------------------------------------

// A verifier that records what it was handed before doing the real work.
// Its key lookups go to a loopback port where nothing answers, never to the
// system's name servers.
class RecordingDkim : public TqmDkim {
 public:
  // These settings are made in the constructor, before any Verify, so every key lookup the base
  // class makes goes to this server.
  explicit RecordingDkim(TqmMailMessage& message) : message_(message) {
    DnsQuery().SetServer("127.0.0.1");
    DnsQuery().SetPort(9);
    DnsQuery().SetTimeOut(200);
  }
  // The recording comes before the base call, so Subject and the body count show what the message
  // held when verification started. The base call may throw after that.
  void Verify(const TqmMessageSource& source) override {
    ++calls;
    // The address is kept to check that the message hands over the very source object it was
    // given.
    seen = &source;
    seenLines = source.ToStrings();
    subjectSeen = message_.Subject();
    bodiesSeen = message_.Bodies().Count();
    TqmDkim::Verify(source);
  }
  int calls = 0;
  const TqmMessageSource* seen = nullptr;
  TqmStrings seenLines;
  std::string subjectSeen;
  size_t bodiesSeen = 0;

 private:
  // The message must outlive this verifier's use of it; the tests declare the message first.
  TqmMailMessage& message_;
};

// A signed message that the tests expect to fail verification: loading it with a verifier linked
// throws EqmDkimError.
constexpr std::string_view kSigned =
    R"(DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com;
 s=sel; h=from:subject; bh=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;
 b=AAAA
From: ann@example.com
Subject: =?utf-8?Q?Sign=C3=A9?=

Hello.)";

TEST(MailMessageDkim, VerifierErrorReachesCallerAfterTheMessageIsLoaded) {
  TqmMailMessage message;
  RecordingDkim dkim(message);
  message.SetDkim(&dkim);
  int changes = 0;
  message.OnChanged = [&](TqmMailMessage&) { ++changes; };
  const TqmMessageSource source(Lines(kSigned));
  const TqmStrings copy = source.ToStrings();

  // LoadFromSource throws the verifier's error, yet the checks below show the message fully
  // loaded.
  EXPECT_THROW(message.LoadFromSource(source), EqmDkimError);
  EXPECT_EQ(dkim.calls, 1);
  EXPECT_EQ(dkim.seen, &source);
  // The source reached Verify unchanged.
  EXPECT_EQ(dkim.seenLines, copy);
  EXPECT_EQ(dkim.subjectSeen, "Signé");
  // The Subject was already decoded and one body was present when Verify ran, so parsing came
  // first.
  EXPECT_EQ(dkim.bodiesSeen, 1u);
  EXPECT_EQ(message.Subject(), "Signé");
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Strings(), TqmStrings{"Hello."});
  // The update count and the parse flag are unwound even though the load ended in an exception,
  // and OnChanged fired once.
  EXPECT_EQ(message.UpdateCount(), 0);
  EXPECT_FALSE(message.IsParsing());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(dkim.Signatures().Count(), 1);
}

// A message above MaxMessageSize (counted with CR LF line ends) is refused
// before it is parsed or verified; the message it replaces is gone all the
// same. Ordinary mail is far inside the default.
TEST(MailMessageLoad, MessageAboveTheSizeLimitIsRefused) {
  TqmMailMessage message;
  RecordingDkim dkim(message);
  message.SetDkim(&dkim);
  EXPECT_EQ(message.MaxMessageSize(), 256 * 1024 * 1024);
  // Under the default limit, a load reaches the verifier as usual.
  EXPECT_THROW(message.LoadFromLines(Lines(kSigned)), EqmDkimError);
  EXPECT_EQ(dkim.calls, 1);

  const TqmStrings lines = Lines("Subject: 12 bytes\n\nhi");  // 19 + 2, 0 + 2, 2 + 2
  // The limit counts each line with its CR LF: 17 + 2 for the Subject line, 0 + 2 for the empty
  // line and 2 + 2 for "hi", 25 bytes in all, so a limit of 25 admits it.
  message.SetMaxMessageSize(25);
  message.LoadFromLines(lines);
  EXPECT_EQ(message.Subject(), "12 bytes");

  // One byte less and the load is refused.
  message.SetMaxMessageSize(24);
  try {
    message.LoadFromLines(lines);
    FAIL() << "no error raised";
  } catch (const EqmMailError& error) {
    EXPECT_STREQ(error.what(), "The message is larger than the limit of 24 bytes");
  }
  // The refused load still cleared the previous message.
  EXPECT_EQ(message.Subject(), "");
  EXPECT_EQ(message.Bodies().Count(), 0u);
  EXPECT_EQ(dkim.calls, 2);  // not for the refused one

  // A limit of 0 switches the check off.
  message.SetMaxMessageSize(0);
  message.LoadFromLines(lines);
  EXPECT_EQ(message.Subject(), "12 bytes");
}

// A header of more fields than MaxHeaderFields is refused before any reader
// indexes it, by a full load (no verification either) and a header load
// alike; folded lines belong to their field.
TEST(MailMessageLoad, HeaderFieldCountIsBounded) {
  TqmMailMessage message;
  RecordingDkim dkim(message);
  message.SetDkim(&dkim);
  EXPECT_EQ(message.MaxHeaderFields(), 10000);
  // This is three fields: Subject with its folded line, X and To.
  const TqmStrings lines = Lines("Subject: three\n folded\nX: y\nTo: b@example.test\n\nbody");
  message.SetMaxHeaderFields(3);
  message.LoadFromLines(lines);
  // A limit of 3 admits the header, and the fold is unfolded into a blank.
  EXPECT_EQ(message.Subject(), "three folded");
  EXPECT_EQ(dkim.calls, 1);

  // With a limit of 2, both the full load and the header-only load are refused with the same
  // message and leave no Subject.
  message.SetMaxHeaderFields(2);
  for (const bool headerOnly : {false, true}) {
    SCOPED_TRACE(headerOnly ? "header" : "whole message");
    try {
      if (headerOnly)
        message.LoadHeader(TqmMessageSource(lines));
      else
        message.LoadFromLines(lines);
      FAIL() << "no error raised";
    } catch (const EqmMailError& error) {
      EXPECT_STREQ(error.what(), "The message header has more than 2 fields");
    }
    EXPECT_EQ(message.Subject(), "");
  }
  // Neither refused load reached the verifier.
  EXPECT_EQ(dkim.calls, 1);
  // HeaderFieldsWithinLimit gives the same verdict without loading anything.
  EXPECT_FALSE(message.HeaderFieldsWithinLimit(TqmMessageSource(lines)));
  // A limit of 0 lifts the check, and the load is verified again.
  message.SetMaxHeaderFields(0);
  message.LoadFromLines(lines);
  EXPECT_EQ(dkim.calls, 2);
}

// A summary load reads From and Subject as a header load does, by the
// charset the Content-Type names too, and leaves the rest empty.
TEST(MailMessageLoad, SummaryReadsFromAndSubjectAsTheHeaderLoad) {
  // Four headers: plain fields, encoded words with a folded Subject, raw 8-bit text read in the
  // Content-Type charset, and a header with neither From nor Subject.
  const std::string headers[] = {
      "From: \"A B\" <a@example.test>\nSubject: plain\nTo: c@example.test\n\nbody",
      "From: =?utf-8?q?J=C3=B6rg?= <j@example.test>\nSubject: =?utf-8?b?w6Rw?=\n folded\n\n",
      "Content-Type: text/plain; charset=iso-8859-1\nSubject: caf\xe9\nFrom: \xe9 "
      "<e@example.test>\n\n",
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\nCc: d@example.test\n\nno From, no Subject",
  };
  for (const std::string& text : headers) {
    SCOPED_TRACE(text);
    const TqmMessageSource source(text, lrFileLines);
    TqmMailMessage header;
    header.LoadHeader(source);
    TqmMailMessage summary;
    summary.LoadSummary(source);
    EXPECT_EQ(summary.Subject(), header.Subject());
    EXPECT_EQ(summary.From().FullAddress(), header.From().FullAddress());
    // Some of these headers carry To or Cc, but a summary load leaves both lists empty.
    EXPECT_EQ(summary.ToList().Count(), 0u);
    EXPECT_EQ(summary.CCList().Count(), 0u);
  }
  TqmMailMessage limited;
  limited.SetMaxHeaderFields(1);
  // The field limit applies to summary loads too.
  EXPECT_THROW(limited.LoadSummary(TqmMessageSource(headers[0], lrFileLines)), EqmMailError);
}

// Without body text kept, the parts are still read and counted, and the
// limits still end a load; only the text parts hold no text.
TEST(MailMessageLoad, BodyTextCanBeLeftOut) {
  std::string text = "Subject: parts\nContent-Type: multipart/mixed; boundary=o\n\n";
  for (int i = 0; i < 3; ++i) text += "--o\nContent-Type: text/plain\n\nsome text\n";
  text += "--o--\n";
  const TqmStrings lines = Lines(text);
  TqmMailMessage message;
  message.SetKeepBodyText(false);
  message.LoadFromLines(lines);
  EXPECT_EQ(message.Subject(), "parts");
  ASSERT_EQ(message.Bodies().Count(), 3u);
  // The part is read, but its text is empty.
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Text(), "");
  message.LoadFromLines(Lines("Subject: one\n\nsingle text\n"));
  // A single-body message still gets its one body.
  EXPECT_EQ(message.Bodies().Count(), 1u);
  message.SetMaxParts(2);
  // The part limit still applies: the 3 parts exceed 2.
  EXPECT_THROW(message.LoadFromLines(lines), EqmMailError);

  message.SetKeepBodyText(true);
  message.SetMaxParts(0);
  message.LoadFromLines(lines);
  // With text kept, the part's line ends in CR LF.
  EXPECT_EQ(BodyAs<TqmTextBody>(message.Bodies(), 0).Text(), "some text\r\n");
}

// Parts are counted at every depth; one more than MaxParts ends the load.
TEST(MailMessageLoad, PartCountIsBounded) {
  std::string text = "Subject: parts\nContent-Type: multipart/mixed; boundary=o\n\n";
  for (int i = 0; i < 3; ++i) text += "--o\nContent-Type: text/plain\n\nouter\n";
  text += "--o\nContent-Type: multipart/mixed; boundary=i\n\n";
  for (int i = 0; i < 5; ++i) text += "--i\nContent-Type: text/plain\n\ninner\n";
  text += "--i--\n--o--\n";  // 3 + 1 + 5 = 9 parts
  const TqmStrings lines = Lines(text);

  TqmMailMessage message;
  EXPECT_EQ(message.MaxParts(), 10000);
  // Exactly reaching the limit of 9 is allowed. The outer message then holds 4 bodies, the last
  // being the nested multipart with 5.
  message.SetMaxParts(9);
  message.LoadFromLines(lines);
  ASSERT_EQ(message.Bodies().Count(), 4u);
  EXPECT_EQ(BodyAs<TqmMultipartBody>(message.Bodies(), 3).Bodies().Count(), 5u);
  message.LoadFromLines(lines);  // the count starts anew with each load

  message.SetMaxParts(8);
  try {
    // At a limit of 8 the ninth part ends the load with an error that names the limit.
    message.LoadFromLines(lines);
    FAIL() << "no error raised";
  } catch (const EqmMailError& error) {
    EXPECT_STREQ(error.what(), "The message has more than 8 MIME parts");
  }
}

TEST(MailMessageDkim, UnsignedMessageVerifiesWithNoSignatures) {
  TqmMailMessage message;
  RecordingDkim dkim(message);
  message.SetDkim(&dkim);
  message.LoadFromLines(Lines("Subject: plain\n\nHello."));
  // An unsigned message still goes to the verifier, which finds no signatures.
  EXPECT_EQ(dkim.calls, 1);
  EXPECT_EQ(dkim.Signatures().Count(), 0);
}

TEST(MailMessageDkim, LinkIsClearedWhenTheVerifierGoes) {
  TqmMailMessage message;
  {
    TqmDkim dkim;
    message.SetDkim(&dkim);
    EXPECT_EQ(message.Dkim(), &dkim);
  }
  // Destroying a verifier clears the message's pointer to it.
  EXPECT_EQ(message.Dkim(), nullptr);
  message.LoadFromLines(Lines(kSigned));  // no verifier: no error
  EXPECT_EQ(message.Subject(), "Signé");

  TqmDkim first;
  TqmDkim second;
  message.SetDkim(&first);
  // Linking a second verifier replaces the first.
  message.SetDkim(&second);
  {
    auto other = std::make_unique<TqmMailMessage>();
    other->SetDkim(&second);
  }  // a message that goes first leaves nothing behind in the verifier
  // The message unlinks itself here, before first and second leave scope.
  message.SetDkim(nullptr);
  EXPECT_EQ(message.Dkim(), nullptr);
}

// The verdict does not depend on the MIME reader: a body that cannot be
// decoded is still verified from its octets, and its error follows.
TEST(MailMessageDkim, DecodingErrorUnderStopComesAfterTheVerifier) {
  TqmMailMessage message;
  SavedAttachments saved(message);
  RecordingDkim dkim(message);
  message.SetDkim(&dkim);
  // meStop turns a decoding error into an exception.
  message.SetErrorProcessing(TqmMessageErrorProcessing::meStop);
  // The '!' characters lie outside the base64 alphabet, so decoding this body fails.
  EXPECT_THROW(message.LoadFromLines(Lines("Subject: bad\nContent-Type: application/octet-stream\n"
                                           "Content-Transfer-Encoding: base64\n\nQUJD!!!!")),
               EqmEncoderError);
  // The verifier still ran once, on the source, before the encoder error reached the caller.
  EXPECT_EQ(dkim.calls, 1);
  EXPECT_EQ(message.Subject(), "bad");
  EXPECT_EQ(message.UpdateCount(), 0);
  EXPECT_FALSE(message.IsParsing());
}

}  // namespace
}  // namespace qm
