// The pull scanner: the same events however the bytes are cut into pieces, and a refusal
// for every way a document can be malformed.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sheets/xml_scan.h"

namespace pennoak::sheets::xml {
namespace {

// Events as text: "<a x=1>", "'text'", "</a>"; pieces of text joined.
std::string render(std::string_view doc, std::size_t piece) {
  // The scanner starts without input and is handed bytes only when it asks with need_more, so the
  // document is cut at multiples of piece.
  Pull pull;
  std::string out, text;
  // Text is gathered until the next tag or the end of the document, because one run may arrive as
  // several events depending on the cuts. Joined, the results for different piece sizes can be
  // compared.
  const auto flush = [&] {
    if (!text.empty()) out += "'" + text + "'";
    text.clear();
  };
  std::size_t at = 0;
  for (;;) {
    const Event e = pull.next();
    switch (e.kind) {
      case Event::start:
        flush();
        out += "<" + std::string(e.name);
        for (std::size_t i = 0; i < e.attr_count; ++i)
          out += " " + std::string(e.attrs[i].name) + "=" + attr_value(e.attrs[i]);
        out += ">";
        break;
      case Event::end:
        flush();
        out += "</" + std::string(e.name) + ">";
        break;
      case Event::text:
        EXPECT_FALSE(e.raw.empty());
        append_text(text, e);
        break;
      case Event::need_more: {
        // The third argument of feed marks the last piece. A 10-byte document in pieces of 4 is
        // fed as 4, 4 and 2 bytes, the last with true; an empty document is fed once, as 0 bytes
        // with true.
        const std::size_t n = std::min(piece, doc.size() - at);
        pull.feed(doc.data() + at, n, at + n == doc.size());
        at += n;
        break;
      }
      case Event::done: flush(); return out;
    }
  }
}

TEST(Pull, SameEventsForEveryCut) {
  // Raw CR LF and lone CR come out as one LF, but the reference &#13; stays a CR. In attribute
  // values a raw tab or line end becomes a space, so CR LF followed by a space gives two, while
  // &#10; stays a line feed.
  const std::pair<std::string, std::string> cases[] = {
      {"<a x=\"1\" y='2'>t&amp;&lt;&#x41;&#66;&#0000000067;</a>", "<a x=1 y=2>'t&<ABC'</a>"},
      {"<a>x\r\ny\rz&#13;</a>", "<a>'x\ny\nz\r'</a>"},
      {"<a><![CDATA[<b>&amp;\r\n]]><![CDATA[]]></a>", "<a>'<b>&amp;\n'</a>"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<!-- c -->"
       "<a><?pi x?><b/><c ></c ></a>\n<!-- end -->\n",
       "<a><b></b><c></c></a>"},
      {"<a v=\"x&#10;y\tz\r\n w\" u='&quot;&apos;'/>", "<a v=x\ny z  w u=\"'></a>"},
      {"<x:a xmlns:x=\"urn:x\"><x:b r:id=\"rId1\">東京\xF0\x9F\x98\x80</x:b></x:a>",
       "<x:a xmlns:x=urn:x><x:b r:id=rId1>'東京\xF0\x9F\x98\x80'</x:b></x:a>"},
  };
  // Pieces of one byte split tags, references and multi-byte characters at each possible place,
  // while doc.size() hands over the document in one go.
  for (const auto& [doc, want] : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, doc.size()}) {
      try {
        EXPECT_EQ(render(doc, piece), want) << doc << " in pieces of " << piece;
      } catch (const Malformed& m) {
        ADD_FAILURE() << doc << " in pieces of " << piece << ": " << m.what << " at " << m.offset;
      }
    }
}

TEST(Pull, MalformedDocumentsAreRefused) {
  // Among the byte cases, C0 80 is an overlong NUL, ED A0 80 an encoded surrogate, EF BF BE the
  // noncharacter U+FFFE, and E3 81 a three-byte character cut short.
  const std::string cases[] = {
      "",
      "<a>",
      "<a><b></a></b>",
      "<a></a><b/>",
      "text<a/>",
      "<a/>tail",
      "<a x=1/>",
      "<a x='1' x='2'/>",
      "<a x='1'y='2'/>",
      "<a x='<'/>",
      "<a>&unknown;</a>",
      "<a>&amp</a>",
      "<a>&#1;</a>",
      "<a>&#xD800;</a>",
      "<a>\x01</a>",
      "<a>\xFF</a>",
      "<a>\xC0\x80</a>",
      "<a>\xED\xA0\x80</a>",
      "<a>\xEF\xBF\xBE</a>",
      "<a>\xE3\x81</a>",
      "<a>\xE3\x81",
      "<a><!FOO></a>",
      "<a/><?xml version=\"1.0\"?>",
      "<![CDATA[x]]><a/>",
      "</a>",
      "<1a/>",
      "<a></a",
  };
  for (const std::string& doc : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      EXPECT_THROW(render(doc, piece), Malformed) << doc << " in pieces of " << piece;
    }
}

TEST(Pull, DocumentTypeDeclarationsStopTheScan) {
  // A declaration must end in Doctype, not in a plain Malformed. That holds for ENTITY inside an
  // element too, whereas the unknown FOO in the test above is Malformed there.
  EXPECT_THROW(render("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", 5), Doctype);
  EXPECT_THROW(render("<a><!ENTITY e 'x'></a>", 5), Doctype);
}

TEST(Pull, AnEndlessTagIsRefusedWithoutHoldingIt) {
  // Each piece would otherwise scan the growing tag again.
  const std::string doc = "<a v='" + std::string(17u << 20, 'x') + "'/>";
  try {
    render(doc, 1 << 16);
    ADD_FAILURE() << "no refusal";
  } catch (const Malformed& m) {
    EXPECT_LE(m.offset, 16u << 20);
  }
}

// A tag, comment, processing instruction or CDATA section over 16 MB is refused where it
// starts, whether the part comes in small pieces or in one; one of exactly 16 MB is read.
TEST(Pull, TheSameTokenLengthLimitForEveryPieceSize) {
  constexpr std::size_t MAX = 16u << 20;
  // Tokens of `n` bytes, whole.
  const std::vector<std::function<std::string(std::size_t)>> tokens = {
      [](std::size_t n) { return "<!--" + std::string(n - 7, 'c') + "-->"; },
      [](std::size_t n) { return "<b v='" + std::string(n - 9, 'v') + "'/>"; },
      [](std::size_t n) { return "<?pi " + std::string(n - 7, 'p') + "?>"; },
      [](std::size_t n) { return "<![CDATA[" + std::string(n - 12, 'd') + "]]>"; },
  };
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::string over = "<a>" + tokens[k](MAX + 1) + "</a>";
    const std::string fits = "<a>" + tokens[k](MAX) + "</a>";
    // The opening tag before the token is 3 bytes and the closing tag after it 4. The same 3 is
    // the offset expected below, where the token starts.
    ASSERT_EQ(fits.size(), MAX + 7);
    for (const std::size_t piece : {std::size_t{1} << 20, over.size()}) {
      try {
        render(over, piece);
        ADD_FAILURE() << "token " << k << " in pieces of " << piece << ": no refusal";
      } catch (const Malformed& m) {
        EXPECT_EQ(m.offset, 3u) << "token " << k << " in pieces of " << piece;
        EXPECT_EQ(m.what, "タグや注釈が長すぎます") << "token " << k << " in pieces of " << piece;
      }
      EXPECT_NO_THROW(render(fits, piece)) << "token " << k << " in pieces of " << piece;
    }
  }
}

TEST(Pull, EncodingsOtherThanUtf8GoElsewhere) {
  // The explicit lengths 10 and 8 keep the NUL bytes of the UTF-16 samples; built from a plain
  // literal, the string would end at the first one.
  const std::pair<std::string, bool> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", true},
      {"<?xml version='1.0' encoding='utf-8'?><a/>", true},
      {"<?xml version=\"1.0\"?><a/>", true},
      {"\xEF\xBB\xBF<a/>", true},
      {"<a/>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false},
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a/>", false},
      {std::string("\xFF\xFE<\0a\0/\0>\0", 10), false},
      {std::string("<\0a\0/\0>\0", 8), false},
  };
  for (const auto& [head, utf8] : cases) EXPECT_EQ(declares_utf8(head), utf8) << head;
}

}  // namespace
}  // namespace pennoak::sheets::xml
