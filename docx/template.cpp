// The default template, our own: every part as the XML text it starts from.
#include "docx/template.h"

namespace pennoak::docx::default_template {

// The XML declaration must be the very first bytes of the part, so the text starts right after the
// opening parenthesis. Lengths are twips, 1440 to the inch: 11906 by 16838 is 21.0 by 29.7 cm and
// a margin of 1134 is 2 cm, which leaves 11906 - 2 * 1134 = 9638 for text. WordprocessingML wants
// w:sectPr as the last child of w:body, so paragraphs and tables have to go in before it. The
// prefixes r, wp, a and pic are unused in this starting text, but links and pictures put into the
// body need them bound on the root element.
const std::string_view DOCUMENT = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">
 <w:body>
  <w:sectPr>
   <w:pgSz w:w="11906" w:h="16838"/>
   <w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="567" w:footer="567" w:gutter="0"/>
   <w:cols w:space="425"/>
   <w:docGrid w:type="lines" w:linePitch="360"/>
  </w:sectPr>
 </w:body>
</w:document>
)xml";

// Font sizes are half-points: body text at 21 is 10.5 pt, and headings run 32, 28, 24, 22, 21, 21,
// so levels 5 and 6 look alike and differ in outline level. The default line of 276 with the auto
// rule is 276 / 240 = 1.15 lines; Table Grid sets 240, a single line, with nothing after it, to
// keep rows tight. List styles name numId 1 or 2, which NUMBERING must define, and leave out
// w:ilvl at the first level because it defaults to 0. The style marked w:default for its type
// applies where content names none. Child elements follow the schema's order.
const std::string_view STYLES = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
 <w:docDefaults>
  <w:rPrDefault>
   <w:rPr>
    <w:rFonts w:ascii="Yu Gothic" w:eastAsia="Yu Gothic" w:hAnsi="Yu Gothic" w:cs="Yu Gothic"/>
    <w:kern w:val="2"/>
    <w:sz w:val="21"/>
    <w:szCs w:val="21"/>
    <w:lang w:val="en-US" w:eastAsia="ja-JP" w:bidi="ar-SA"/>
   </w:rPr>
  </w:rPrDefault>
  <w:pPrDefault>
   <w:pPr>
    <w:spacing w:after="120" w:line="276" w:lineRule="auto"/>
   </w:pPr>
  </w:pPrDefault>
 </w:docDefaults>
 <w:style w:type="paragraph" w:default="1" w:styleId="Normal">
  <w:name w:val="Normal"/>
  <w:qFormat/>
  <w:rPr>
   <w:rFonts w:ascii="Yu Gothic" w:eastAsia="Yu Gothic" w:hAnsi="Yu Gothic" w:cs="Yu Gothic"/>
   <w:sz w:val="21"/>
   <w:szCs w:val="21"/>
  </w:rPr>
 </w:style>
 <w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont">
  <w:name w:val="Default Paragraph Font"/>
  <w:uiPriority w:val="1"/>
  <w:semiHidden/>
  <w:unhideWhenUsed/>
 </w:style>
 <w:style w:type="table" w:default="1" w:styleId="TableNormal">
  <w:name w:val="Normal Table"/>
  <w:uiPriority w:val="99"/>
  <w:semiHidden/>
  <w:unhideWhenUsed/>
  <w:tblPr>
   <w:tblInd w:w="0" w:type="dxa"/>
   <w:tblCellMar>
    <w:top w:w="0" w:type="dxa"/>
    <w:left w:w="108" w:type="dxa"/>
    <w:bottom w:w="0" w:type="dxa"/>
    <w:right w:w="108" w:type="dxa"/>
   </w:tblCellMar>
  </w:tblPr>
 </w:style>
 <w:style w:type="numbering" w:default="1" w:styleId="NoList">
  <w:name w:val="No List"/>
  <w:uiPriority w:val="99"/>
  <w:semiHidden/>
  <w:unhideWhenUsed/>
 </w:style>
 <w:style w:type="paragraph" w:styleId="Heading1">
  <w:name w:val="heading 1"/>
  <w:basedOn w:val="Normal"/>
  <w:next w:val="Normal"/>
  <w:uiPriority w:val="9"/>
  <w:qFormat/>
  <w:pPr>
   <w:keepNext/>
   <w:keepLines/>
   <w:pBdr>
    <w:bottom w:val="single" w:sz="6" w:space="1" w:color="1A3A63"/>
   </w:pBdr>
   <w:spacing w:before="480" w:after="160"/>
   <w:outlineLvl w:val="0"/>
  </w:pPr>
  <w:rPr>
   <w:color w:val="1A3A63"/>
   <w:sz w:val="32"/>
   <w:szCs w:val="32"/>
  </w:rPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="Heading2">
  <w:name w:val="heading 2"/>
  <w:basedOn w:val="Normal"/>
  <w:next w:val="Normal"/>
  <w:uiPriority w:val="9"/>
  <w:unhideWhenUsed/>
  <w:qFormat/>
  <w:pPr>
   <w:keepNext/>
   <w:keepLines/>
   <w:spacing w:before="360" w:after="120"/>
   <w:outlineLvl w:val="1"/>
  </w:pPr>
  <w:rPr>
   <w:color w:val="1A3A63"/>
   <w:sz w:val="28"/>
   <w:szCs w:val="28"/>
  </w:rPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="Heading3">
  <w:name w:val="heading 3"/>
  <w:basedOn w:val="Normal"/>
  <w:next w:val="Normal"/>
  <w:uiPriority w:val="9"/>
  <w:unhideWhenUsed/>
  <w:qFormat/>
  <w:pPr>
   <w:keepNext/>
   <w:keepLines/>
   <w:spacing w:before="280" w:after="100"/>
   <w:outlineLvl w:val="2"/>
  </w:pPr>
  <w:rPr>
   <w:color w:val="1A3A63"/>
   <w:sz w:val="24"/>
   <w:szCs w:val="24"/>
  </w:rPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="Heading4">
  <w:name w:val="heading 4"/>
  <w:basedOn w:val="Normal"/>
  <w:next w:val="Normal"/>
  <w:uiPriority w:val="9"/>
  <w:unhideWhenUsed/>
  <w:qFormat/>
  <w:pPr>
   <w:keepNext/>
   <w:keepLines/>
   <w:spacing w:before="240" w:after="80"/>
   <w:outlineLvl w:val="3"/>
  </w:pPr>
  <w:rPr>
   <w:color w:val="1A3A63"/>
   <w:sz w:val="22"/>
   <w:szCs w:val="22"/>
  </w:rPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="Heading5">
  <w:name w:val="heading 5"/>
  <w:basedOn w:val="Normal"/>
  <w:next w:val="Normal"/>
  <w:uiPriority w:val="9"/>
  <w:unhideWhenUsed/>
  <w:qFormat/>
  <w:pPr>
   <w:keepNext/>
   <w:keepLines/>
   <w:spacing w:before="200" w:after="80"/>
   <w:outlineLvl w:val="4"/>
  </w:pPr>
  <w:rPr>
   <w:color w:val="1A3A63"/>
   <w:sz w:val="21"/>
   <w:szCs w:val="21"/>
  </w:rPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="Heading6">
  <w:name w:val="heading 6"/>
  <w:basedOn w:val="Normal"/>
  <w:next w:val="Normal"/>
  <w:uiPriority w:val="9"/>
  <w:unhideWhenUsed/>
  <w:qFormat/>
  <w:pPr>
   <w:keepNext/>
   <w:keepLines/>
   <w:spacing w:before="200" w:after="80"/>
   <w:outlineLvl w:val="5"/>
  </w:pPr>
  <w:rPr>
   <w:color w:val="1A3A63"/>
   <w:sz w:val="21"/>
   <w:szCs w:val="21"/>
  </w:rPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="ListBullet">
  <w:name w:val="List Bullet"/>
  <w:basedOn w:val="Normal"/>
  <w:uiPriority w:val="99"/>
  <w:unhideWhenUsed/>
  <w:pPr>
   <w:numPr>
    <w:numId w:val="1"/>
   </w:numPr>
   <w:spacing w:after="40"/>
   <w:contextualSpacing/>
  </w:pPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="ListBullet2">
  <w:name w:val="List Bullet 2"/>
  <w:basedOn w:val="Normal"/>
  <w:uiPriority w:val="99"/>
  <w:unhideWhenUsed/>
  <w:pPr>
   <w:numPr>
    <w:ilvl w:val="1"/>
    <w:numId w:val="1"/>
   </w:numPr>
   <w:spacing w:after="40"/>
   <w:contextualSpacing/>
  </w:pPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="ListBullet3">
  <w:name w:val="List Bullet 3"/>
  <w:basedOn w:val="Normal"/>
  <w:uiPriority w:val="99"/>
  <w:unhideWhenUsed/>
  <w:pPr>
   <w:numPr>
    <w:ilvl w:val="2"/>
    <w:numId w:val="1"/>
   </w:numPr>
   <w:spacing w:after="40"/>
   <w:contextualSpacing/>
  </w:pPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="ListNumber">
  <w:name w:val="List Number"/>
  <w:basedOn w:val="Normal"/>
  <w:uiPriority w:val="99"/>
  <w:unhideWhenUsed/>
  <w:pPr>
   <w:numPr>
    <w:numId w:val="2"/>
   </w:numPr>
   <w:spacing w:after="40"/>
   <w:contextualSpacing/>
  </w:pPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="ListNumber2">
  <w:name w:val="List Number 2"/>
  <w:basedOn w:val="Normal"/>
  <w:uiPriority w:val="99"/>
  <w:unhideWhenUsed/>
  <w:pPr>
   <w:numPr>
    <w:ilvl w:val="1"/>
    <w:numId w:val="2"/>
   </w:numPr>
   <w:spacing w:after="40"/>
   <w:contextualSpacing/>
  </w:pPr>
 </w:style>
 <w:style w:type="paragraph" w:styleId="ListNumber3">
  <w:name w:val="List Number 3"/>
  <w:basedOn w:val="Normal"/>
  <w:uiPriority w:val="99"/>
  <w:unhideWhenUsed/>
  <w:pPr>
   <w:numPr>
    <w:ilvl w:val="2"/>
    <w:numId w:val="2"/>
   </w:numPr>
   <w:spacing w:after="40"/>
   <w:contextualSpacing/>
  </w:pPr>
 </w:style>
 <w:style w:type="table" w:styleId="TableGrid">
  <w:name w:val="Table Grid"/>
  <w:basedOn w:val="TableNormal"/>
  <w:uiPriority w:val="39"/>
  <w:pPr>
   <w:spacing w:after="0" w:line="240" w:lineRule="auto"/>
  </w:pPr>
  <w:tblPr>
   <w:tblBorders>
    <w:top w:val="single" w:sz="4" w:space="0" w:color="8C96A0"/>
    <w:left w:val="single" w:sz="4" w:space="0" w:color="8C96A0"/>
    <w:bottom w:val="single" w:sz="4" w:space="0" w:color="8C96A0"/>
    <w:right w:val="single" w:sz="4" w:space="0" w:color="8C96A0"/>
    <w:insideH w:val="single" w:sz="4" w:space="0" w:color="8C96A0"/>
    <w:insideV w:val="single" w:sz="4" w:space="0" w:color="8C96A0"/>
   </w:tblBorders>
  </w:tblPr>
 </w:style>
</w:styles>
)xml";

// A list style leads to its marker in steps: ListNumber2 names numId 2, that w:num names
// abstractNum 1, and its ilvl 1 gives "a.". The ids differ by one because numId 0 means no list.
// Each w:pStyle must match the styleId in STYLES that points back at the level; levels 3 to 8 have
// no style. Left indent is 420 * (ilvl + 1) with 420 hanging, so at ilvl 2 the marker starts at
// 840 and the text at 1260. "%3." prints only the third level's counter. Paragraphs sharing numId
// 2 share one count, so a list that restarts needs its own w:num, placed after every
// w:abstractNum.
const std::string_view NUMBERING = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
 <w:abstractNum w:abstractNumId="0">
  <w:multiLevelType w:val="multilevel"/>
  <w:lvl w:ilvl="0">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:pStyle w:val="ListBullet"/>
   <w:lvlText w:val="●"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="420" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="1">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:pStyle w:val="ListBullet2"/>
   <w:lvlText w:val="◦"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="840" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="2">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:pStyle w:val="ListBullet3"/>
   <w:lvlText w:val="▪"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="1260" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="3">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:lvlText w:val="●"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="1680" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="4">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:lvlText w:val="◦"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="2100" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="5">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:lvlText w:val="▪"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="2520" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="6">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:lvlText w:val="●"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="2940" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="7">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:lvlText w:val="◦"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="3360" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="8">
   <w:start w:val="1"/>
   <w:numFmt w:val="bullet"/>
   <w:lvlText w:val="▪"/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="3780" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
 </w:abstractNum>
 <w:abstractNum w:abstractNumId="1">
  <w:multiLevelType w:val="multilevel"/>
  <w:lvl w:ilvl="0">
   <w:start w:val="1"/>
   <w:numFmt w:val="decimal"/>
   <w:pStyle w:val="ListNumber"/>
   <w:lvlText w:val="%1."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="420" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="1">
   <w:start w:val="1"/>
   <w:numFmt w:val="lowerLetter"/>
   <w:pStyle w:val="ListNumber2"/>
   <w:lvlText w:val="%2."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="840" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="2">
   <w:start w:val="1"/>
   <w:numFmt w:val="lowerRoman"/>
   <w:pStyle w:val="ListNumber3"/>
   <w:lvlText w:val="%3."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="1260" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="3">
   <w:start w:val="1"/>
   <w:numFmt w:val="decimal"/>
   <w:lvlText w:val="%4."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="1680" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="4">
   <w:start w:val="1"/>
   <w:numFmt w:val="lowerLetter"/>
   <w:lvlText w:val="%5."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="2100" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="5">
   <w:start w:val="1"/>
   <w:numFmt w:val="lowerRoman"/>
   <w:lvlText w:val="%6."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="2520" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="6">
   <w:start w:val="1"/>
   <w:numFmt w:val="decimal"/>
   <w:lvlText w:val="%7."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="2940" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="7">
   <w:start w:val="1"/>
   <w:numFmt w:val="lowerLetter"/>
   <w:lvlText w:val="%8."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="3360" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
  <w:lvl w:ilvl="8">
   <w:start w:val="1"/>
   <w:numFmt w:val="lowerRoman"/>
   <w:lvlText w:val="%9."/>
   <w:lvlJc w:val="left"/>
   <w:pPr>
    <w:ind w:left="3780" w:hanging="420"/>
   </w:pPr>
  </w:lvl>
 </w:abstractNum>
 <w:num w:numId="1">
  <w:abstractNumId w:val="0"/>
 </w:num>
 <w:num w:numId="2">
  <w:abstractNumId w:val="1"/>
 </w:num>
</w:numbering>
)xml";

// Compatibility mode 15 makes Word lay the document out by its current rules; without the setting
// Word would treat the file as one from an older version and open it in compatibility mode. The
// name and the uri together identify the setting, so both must stay exactly as written. The
// default tab stop of 840 twips is two list indents of 420, so a tab in a paragraph without stops
// of its own moves to the next multiple of 840, which is also where second-level list text begins.
// The children stand in the order the schema fixes, so a new setting has to be put in its place,
// not just at the end.
const std::string_view SETTINGS = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
 <w:zoom w:percent="100"/>
 <w:defaultTabStop w:val="840"/>
 <w:characterSpacingControl w:val="compressPunctuation"/>
 <w:compat>
  <w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/>
 </w:compat>
</w:settings>
)xml";

// These entries only describe fonts and embed none: when a font is not installed, a reader can use
// the family and pitch given here to choose a substitute of a similar kind. STYLES refers to Yu
// Gothic alone, so text in MS Gothic or Consolas needs a run or a further style that names the
// font. The names must match those used in w:rFonts, or the description is not found for them.
// Both fixed-pitch fonts are marked as such, which matters for text whose columns have to line up.
// A document that uses a font missing from this table is still valid; it merely lacks the hint.
const std::string_view FONT_TABLE = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:fonts xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
 <w:font w:name="Yu Gothic">
  <w:charset w:val="80"/>
  <w:family w:val="swiss"/>
  <w:pitch w:val="variable"/>
 </w:font>
 <w:font w:name="MS Gothic">
  <w:charset w:val="80"/>
  <w:family w:val="modern"/>
  <w:pitch w:val="fixed"/>
 </w:font>
 <w:font w:name="Consolas">
  <w:charset w:val="00"/>
  <w:family w:val="modern"/>
  <w:pitch w:val="fixed"/>
 </w:font>
</w:fonts>
)xml";

// Only the creator is filled in. There is no title element to begin with, so a document without a
// title carries none; after set_title("T & <t>") the packed part is expected to hold dc:title with
// the text escaped as "T &amp; &lt;t&gt;". The dc prefix is therefore needed by both the creator
// and the title. The prefixes dcterms and xsi are bound for creation and modification times, which
// the package standard writes as dcterms elements with an xsi:type attribute; anyone adding such a
// time can do so without touching the root element.
const std::string_view CORE = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
 <dc:creator>Pennoak</dc:creator>
</cp:coreProperties>
)xml";

// Here the extended-properties namespace is the default one, so elements added to this part take
// no prefix, unlike those in the core properties. The text holds no page, word or character
// counts, so nothing in it has to be kept in step with the body. The prefix vt is bound for
// properties whose values are vectors or variants. As with the other constants, the extern
// declaration in the header gives this one external linkage; a const at namespace scope would
// otherwise be private to this translation unit, and users of the header would fail to link.
const std::string_view APP = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">
 <Application>Pennoak</Application>
</Properties>
)xml";

}  // namespace pennoak::docx::default_template
