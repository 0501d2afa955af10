#include "html2docx/html_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pennoak::html2docx {
namespace {

// A compact picture of a tree: elements as tag(children...), text in quotes, attributes
// in brackets.
std::string shape(const Node& n) {
  if (n.is_text()) return "\"" + n.text + "\"";
  std::string out = n.tag;
  if (!n.attrs.empty()) {
    out += "[";
    bool first = true;
    for (const auto& [k, v] : n.attrs) {
      out += (first ? "" : " ") + k + "=" + v;
      first = false;
    }
    out += "]";
  }
  if (!n.children.empty()) {
    out += "(";
    for (std::size_t i = 0; i < n.children.size(); ++i) out += (i ? " " : "") + shape(*n.children[i]);
    out += ")";
  }
  return out;
}

std::string tree(const std::string& html) {
  auto root = parse(html);
  std::string out;
  for (std::size_t i = 0; i < root->children.size(); ++i) out += (i ? " " : "") + shape(*root->children[i]);
  return out;
}

struct Case {
  const char* name;
  const char* html;
  const char* want;
};

class TreeRules : public ::testing::TestWithParam<Case> {};

TEST_P(TreeRules, BuildsTheShape) { EXPECT_EQ(tree(GetParam().html), GetParam().want) << GetParam().html; }

INSTANTIATE_TEST_SUITE_P(
    Builder, TreeRules,
    ::testing::Values(
        // valid
        Case{"empty", "", ""},
        Case{"nested", "<div><p>a<b>b</b></p></div>", "div(p(\"a\" b(\"b\")))"},
        Case{"upper_case", "<DIV CLASS=\"Box\">x</DIV>", "div[class=Box](\"x\")"},
        Case{"valueless", "<input disabled><td nowrap>", "input[disabled=] td[nowrap=]"},
        Case{"attr_quotes", "<a href='x y' title=t data-x = \"1\">l</a>", "a[data-x=1 href=x y title=t](\"l\")"},
        Case{"whitespace_kept", "<p> a \n b </p>", "p(\" a \n b \")"},
        // implicit closing
        Case{"two_p", "<p>a<p>b", "p(\"a\") p(\"b\")"},
        Case{"two_li", "<ul><li>a<li>b</ul>", "ul(li(\"a\") li(\"b\"))"},
        Case{"li_in_nested_list", "<ul><li>a<ul><li>b</ul><li>c</ul>", "ul(li(\"a\" ul(li(\"b\"))) li(\"c\"))"},
        Case{"p_not_closed_by_div", "<p>a<div>b<p>c", "p(\"a\" div(\"b\" p(\"c\")))"},
        // end tags
        Case{"stray_end", "<p>a</div>b</p>c", "p(\"a\" \"b\") \"c\""},
        Case{"list_end_closes_items", "<ul><li><p>a</ul>b", "ul(li(p(\"a\"))) \"b\""},
        Case{"misnested", "<b><i>x</b>y</i>", "b(i(\"x\")) \"y\""},
        Case{"br_end_tag", "<p>a<br></br>b</p>", "p(\"a\" br \"b\")"},
        Case{"void_never_parent", "<img src=x>text", "img[src=x] \"text\""},
        Case{"self_closing_div", "<div/>after", "div \"after\""},
        Case{"self_closing_never_current", "<p/>a<span/>b", "p \"a\" span \"b\""},
        Case{"unquoted_slash_is_value", "<a href=x/>t</a>", "a[href=x/](\"t\")"},
        // dropped subtrees
        Case{"skip_tags", "<nav>n</nav><svg><g/></svg><script>if(a<b)x()</script><style>p{}</style><button>b</button>x",
             "\"x\""},
        Case{"head_dropped", "<html><head><title>t</title></head><body>b</body></html>", "html(body(\"b\"))"},
        Case{"self_closing_svg", "a<svg/>b", "\"a\" \"b\""},
        Case{"script_raw_text", "<script>document.write('</p><p>')</script>x", "\"x\""},
        Case{"void_in_skip_no_count", "<nav><meta><img src=a></nav>x", "\"x\""},
        Case{"unclosed_in_skip", "<nav><p>a</nav>still dropped</p>kept", "\"kept\""},
        // every void element of HTML, as a browser writes them into a drawing or a page
        Case{"wbr_in_svg", "<svg><text>long<wbr>word</text></svg><p>after</p>", "p(\"after\")"},
        Case{"void_tags_in_skip",
             "<nav><area><base><col><embed><hr><img><input><link><meta><source><track><wbr><br><param></nav>x",
             "\"x\""},
        Case{"void_tags_never_parents", "<p>a<wbr>b<embed src=e>c<source>d</p>", "p(\"a\" wbr \"b\" embed[src=e] \"c\" source \"d\")"},
        // character references
        Case{"refs_once", "&amp;lt; &lt; &#60; &#x3C; &copy &notin; &notit;", "\"&lt; < < < © ∉ ¬it;\""},
        Case{"refs_in_attr", "<a title=\"&quot;q&quot; &amp;amp\">x</a>", "a[title=\"q\" &amp](\"x\")"},
        Case{"refs_numeric_edges", "&#0;&#x80;&#xD800;&#1114112;&#1;", "\"\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\""},
        Case{"unknown_ref", "&nosuch; & x &", "\"&nosuch; & x &\""},
        // markup that produces nothing, or text
        Case{"comments_doctype_pi", "<!DOCTYPE html><!-- <p>c</p> --><?xml x?>t", "\"t\""},
        Case{"lone_lt", "a < b <3 c<", "\"a < b <3 c<\""},
        Case{"cut_off_tag", "a<div class=\"x", "\"a<div class=\"x\""},
        Case{"open_comment", "a<!-- b", "\"a\""},
        Case{"end_tag_junk", "</ p>a</>b", "\"a\" \"b\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tree, NodeQueries) {
  auto root = parse("<div class=' a  b\tc'><p>1</p><ul><li><p>2</p></li></ul><p>3</p></div>");
  const Node& div = *root->children[0];
  EXPECT_EQ(div.cls(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(root->find_all("span").empty());
  auto ps = div.find_all("p");
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[1]->children[0]->text, "2");  // document order, depth first
  EXPECT_EQ(div.direct({"p", "ul"}).size(), 3u);
  EXPECT_EQ(ps[1]->parent->tag, "li");
  EXPECT_EQ(root->parent, nullptr);
  EXPECT_EQ(root->tag, "#root");
}

TEST(Tree, DeepNestingNeitherOverflowsNorSlowsDown) {
  // A million unclosed elements and as many stray end tags: built and freed without deep
  // recursion, and the stray end tags cost nothing.
  std::string html;
  for (int i = 0; i < 1'000'000; ++i) html += "<span>";
  for (int i = 0; i < 1'000'000; ++i) html += "</q>";
  auto root = parse(html);
  const Node* n = root.get();
  int depth = 0;
  while (!n->children.empty()) n = n->children[0].get(), ++depth;
  EXPECT_EQ(depth, 1'000'000);
  EXPECT_EQ(root->find_all("span").size(), 1'000'000u);
}

TEST(Tokenizer, RunsOfUnfinishedTagsAreOneText) {
  // Each '<' below opens nothing; looking for its end must not scan the rest of the input
  // again for every one of them.
  for (const std::string unit : {"<a", "</", "<a x=\"", "<a x='<b y=\"", "<a b", "<!", "<?"}) {
    std::string html;
    while (html.size() < 600'000) html += unit;
    const std::string want = unit == "<!" || unit == "<?" ? "" : html;  // a declaration or instruction runs to the end
    auto root = parse(html);
    if (want.empty()) {
      EXPECT_TRUE(root->children.empty()) << unit;
      continue;
    }
    ASSERT_EQ(root->children.size(), 1u) << unit;
    EXPECT_EQ(root->children[0]->text, want) << unit;
  }
  // After a run of unfinished tags a finished one is still a tag, quotes and all.
  EXPECT_EQ(tree("<a x='<a <b title=\"x>y\">z"), "\"<a x='\" a[<b= title=x>y](\"z\")");
  EXPECT_EQ(tree("<a x=\"<b>c"), "\"<a x=\"\" b(\"c\")");
}

}  // namespace
}  // namespace pennoak::html2docx
